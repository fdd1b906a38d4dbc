#pragma once
// Novelty: the datoms that a change (or a run of changes) asserted and retracted, after an assertion
// and a retraction of the same fact in the same transaction cancelled each other.
//
// A novelty is a persistent value that its producer may also edit in place: an add that presents the
// novelty's own editor changes it, any other editor works on a copy. Sealing freezes a novelty for
// good, so any number of threads may read and copy it without writing to it.
//
// A large batch of one kind, as the index reported it in key order, is kept whole as a shared run
// instead of being spread over the maps; a later datom of one of its keys spreads every run over the
// maps first. No key is ever both in a map and in a run, nor in two runs.

#include "kernel/base/editor.h"
#include "kernel/tendrildb/datom.h"
#include "kernel/persistent/persistent_hash_map.h"
#include "kernel/persistent/persistent_hash_set.h"

#include <functional>
#include <memory>
#include <variant>
#include <vector>

namespace tendrildb {

using quill::util::Editor;

struct EATHasher {
  int32_t operator()(const EAT& k) const { return quill::records::RecordHash(k); }
};
struct ValueHash32 {
  int32_t operator()(const Value& v) const { return v.Hash(); }
};

// Datoms of one kind in key order (partition, attribute, entity, tx), each fact once; shared, never
// changed.
using DatomRun = std::shared_ptr<const std::vector<Datom>>;

// Datoms of one kind in key order, each fact once, read where they are stored (the index's own
// immutable entries, say) instead of copied; never changed.
class StoredDatoms {
 public:
  virtual ~StoredDatoms() = default;
  virtual bool added() const = 0;
  virtual size_t size() const = 0;
  virtual void forEach(const std::function<void(const Datom&)>& f) const = 0;
  // Whether a datom of the key is among them; the value is not compared.
  virtual bool holds(const EAT& key) const = 0;
  virtual EAT firstKey() const = 0;
  virtual EAT lastKey() const = 0;
};

// A run of a novelty: datoms of its own, or stored ones.
class NoveltyRun {
 public:
  explicit NoveltyRun(DatomRun datoms) : datoms_(std::move(datoms)) {}
  explicit NoveltyRun(std::shared_ptr<const StoredDatoms> stored) : stored_(std::move(stored)) {}

  bool empty() const { return size() == 0; }
  size_t size() const { return datoms_ ? datoms_->size() : stored_->size(); }
  bool added() const { return datoms_ ? datoms_->front().added : stored_->added(); }
  // The run's own datoms; null for stored ones.
  const DatomRun& datoms() const { return datoms_; }
  template <class F>
  void forEach(F&& f) const {
    if (datoms_) {
      for (const Datom& d : *datoms_) f(d);
    } else {
      stored_->forEach([&f](const Datom& d) { f(d); });
    }
  }
  bool holds(const EAT& key) const;
  EAT firstKey() const;
  EAT lastKey() const;
  // The datoms as one vector: the run's own, or a copy of the stored ones.
  DatomRun materialized() const;

 private:
  DatomRun datoms_;
  std::shared_ptr<const StoredDatoms> stored_;
};
using NoveltyRunPtr = std::shared_ptr<const NoveltyRun>;

// The values of one many-valued key, owned by the editor that made the set. The set itself is an
// immutable value, so a set inherited by several novelties is never written by any of them.
class SetWithEditor : public std::enable_shared_from_this<SetWithEditor> {
 public:
  using Set = quill::util::PersistentHashSet<Value, ValueHash32>;

  SetWithEditor(Set set, const Editor& editor);
  static std::shared_ptr<SetWithEditor> of(const Editor& editor, const Value& value);

  // The set holding `value` too: this one changed in place under its own editor, else a new set.
  std::shared_ptr<SetWithEditor> add(const Editor& editor, const Value& value);
  // The set without `value`, or null when `value` was not in it.
  std::shared_ptr<SetWithEditor> remove(const Editor& editor, const Value& value);

  const Set& set() const { return set_; }
  const Editor& editor() const { return editor_; }

 private:
  Set set_;
  Editor editor_;
};

class Novelty : public std::enable_shared_from_this<Novelty> {
 public:
  using Entry = std::variant<Value, std::shared_ptr<SetWithEditor>>;
  using FactMap = quill::util::PersistentHashMap<EAT, Entry, EATHasher>;

  // The one shared empty novelty; sealed from the start.
  static const std::shared_ptr<const Novelty>& Empty();

  // This novelty with `datom` added: in place when `editor` is its own and it is not sealed, else a
  // changed copy stamped with `editor`.
  std::shared_ptr<const Novelty> add(const Editor& editor, const Datom& datom) const;
  // This novelty with every datom added in order, as add would leave it; a large batch of one kind
  // (all assertions or all retractions) that cancels nothing is put into the maps at once.
  std::shared_ptr<const Novelty> addAll(const Editor& editor, const std::vector<Datom>& datoms) const;
  // As addAll of the run's datoms; a large run that meets no key of this novelty is kept whole.
  std::shared_ptr<const Novelty> addRun(const Editor& editor, const DatomRun& run) const;
  // The same for a run of either kind; stored datoms that meet no key of this novelty are kept whole,
  // however few.
  std::shared_ptr<const Novelty> addRun(const Editor& editor, const NoveltyRunPtr& run) const;
  // This novelty followed by every datom of rhs, in rhs's order; neither operand changes.
  std::shared_ptr<const Novelty> plus(const Novelty& rhs) const;

  // Every asserted fact, every retracted fact, and all retractions then all assertions.
  template <class F>
  void forEachAssertion(F&& f) const {
    Walk(*assertions_, true, f);
  }
  template <class F>
  void forEachRetraction(F&& f) const {
    Walk(*retractions_, false, f);
  }
  template <class F>
  void forEach(F&& f) const {
    forEachRetraction(f);
    forEachAssertion(f);
  }
  std::vector<Datom> assertions() const;
  std::vector<Datom> retractions() const;
  std::vector<Datom> toArray() const;

  // Whether the side of the datom records its key; the value is not compared.
  bool contains(const Datom& datom) const;
  bool containsAll(const std::vector<Datom>& datoms) const;
  bool isEmpty() const { return assertions_->isEmpty() && retractions_->isEmpty() && runs_.empty(); }
  int32_t size() const { return size_; }

  const Editor& editor() const { return editor_; }
  bool sealed() const { return frozen_; }

  // A novelty is a read-only collection: these always fail.
  [[noreturn]] static void add(const Datom&);
  [[noreturn]] static void addAll(const std::vector<Datom>&);
  [[noreturn]] static void remove(const Datom&);
  [[noreturn]] static void removeIf(const std::function<bool(const Datom&)>&);

  Novelty(const FactMap& assertions, const FactMap& retractions, const Editor& editor, int32_t size,
          std::vector<NoveltyRunPtr> runs = {});

 private:
  friend class MutableNovelty;

  template <class F>
  void Walk(const FactMap::Builder& map, bool added, F& f) const {
    for (const auto& [key, entry] : map) {
      if (const auto* one = std::get_if<Value>(&entry)) {
        f(Datom{key.e, key.a, *one, key.t, added});
      } else {
        for (const Value& v : std::get<std::shared_ptr<SetWithEditor>>(entry)->set()) {
          f(Datom{key.e, key.a, v, key.t, added});
        }
      }
    }
    for (const NoveltyRunPtr& run : runs_) {
      if (run->added() == added) run->forEach(f);
    }
  }

  void AddInPlace(const Datom& datom);
  // False, with nothing changed, when the run meets a key this novelty holds.
  bool AddRunInPlace(const NoveltyRun& run);
  bool RunsHold(const EAT& key, bool added) const;
  // Every run spread over the maps, as adding its datoms one by one would leave them.
  void SpreadRuns();
  // False, with nothing changed, when the batch mixes kinds or meets the opposite side.
  bool AddAllInPlace(const std::vector<Datom>& datoms);
  std::shared_ptr<Novelty> Editable(const Editor& editor) const;
  bool RemoveCardinalityAware(FactMap::Builder& map, const EAT& key, const Value& value);
  void AddCardinalityAware(FactMap::Builder& map, const EAT& key, const Value& value);
  // The maps a copy starts from: the frozen snapshots of a sealed novelty (nothing is written), or
  // fresh snapshots of a novelty still being built (its producer's thread is the only one here).
  FactMap SnapshotAssertions() const;
  FactMap SnapshotRetractions() const;
  void Freeze() const;

  std::unique_ptr<FactMap::Builder> assertions_;
  std::unique_ptr<FactMap::Builder> retractions_;
  std::vector<NoveltyRunPtr> runs_;
  mutable FactMap frozenAssertions_;
  mutable FactMap frozenRetractions_;
  Editor editor_;
  // The token of this very object: its own sets are edited in place under it. Replaced (by the
  // producer's thread) when an unsealed novelty is copied, so the sets it now shares are copied.
  mutable Editor owner_;
  int32_t size_;
  // Set once, by the producer's thread, before the novelty is shared: from then on no edit is made in
  // place, whatever editor is presented.
  mutable bool frozen_ = false;
};

using NoveltyPtr = std::shared_ptr<const Novelty>;

// The builder that a change hands every datom it writes to.
class MutableNovelty {
 public:
  MutableNovelty() : MutableNovelty(Novelty::Empty(), Editor()) {}
  MutableNovelty(NoveltyPtr novelty, const Editor& editor) : novelty_(std::move(novelty)), editor_(editor) {}

  void add(const Datom& datom) { novelty_ = novelty_->add(editor_, datom); }
  void addAll(const std::vector<Datom>& datoms) { novelty_ = novelty_->addAll(editor_, datoms); }
  void addRun(const DatomRun& run) { novelty_ = novelty_->addRun(editor_, run); }
  void addRun(const NoveltyRunPtr& run) { novelty_ = novelty_->addRun(editor_, run); }
  template <class Range>
  void addAll(const Range& datoms) {
    NoveltyPtr current = novelty_;
    for (const Datom& d : datoms) current = current->add(editor_, d);
    novelty_ = std::move(current);
  }
  void addAll(const Novelty& other);
  // Freezes the current novelty and takes a new editor, so later additions work on a copy.
  NoveltyPtr seal();

  const NoveltyPtr& novelty() const { return novelty_; }
  const Editor& editor() const { return editor_; }
  bool contains(const Datom& d) const { return novelty_->contains(d); }
  bool containsAll(const std::vector<Datom>& d) const { return novelty_->containsAll(d); }
  bool isEmpty() const { return novelty_->isEmpty(); }
  int32_t size() const { return novelty_->size(); }
  std::vector<Datom> toArray() const { return novelty_->toArray(); }

 private:
  NoveltyPtr novelty_;
  Editor editor_;
};

// The datoms that one applied expansion changed, in the order the index reported them. Its sealed
// novelty is built on first request only, since most expansions reach no one who reads it. Belongs to
// the thread of its change.
class ExpansionNovelty {
 public:
  ExpansionNovelty();
  explicit ExpansionNovelty(std::vector<Datom> datoms);
  // The datoms shared with whoever else holds them (the change's novelty, say).
  explicit ExpansionNovelty(DatomRun datoms);
  // Runs in key order of one another, shared the same way.
  explicit ExpansionNovelty(std::vector<NoveltyRunPtr> runs) : runs_(std::move(runs)) {}

  // Every datom in order; the one run's own datoms are shared, stored ones are copied on first request.
  const std::vector<Datom>& datoms() const;
  const NoveltyPtr& novelty() const;
  operator const NoveltyPtr&() const { return novelty(); }
  const Novelty* operator->() const { return novelty().get(); }
  const Novelty& operator*() const { return *novelty(); }

 private:
  std::vector<NoveltyRunPtr> runs_;
  mutable DatomRun datoms_;
  mutable NoveltyPtr novelty_;
};

struct NoveltyFuncs {
  static EAT eat(const Datom& d) { return EAT{d.eid, d.attr, d.tx}; }
  // The sealed novelty of the datoms; the shared empty novelty when there are none.
  static NoveltyPtr toNovelty(const std::vector<Datom>& datoms);
  // As toNovelty, keeping a large run of one kind whole.
  static NoveltyPtr ofRun(const DatomRun& datoms);
  // As ofRun of each run in turn.
  static NoveltyPtr ofRuns(const std::vector<NoveltyRunPtr>& runs);
  // The value-level difference: retracted values that were not asserted, then asserted values that
  // were not retracted, whatever their transactions.
  static std::vector<EAVa> deduplicateValues(const Novelty& novelty);
};

}  // namespace tendrildb
