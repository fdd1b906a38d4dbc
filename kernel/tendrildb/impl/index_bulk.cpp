// Many assertions at once: sorted by partition, attribute and entity, each attribute's entity trie is
// merged in one pass instead of copying a path per fact.

#include "kernel/tendrildb/impl/index.h"
#include "kernel/tendrildb/impl/unique_holders.h"
#include "kernel/radixTrie/radix_trie.h"
#include "kernel/tendrildb/novelty.h"

#include <algorithm>
#include <optional>
#include <tuple>

namespace tendrildb::impl {

namespace {

auto SortKey(const Assertion& a) { return std::tuple(PartitionOf(a.eid), a.attribute.attr, a.eid); }

std::pair<int32_t, int32_t> GroupOf(const Assertion& a) { return {PartitionOf(a.eid), a.attribute.attr}; }

// A batch of up to this many (partition, attribute) groups is counted into place; one of more is sorted whole.
constexpr size_t kCountedGroups = 64;

// Each assertion's group, numbered in order of first appearance into `groups`; none when the batch
// has more groups than are counted.
std::optional<std::vector<uint8_t>> GroupNumbers(const std::vector<Assertion>& assertions,
                                                 std::vector<std::pair<int32_t, int32_t>>& groups) {
  std::vector<uint8_t> numbers(assertions.size());
  size_t current = 0;
  for (size_t i = 0; i < assertions.size(); ++i) {
    const auto g = GroupOf(assertions[i]);
    if (groups.empty() || groups[current] != g) {
      current = static_cast<size_t>(std::find(groups.begin(), groups.end(), g) - groups.begin());
      if (current == groups.size()) {
        if (groups.size() == kCountedGroups) return std::nullopt;
        groups.push_back(g);
      }
    }
    numbers[i] = static_cast<uint8_t>(current);
  }
  return numbers;
}

// The assertions [first, last) of one group in order of entity, those of one entity in the order given:
// one word per assertion (its id above its place) sorted digit by digit, which a bulk load of one
// attribute's values over many entities needs on every batch.
void SortByEntity(std::vector<Assertion>::iterator first, std::vector<Assertion>::iterator last) {
  const auto byEntity = [](const Assertion& a, const Assertion& b) { return a.eid < b.eid; };
  const auto count = static_cast<size_t>(last - first);
  if (std::any_of(first, last, [](const Assertion& a) { return a.eid < 0; })) {
    std::stable_sort(first, last, byEntity);
    return;
  }
  std::vector<uint64_t> words;
  words.reserve(count);
  for (size_t i = 0; i < count; ++i) words.push_back(uint64_t{static_cast<uint32_t>(first[i].eid)} << 32 | i);
  quill::radixTrie::detail::SortWords(words);
  std::vector<Assertion> sorted;
  sorted.reserve(count);
  for (const uint64_t w : words) sorted.push_back(first[static_cast<uint32_t>(w)]);
  std::copy(sorted.begin(), sorted.end(), first);
}

// The assertions in order of partition, attribute and entity; those of one entity and attribute keep the
// order given. Each group's entities are sorted only when they are not in order yet.
std::vector<Assertion> SortedForMerge(std::vector<Assertion> assertions) {
  std::vector<std::pair<int32_t, int32_t>> groups;
  const std::optional<std::vector<uint8_t>> groupOf = GroupNumbers(assertions, groups);
  if (!groupOf) {
    std::stable_sort(assertions.begin(), assertions.end(),
                     [](const Assertion& a, const Assertion& b) { return SortKey(a) < SortKey(b); });
    return assertions;
  }
  const auto byEntity = [](const Assertion& a, const Assertion& b) { return a.eid < b.eid; };
  if (groups.size() == 1) {  // one attribute of one partition: in place
    if (!std::is_sorted(assertions.begin(), assertions.end(), byEntity)) SortByEntity(assertions.begin(), assertions.end());
    return assertions;
  }
  std::vector<size_t> ranked(groups.size());
  for (size_t g = 0; g < groups.size(); ++g) ranked[g] = g;
  std::sort(ranked.begin(), ranked.end(), [&](size_t a, size_t b) { return groups[a] < groups[b]; });
  // Counted into place: `next` is where a group's next assertion goes, `bounds` where each group starts.
  std::vector<size_t> next(groups.size(), 0);
  for (const uint8_t g : *groupOf) ++next[g];
  std::vector<size_t> bounds{0};
  for (const size_t g : ranked) {
    const size_t count = next[g];
    next[g] = bounds.back();
    bounds.push_back(bounds.back() + count);
  }
  std::vector<Assertion> sorted(assertions.size());
  for (size_t i = 0; i < assertions.size(); ++i) sorted[next[(*groupOf)[i]]++] = assertions[i];
  for (size_t r = 0; r + 1 < bounds.size(); ++r) {
    const auto first = sorted.begin() + static_cast<std::ptrdiff_t>(bounds[r]);
    const auto last = sorted.begin() + static_cast<std::ptrdiff_t>(bounds[r + 1]);
    if (!std::is_sorted(first, last, byEntity)) SortByEntity(first, last);
  }
  return sorted;
}

}  // namespace

bool Index::CanAddAll(const std::vector<Assertion>& assertions) const {
  std::vector<UniqueHolders::Assignment> unique;
  for (const Assertion& a : assertions) {
    const int32_t n = PartitionOf(a.eid);
    if (n < 0 || n >= kPartitionCount) return false;
    const Schema s = a.attribute.schema();
    if (s.isRef() && !a.value->IsInt()) return false;
    if (s.unique()) unique.push_back({a.eid, a.attribute, a.value});
  }
  if (unique.empty() || UniqueHolders::surelyFree(*this, std::nullopt, unique)) return true;
  UniqueHolders holders(*this);
  for (const UniqueHolders::Assignment& a : unique) {
    if (!holders.assign(a.eid, a.attribute, *a.value)) return false;
  }
  return true;
}

std::optional<Index> Index::addAll(const Editor& editor, std::vector<Assertion> assertions,
                                   const DatomSink& onDatom, const StoredDatomsSink* onStored) const {
  if (!CanAddAll(assertions)) return std::nullopt;
  const std::vector<Assertion> sorted = SortedForMerge(std::move(assertions));
  Index next = *this;
  const std::span<const Assertion> all(sorted);
  for (size_t first = 0; first < all.size();) {
    size_t last = first + 1;
    while (last < all.size() && PartitionOf(all[last].eid) == PartitionOf(all[first].eid) &&
           all[last].attribute == all[first].attribute) {
      ++last;
    }
    next = next.AddAttributeOfPartition(editor, all.subspan(first, last - first), onDatom, onStored);
    first = last;
  }
  return next;
}

namespace {

// What a value or reference index has to change for one attribute of a partition: every removal goes
// before every addition, so a unique value handed from one entity to another ends with its new holder.
// Kept only for an attribute that such an index holds.
struct SecondaryChanges {
  bool kept;
  std::vector<std::pair<EID, Value>> removals;
  std::vector<Assertion> additions;

  void add(const Assertion& a) {
    if (kept) additions.push_back(a);
  }
  void remove(EID eid, Value value) {
    if (kept) removals.emplace_back(eid, std::move(value));
  }
};

// The very same value: of one kind and equal, an object only as itself (an object equal to another is
// still another object).
bool Identical(const Value& a, const Value& b) {
  if (const auto* x = a.Get<Value::Object>()) {
    const auto* y = b.Get<Value::Object>();
    return y != nullptr && x->get() == y->get();
  }
  return a == b;
}

// Entities compared with the one before them, none alike, after which a group stops comparing.
constexpr size_t kComparedBeforeSharing = 64;

// Whether two entities assert the very same values in the same order under the same txs: the entry made
// for the one then serves the other as well, since entries are never changed. Entities of one type
// often share values (their type, a storage key, a set of flags).
bool SameAssertions(std::span<const Assertion> a, std::span<const Assertion> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const Assertion& x, const Assertion& y) { return x.tx == y.tx && Identical(*x.value, *y.value); });
}

// The first values of a many-valued attribute that an entity asserts, as one slice (`same` when it is
// given: the entry of the very same assertions); a value asserted twice counts once. Each is reported
// unless onDatom is null.
std::shared_ptr<const AevtEntry> FirstValues(EID eid, Attribute attribute, std::span<const Assertion> own,
                                             SecondaryChanges& secondary, const DatomSink* onDatom,
                                             std::shared_ptr<const AevtEntry> same) {
  std::vector<ValueSlice::Item> items;
  items.reserve(own.size());
  for (const Assertion& a : own) {
    const Value& value = *a.value;
    if (std::any_of(items.begin(), items.end(), [&](const ValueSlice::Item& i) { return i.first == value; })) continue;
    items.emplace_back(value, a.tx);
    secondary.add(a);
    if (onDatom != nullptr) (*onDatom)(Datom{eid, attribute, value, a.tx, true});
  }
  if (same) return same;
  return std::make_shared<const AevtEntry>(ValueSlice::of(std::move(items)));
}

// The entry of an entity's one value of a single-valued attribute.
std::shared_ptr<const AevtEntry> SingleEntry(Schema s, const Assertion& a) {
  if (s.isRef()) return std::make_shared<const AevtEntry>(VersionedEID{a.value->Int(), a.tx});
  return std::make_shared<const AevtEntry>(Versioned{*a.value, a.tx});
}

Value SingleValue(const AevtEntry& entry) {
  if (const auto* v = std::get_if<Versioned>(&entry)) return *v->x;
  return Value(std::get<VersionedEID>(entry).eid);
}

// The assertions of a group's fresh entities, read from the entries the index made of them: a value, a
// referenced id or a slice, none of which is ever changed (a later write replaces the entry). One
// attribute under one tx, entities ascending.
class FreshEntries final : public StoredDatoms {
 public:
  FreshEntries(Attribute attribute, TX tx, size_t entities) : attribute_(attribute), tx_(tx) {
    eids_.reserve(entities);
    entries_.reserve(entities);
  }
  void push_back(EID eid, std::shared_ptr<const AevtEntry> entry, size_t values) {
    eids_.push_back(eid);
    entries_.push_back(std::move(entry));
    size_ += values;
  }

  bool added() const override { return true; }
  size_t size() const override { return size_; }
  void forEach(const std::function<void(const Datom&)>& f) const override {
    for (size_t i = 0; i < eids_.size(); ++i) {
      ForEachValue(*entries_[i], [&](const Value& value, TX tx) { f(Datom{eids_[i], attribute_, value, tx, true}); });
    }
  }
  bool holds(const EAT& key) const override {
    return key.a == attribute_ && key.t == tx_ && std::binary_search(eids_.begin(), eids_.end(), key.e);
  }
  EAT firstKey() const override { return EAT{eids_.front(), attribute_, tx_}; }
  EAT lastKey() const override { return EAT{eids_.back(), attribute_, tx_}; }

 private:
  Attribute attribute_;
  TX tx_;
  std::vector<EID> eids_;
  std::vector<std::shared_ptr<const AevtEntry>> entries_;
  size_t size_ = 0;
};

// Whether every entity of the group is new to the attribute and takes the first-values or single-entry
// path below, all under one tx: its datoms can then be read from the entries.
bool AllFresh(const EntityTrie* stored, Schema s, std::span<const Assertion> group) {
  const TX tx = group.front().tx;
  const bool slices = s.isMany() && !s.isRef();
  if (s.isMany() && !slices) return false;
  for (size_t first = 0; first < group.size();) {
    const EID eid = group[first].eid;
    size_t end = first;
    while (end < group.size() && group[end].eid == eid) {
      if (group[end].tx != tx) return false;
      ++end;
    }
    if (end - first > (slices ? ValueSlice::kMaxValues : 1)) return false;
    if (stored != nullptr && RadixTrieFuncs::get(*stored, eid) != nullptr) return false;
    first = end;
  }
  return true;
}

}  // namespace

// The assertions of one attribute in one partition, sorted by entity.
Index Index::AddAttributeOfPartition(const Editor& editor, std::span<const Assertion> group,
                                     const DatomSink& onDatom, const StoredDatomsSink* onStored) const {
  const int32_t n = PartitionOf(group.front().eid);
  const Partition& p = partition(n);
  const Attribute attribute = group.front().attribute;
  const Schema s = attribute.schema();
  const EntityTrie* stored = p.aevt.entities(attribute);
  std::vector<AEVT::EntityLeaf> entries;
  entries.reserve(group.size());
  SecondaryChanges secondary{InValueIndex(s) || s.isRef(), {}, {}};
  if (secondary.kept) secondary.additions.reserve(group.size());
  // Fresh entries report their datoms as the entries themselves, once the group is merged.
  std::shared_ptr<FreshEntries> fresh;
  if (onStored != nullptr && AllFresh(stored, s, group)) {
    size_t entities = 1;
    for (size_t i = 1; i < group.size(); ++i) entities += group[i].eid != group[i - 1].eid;
    fresh = std::make_shared<FreshEntries>(attribute, group.front().tx, entities);
  }
  // The assertions of the last entity given a new entry, and that entry. A group whose first entities
  // all differ (names, ids) is not compared further.
  std::span<const Assertion> previous;
  std::shared_ptr<const AevtEntry> previousEntry;
  size_t compared = 0;
  bool alikeSeen = false;
  bool sharing = true;
  for (size_t first = 0; first < group.size();) {
    const EID eid = group[first].eid;
    const AevtEntry* before = stored ? RadixTrieFuncs::get(*stored, eid) : nullptr;
    size_t end = first;
    while (end < group.size() && group[end].eid == eid) ++end;
    const std::span<const Assertion> own = group.subspan(first, end - first);
    first = end;
    const bool sameAsPrevious = sharing && previousEntry && SameAssertions(own, previous);
    if (sameAsPrevious) {
      alikeSeen = true;
    } else if (previousEntry && !alikeSeen && ++compared == kComparedBeforeSharing) {
      sharing = false;
    }
    if (s.isMany() && !s.isRef() && before == nullptr && own.size() <= ValueSlice::kMaxValues) {
      entries.emplace_back(eid, FirstValues(eid, attribute, own, secondary, fresh ? nullptr : &onDatom,
                                            sameAsPrevious ? previousEntry : nullptr));
      previous = own;
      previousEntry = entries.back().second;
      if (fresh) fresh->push_back(eid, entries.back().second, std::get<ValueSlice::Ptr>(*entries.back().second)->size());
      continue;
    }
    if (!s.isMany() && before == nullptr && own.size() == 1) {
      const Assertion& a = own.front();
      entries.emplace_back(eid, sameAsPrevious ? previousEntry : SingleEntry(s, a));
      previous = own;
      previousEntry = entries.back().second;
      secondary.add(a);
      if (fresh) {
        fresh->push_back(eid, entries.back().second, 1);
      } else {
        onDatom(Datom{eid, attribute, *a.value, a.tx, true});
      }
      continue;
    }
    std::optional<AevtEntry> entry;
    const Assertion* last = nullptr;
    for (const Assertion& a : own) {
      std::optional<Versioned> displaced;
      auto asserted = AEVT::withAssertion(editor, s, entry ? &*entry : before, *a.value, a.tx, displaced);
      if (!asserted) continue;
      entry = std::move(asserted);
      last = &a;
      if (s.isMany()) secondary.add(a);
      if (displaced) onDatom(Datom{eid, attribute, *displaced->x, displaced->tx, false});
      onDatom(Datom{eid, attribute, *a.value, a.tx, true});
    }
    if (!entry) continue;
    // A single value: what the entity held before goes, whatever it held in between never stays.
    if (!s.isMany()) {
      if (before && !(SingleValue(*before) == *last->value)) secondary.remove(eid, SingleValue(*before));
      secondary.add(*last);
    }
    entries.emplace_back(eid, std::make_shared<const AevtEntry>(std::move(*entry)));
  }
  if (entries.empty()) return *this;
  AVET avet = p.avet;
  if (InValueIndex(s)) {
    for (const auto& [eid, value] : secondary.removals) avet = avet.remove(editor, eid, attribute, value);
    std::vector<AVET::Addition> additions;
    additions.reserve(secondary.additions.size());
    for (const Assertion& a : secondary.additions) additions.push_back({a.eid, a.value, a.tx});
    avet = avet.addAll(editor, attribute, additions);
  }
  VAET vaet = p.vaet;
  if (s.isRef()) {
    for (const auto& [eid, value] : secondary.removals) vaet = vaet.remove(editor, eid, attribute, value.Int());
    std::vector<VAET::Reference> references;
    references.reserve(secondary.additions.size());
    for (const Assertion& a : secondary.additions) references.push_back({a.value->Int(), a.eid, a.tx});
    vaet = vaet.addAll(editor, attribute, std::move(references));
  }
  const Partition unchanged = p;  // the slot may be overwritten in place
  Index next = WithPartition(editor, n, unchanged, Partition{p.aevt.withEntities(editor, attribute, entries),
                                                             std::move(avet), std::move(vaet)});
  if (fresh) (*onStored)(std::move(fresh));
  return next;
}

}  // namespace tendrildb::impl
