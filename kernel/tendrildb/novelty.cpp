/*
 * Gathers asserted and retracted datoms, letting opposite datoms of one fact in one transaction
 * cancel, and hands out the result as a value that can be sealed and shared. A builder passes its
 * editor down with each addition; the novelty picks itself or a copy as the target, and the datoms
 * then land in hash maps keyed by entity, attribute and transaction, or stay together as a sorted
 * run. Reads combine maps and runs, so a key must live in one place, and additions check for that
 * before they write. Sealing ends in-place edits. The results of single expansions build their
 * novelty lazily from the same runs.
 */
#include "kernel/tendrildb/novelty.h"

#include "kernel/base/errors.h"

#include <algorithm>
#include <mutex>
#include <tuple>
#include <unordered_set>

namespace tendrildb {

namespace {

constexpr const char* kReadOnly = "Operation is not supported for read-only collection";

// Decides which alternative of Entry sits under a key: a bare Value for a single-valued attribute,
// a SetWithEditor for a many-valued one. Code that reads an entry with std::get relies on this and
// would throw if a writer stored the other kind.
bool IsMany(const EAT& key) { return key.a.schema().isMany(); }

// From this many datoms on, a batch of one kind is put into the maps at once, or kept as a run.
constexpr size_t kBulkDatoms = 64;

// The value is left out, so two values of one many-valued key compare as equal. The partition
// leads, so this is not plain entity order, and binary searches over a run must use the same
// tuple.
auto RunKey(EID e, Attribute a, TX t) { return std::tuple(PartitionOf(e), a.attr, e, t); }
auto RunKey(const Datom& d) { return RunKey(d.eid, d.attr, d.tx); }
auto RunKey(const EAT& k) { return RunKey(k.e, k.a, k.t); }

// Whether the datoms may be kept as a run: many of one kind in key order, a key repeated only for
// the distinct values of a many-valued attribute.
bool IsRun(const std::vector<Datom>& datoms) {
  // This also keeps an empty vector away from front() below. With 63 datoms the answer is false
  // however well they are sorted.
  if (datoms.size() < kBulkDatoms) return false;
  const bool added = datoms.front().added;
  for (size_t i = 0; i < datoms.size(); ++i) {
    const Datom& d = datoms[i];
    if (d.added != added) return false;
    if (i == 0) continue;
    const Datom& before = datoms[i - 1];
    const auto order = RunKey(before) <=> RunKey(d);
    if (order > 0) return false;
    // Values 1 and 2 of one many-valued key may follow each other. Two datoms of one single-valued
    // key may not, because the maps would let the later one replace the earlier, which a run
    // cannot express.
    if (order == 0 && (!d.attr.schema().isMany() || before.value == d.value)) return false;
  }
  return true;
}

// Whether two runs of datoms in key order share a key: one pass over both.
bool ShareAKey(const std::vector<Datom>& a, const std::vector<Datom>& b) {
  auto i = a.begin();
  auto j = b.begin();
  while (i != a.end() && j != b.end()) {
    const auto order = RunKey(*i) <=> RunKey(*j);
    if (order == 0) return true;
    if (order < 0) {
      ++i;
    } else {
      ++j;
    }
  }
  return false;
}

// Whether two runs share a key: one pass over both, as both are in key order; none when their key
// ranges do not meet, the usual case of the expansions of one change.
bool ShareAKey(const NoveltyRun& a, const NoveltyRun& b) {
  if (a.empty() || b.empty()) return false;
  // firstKey and lastKey need a datom to look at, hence the test for empty runs before this line.
  if (RunKey(a.lastKey()) < RunKey(b.firstKey()) || RunKey(b.lastKey()) < RunKey(a.firstKey())) return false;
  if (!a.datoms() || !b.datoms()) {
    bool shared = false;
    // Stored datoms offer no iterators to step through in parallel, so each datom of one run is
    // looked up in the other. The walk cannot be stopped early; once a shared key is found the
    // remaining steps just skip the lookup.
    a.forEach([&](const Datom& d) { shared = shared || b.holds(NoveltyFuncs::eat(d)); });
    return shared;
  }
  return ShareAKey(*a.datoms(), *b.datoms());
}

}  // namespace

SetWithEditor::SetWithEditor(Set set, const Editor& editor) : set_(std::move(set)), editor_(editor) {}

std::shared_ptr<SetWithEditor> SetWithEditor::of(const Editor& editor, const Value& value) {
  return std::make_shared<SetWithEditor>(Set().add(value), editor);
}

std::shared_ptr<SetWithEditor> SetWithEditor::add(const Editor& editor, const Value& value) {
  // Returning the same pointer tells the caller that the map entry already refers to the changed
  // set. A different pointer has to be put back into the map.
  if (editor == editor_) {
    set_ = set_.add(value);
    return shared_from_this();
  }
  return std::make_shared<SetWithEditor>(set_.add(value), editor);
}

std::shared_ptr<SetWithEditor> SetWithEditor::remove(const Editor& editor, const Value& value) {
  // Null means that nothing was there to cancel, which differs from a set that became empty by the
  // removal.
  if (!set_.contains(value)) return nullptr;
  if (editor == editor_) {
    set_ = set_.remove(value);
    return shared_from_this();
  }
  return std::make_shared<SetWithEditor>(set_.remove(value), editor);
}

// The editor is the one callers present to edit this object; owner_ is left to its own default, so
// sets inherited through the maps do not count as this object's own.
Novelty::Novelty(const FactMap& assertions, const FactMap& retractions, const Editor& editor, int32_t size,
                 std::vector<NoveltyRunPtr> runs)
    : assertions_(std::make_unique<FactMap::Builder>(assertions.builder())),
      retractions_(std::make_unique<FactMap::Builder>(retractions.builder())),
      runs_(std::move(runs)),
      editor_(editor),
      size_(size) {}

// Being frozen, it makes any addition start a copy, whichever editor is presented, so one instance
// can serve as the starting point of many builders.
const NoveltyPtr& Novelty::Empty() {
  static const NoveltyPtr empty = [] {
    const Editor never_presented;
    auto n = std::make_shared<Novelty>(FactMap(), FactMap(), never_presented, 0);
    n->Freeze();
    return n;
  }();
  return empty;
}

std::shared_ptr<Novelty> Novelty::Editable(const Editor& editor) const {
  // The producer's own novelty, not yet shared: edited in place.
  if (editor == editor_ && !frozen_) return std::const_pointer_cast<Novelty>(shared_from_this());
  // The copy shares every node and every many-valued set; its own token makes it copy what it edits.
  // A novelty still being built takes a fresh token as well, so its later in-place edits copy what
  // the two now share. A sealed novelty is left untouched, so any thread may copy it.
  if (!frozen_) owner_ = Editor();
  return std::make_shared<Novelty>(SnapshotAssertions(), SnapshotRetractions(), editor, size_, runs_);
}

// The caller must carry on with the returned pointer: when a copy was made, this object does not
// hold the datom.
NoveltyPtr Novelty::add(const Editor& editor, const Datom& datom) const {
  auto target = Editable(editor);
  target->AddInPlace(datom);
  return target;
}

NoveltyPtr Novelty::addAll(const Editor& editor, const std::vector<Datom>& datoms) const {
  if (datoms.empty()) return shared_from_this();
  auto target = Editable(editor);
  // A refused batch has put none of its datoms into the maps, so the loop can add them all from
  // the start without counting any twice.
  if (datoms.size() < kBulkDatoms || !target->AddAllInPlace(datoms)) {
    for (const Datom& d : datoms) target->AddInPlace(d);
  }
  return target;
}

NoveltyPtr Novelty::addRun(const Editor& editor, const DatomRun& run) const {
  if (!IsRun(*run)) return addAll(editor, *run);
  return addRun(editor, std::make_shared<const NoveltyRun>(run));
}

NoveltyPtr Novelty::addRun(const Editor& editor, const NoveltyRunPtr& run) const {
  if (run->empty()) return shared_from_this();
  // A NoveltyRun can wrap any vector, and its added() looks at the first datom alone. A batch of
  // 99 assertions and one retraction must therefore go through addAll, or the retraction would be
  // walked as an assertion. Stored datoms skip this test, since their interface already requires
  // one kind in key order.
  if (run->datoms() && !IsRun(*run->datoms())) return addAll(editor, *run->datoms());
  auto target = Editable(editor);
  if (target->AddRunInPlace(*run)) {
    target->runs_.push_back(run);
    target->size_ += static_cast<int32_t>(run->size());
    return target;
  }
  // Reached when a key is already held. Stored datoms are copied here because the bulk path needs
  // a vector.
  const DatomRun datoms = run->materialized();
  if (!target->AddAllInPlace(*datoms)) {
    for (const Datom& d : *datoms) target->AddInPlace(d);
  }
  return target;
}

bool Novelty::AddRunInPlace(const NoveltyRun& run) {
  // A key held anywhere else would have to cancel or merge: the maps take the run instead.
  for (const NoveltyRunPtr& other : runs_) {
    if (ShareAKey(*other, run)) return false;
  }
  const size_t mapped = static_cast<size_t>(assertions_->size()) + static_cast<size_t>(retractions_->size());
  if (mapped == 0) return true;
  // With 3 keys in the maps and 10,000 datoms in the run, this takes at most 3 lookups instead of
  // up to 20,000. The maps' sizes count keys, so a many-valued key is looked for once however many
  // values it has.
  if (mapped < run.size()) {
    // Fewer keys in the maps than datoms in the run (a change's few small writes before a bulk one):
    // each key is looked for in the run instead.
    for (const FactMap::Builder* map : {assertions_.get(), retractions_.get()}) {
      for (const auto& [key, entry] : *map) {
        if (run.holds(key)) return false;
      }
    }
    return true;
  }
  bool met = false;
  run.forEach([&](const Datom& d) {
    const EAT key = NoveltyFuncs::eat(d);
    met = met || assertions_->get(key) != nullptr || retractions_->get(key) != nullptr;
  });
  return !met;
}

bool Novelty::RunsHold(const EAT& key, bool added) const {
  for (const NoveltyRunPtr& run : runs_) {
    if (run->added() == added && run->holds(key)) return true;
  }
  return false;
}

// The size stays as it is, because these datoms were counted when their run was attached; going
// through AddInPlace would count them again. Clearing the runs afterwards keeps a walk from
// reporting them twice.
void Novelty::SpreadRuns() {
  // No key of a run is in a map or another run, so nothing cancels: each datom only lands in its map.
  for (const NoveltyRunPtr& run : runs_) {
    FactMap::Builder& own = run->added() ? *assertions_ : *retractions_;
    run->forEach([&](const Datom& d) { AddCardinalityAware(own, NoveltyFuncs::eat(d), d.value); });
  }
  runs_.clear();
}

// The batch must not be empty. Runs are spread first so that the lookups below see every key held,
// and the whole batch is checked before the first write to the maps for it.
bool Novelty::AddAllInPlace(const std::vector<Datom>& datoms) {
  SpreadRuns();
  const bool added = datoms.front().added;
  FactMap::Builder& own = added ? *assertions_ : *retractions_;
  const FactMap::Builder& opposite = added ? *retractions_ : *assertions_;
  for (const Datom& d : datoms) {
    if (d.added != added) return false;
    // A shared key is enough to refuse, even if the values differ; the one-by-one path then
    // compares values and cancels just the matching ones.
    if (!opposite.isEmpty() && opposite.get(NoveltyFuncs::eat(d)) != nullptr) return false;
  }
  std::vector<FactMap::Entry> entries;
  entries.reserve(datoms.size());
  for (const Datom& d : datoms) entries.emplace_back(NoveltyFuncs::eat(d), Entry(d.value));
  // As AddCardinalityAware: a single value replaces, a many-valued key gathers its values in a set.
  own.putAll(std::move(entries), [this](const EAT& key, const Entry* current, Entry&& incoming) -> Entry {
    if (!IsMany(key)) return std::move(incoming);
    const Value& value = std::get<Value>(incoming);
    if (current == nullptr) return Entry(SetWithEditor::of(owner_, value));
    return Entry(std::get<std::shared_ptr<SetWithEditor>>(*current)->add(owner_, value));
  });
  size_ += static_cast<int32_t>(datoms.size());
  return true;
}

void Novelty::AddInPlace(const Datom& datom) {
  const EAT key = NoveltyFuncs::eat(datom);
  // A key on the same side matters too: a second value of a many-valued key must join the first in
  // one set, not sit in a map while the first stays in a run.
  if (!runs_.empty() && (RunsHold(key, true) || RunsHold(key, false))) SpreadRuns();
  FactMap::Builder& own = datom.added ? *assertions_ : *retractions_;
  FactMap::Builder& opposite = datom.added ? *retractions_ : *assertions_;
  // If assertions hold {1, 2} for a key, retracting 1 leaves {2}, lowers the size by one and
  // records no retraction. Retracting 3 finds nothing to cancel, so it is recorded as a retraction
  // and the size grows by one.
  if (RemoveCardinalityAware(opposite, key, datom.value)) {
    --size_;
  } else {
    AddCardinalityAware(own, key, datom.value);
    ++size_;
  }
}

bool Novelty::RemoveCardinalityAware(FactMap::Builder& map, const EAT& key, const Value& value) {
  const Entry* entry = map.get(key);
  if (entry == nullptr) return false;
  if (!IsMany(key)) return map.remove(key, Entry(value));
  // The pointer is copied because the map entry it came from may go away in the removal or
  // replacement below.
  const auto set = std::get<std::shared_ptr<SetWithEditor>>(*entry);
  auto rest = set->remove(owner_, value);
  if (!rest) return false;
  // An empty set must not stay behind, since contains and isEmpty judge by the presence of keys.
  if (rest->set().isEmpty()) {
    map.remove(key);
  } else if (rest != set) {
    map.put(key, Entry(std::move(rest)));
  }
  return true;
}

void Novelty::AddCardinalityAware(FactMap::Builder& map, const EAT& key, const Value& value) {
  if (!IsMany(key)) {
    map.put(key, Entry(value));
    return;
  }
  const Entry* entry = map.get(key);
  if (entry == nullptr) {
    map.put(key, Entry(SetWithEditor::of(owner_, value)));
    return;
  }
  const auto set = std::get<std::shared_ptr<SetWithEditor>>(*entry);
  auto next = set->add(owner_, value);
  if (next != set) map.put(key, Entry(std::move(next)));
}

Novelty::FactMap Novelty::SnapshotAssertions() const { return frozen_ ? frozenAssertions_ : assertions_->build(); }

Novelty::FactMap Novelty::SnapshotRetractions() const { return frozen_ ? frozenRetractions_ : retractions_->build(); }

// Reads keep going through the builders; the snapshots serve as the starting maps of later copies.
void Novelty::Freeze() const {
  if (frozen_) return;  // the shared empty novelty and every sealed one are never written again
  frozenAssertions_ = assertions_->build();
  frozenRetractions_ = retractions_->build();
  frozen_ = true;
}

// The fresh editor matches no existing novelty, so the first datom of rhs makes a copy. When rhs
// is empty no copy is made, and this same novelty is sealed and returned.
NoveltyPtr Novelty::plus(const Novelty& rhs) const {
  MutableNovelty builder(shared_from_this(), Editor());
  builder.addAll(rhs);
  return builder.seal();
}

// Facts from the maps come first, in hash order, and those of the runs follow, so the result does
// not reflect the order of addition.
std::vector<Datom> Novelty::assertions() const {
  std::vector<Datom> out;
  forEachAssertion([&out](const Datom& d) { out.push_back(d); });
  return out;
}

std::vector<Datom> Novelty::retractions() const {
  std::vector<Datom> out;
  forEachRetraction([&out](const Datom& d) { out.push_back(d); });
  return out;
}

std::vector<Datom> Novelty::toArray() const {
  std::vector<Datom> out;
  forEach([&out](const Datom& d) { out.push_back(d); });
  return out;
}

bool Novelty::contains(const Datom& datom) const {
  const EAT key = NoveltyFuncs::eat(datom);
  return (datom.added ? assertions_ : retractions_)->get(key) != nullptr || RunsHold(key, datom.added);
}

bool Novelty::containsAll(const std::vector<Datom>& datoms) const {
  for (const auto& d : datoms)
    if (!contains(d)) return false;
  return true;
}

void Novelty::add(const Datom&) { throw quill::util::UnsupportedOperationException(kReadOnly); }
void Novelty::addAll(const std::vector<Datom>&) { throw quill::util::UnsupportedOperationException(kReadOnly); }
void Novelty::remove(const Datom&) { throw quill::util::UnsupportedOperationException(kReadOnly); }
void Novelty::removeIf(const std::function<bool(const Datom&)>&) {
  throw quill::util::UnsupportedOperationException(kReadOnly);
}

// Datoms are added singly, so runs of the other novelty end up in this one's maps rather than
// being kept whole.
void MutableNovelty::addAll(const Novelty& other) {
  NoveltyPtr current = novelty_;
  other.forEach([&](const Datom& d) { current = current->add(editor_, d); });
  novelty_ = std::move(current);
}

// The builder still holds the sealed novelty, so sealing again without additions returns the same
// object.
NoveltyPtr MutableNovelty::seal() {
  novelty_->Freeze();
  editor_ = Editor();
  return novelty_;
}

NoveltyPtr NoveltyFuncs::toNovelty(const std::vector<Datom>& datoms) {
  MutableNovelty builder;
  builder.addAll(datoms);
  return builder.seal();
}

NoveltyPtr NoveltyFuncs::ofRun(const DatomRun& datoms) {
  MutableNovelty builder;
  builder.addRun(datoms);
  return builder.seal();
}

// Take 100 assertions followed by 80 retractions, each a valid run, with 5 facts in common. The
// first is kept whole; the second meets its keys, so the first is spread and the retractions go in
// one by one. That leaves 95 assertions and 75 retractions, a size of 170.
NoveltyPtr NoveltyFuncs::ofRuns(const std::vector<NoveltyRunPtr>& runs) {
  MutableNovelty builder;
  for (const NoveltyRunPtr& run : runs) builder.addRun(run);
  return builder.seal();
}

// The binary search is valid only on datoms in RunKey order, which addRun checks before it calls
// anything that searches them.
bool NoveltyRun::holds(const EAT& key) const {
  if (!datoms_) return stored_->holds(key);
  const auto at = std::lower_bound(datoms_->begin(), datoms_->end(), RunKey(key),
                                   [](const Datom& d, const auto& k) { return RunKey(d) < k; });
  return at != datoms_->end() && RunKey(*at) == RunKey(key);
}

// The run must not be empty, as front() and back() have no meaning then.
EAT NoveltyRun::firstKey() const { return datoms_ ? NoveltyFuncs::eat(datoms_->front()) : stored_->firstKey(); }

EAT NoveltyRun::lastKey() const { return datoms_ ? NoveltyFuncs::eat(datoms_->back()) : stored_->lastKey(); }

DatomRun NoveltyRun::materialized() const {
  if (datoms_) return datoms_;
  std::vector<Datom> out;
  out.reserve(stored_->size());
  stored_->forEach([&out](const Datom& d) { out.push_back(d); });
  return std::make_shared<const std::vector<Datom>>(std::move(out));
}

// Without runs, datoms() gives an empty vector and novelty() the shared empty novelty.
ExpansionNovelty::ExpansionNovelty() {}

ExpansionNovelty::ExpansionNovelty(std::vector<Datom> datoms)
    : ExpansionNovelty(std::make_shared<const std::vector<Datom>>(std::move(datoms))) {}

// The pointer must not be null. An empty vector gets no run, because a run reads its kind and its
// end keys from its datoms.
ExpansionNovelty::ExpansionNovelty(DatomRun datoms) : datoms_(std::move(datoms)) {
  if (!datoms_->empty()) runs_.push_back(std::make_shared<const NoveltyRun>(datoms_));
}

// The result is cached in a mutable member without a lock, and the returned reference lives as
// long as this object's cache.
const std::vector<Datom>& ExpansionNovelty::datoms() const {
  if (datoms_) return *datoms_;
  if (runs_.size() == 1) {
    datoms_ = runs_.front()->materialized();
    return *datoms_;
  }
  std::vector<Datom> out;
  for (const NoveltyRunPtr& run : runs_) run->forEach([&out](const Datom& d) { out.push_back(d); });
  datoms_ = std::make_shared<const std::vector<Datom>>(std::move(out));
  return *datoms_;
}

const NoveltyPtr& ExpansionNovelty::novelty() const {
  if (!novelty_) novelty_ = NoveltyFuncs::ofRuns(runs_);
  return novelty_;
}

// Transactions are ignored here, unlike in the maps. If a value is retracted in transaction 10 and
// asserted again in 11, the novelty holds both datoms, but neither appears in this result. The
// sets answer membership while the vectors keep the order of first sight, so a fact seen in
// several transactions comes out once.
std::vector<EAVa> NoveltyFuncs::deduplicateValues(const Novelty& novelty) {
  using Set = std::unordered_set<EAV, quill::records::RecordHasher>;
  std::vector<EAV> asserted_order, retracted_order;
  Set asserted, retracted;
  novelty.forEachAssertion([&](const Datom& d) {
    if (asserted.insert(DatomFuncs::eav(d)).second) asserted_order.push_back(DatomFuncs::eav(d));
  });
  novelty.forEachRetraction([&](const Datom& d) {
    if (retracted.insert(DatomFuncs::eav(d)).second) retracted_order.push_back(DatomFuncs::eav(d));
  });
  std::vector<EAVa> out;
  for (const auto& r : retracted_order)
    if (!asserted.contains(r)) out.push_back(EAVa{r.eid, r.attr, r.value, false});
  for (const auto& a : asserted_order)
    if (!retracted.contains(a)) out.push_back(EAVa{a.eid, a.attr, a.value, true});
  return out;
}

}  // namespace tendrildb
