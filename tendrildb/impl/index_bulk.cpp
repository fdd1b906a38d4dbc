// Many assertions at once: sorted by partition, attribute and entity, each attribute's entity trie is
// merged in one pass instead of copying a path per fact.

#include "tendrildb/impl/index.h"
#include "tendrildb/impl/unique_holders.h"

#include <algorithm>
#include <tuple>

namespace tendrildb::impl {

namespace {

auto SortKey(const Assertion& a) { return std::tuple(PartitionOf(a.eid), a.attribute.attr, a.eid); }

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
                                   const DatomSink& onDatom) const {
  if (!CanAddAll(assertions)) return std::nullopt;
  std::stable_sort(assertions.begin(), assertions.end(),
                   [](const Assertion& a, const Assertion& b) { return SortKey(a) < SortKey(b); });
  Index next = *this;
  const std::span<const Assertion> all(assertions);
  for (size_t first = 0; first < all.size();) {
    size_t last = first + 1;
    while (last < all.size() && PartitionOf(all[last].eid) == PartitionOf(all[first].eid) &&
           all[last].attribute == all[first].attribute) {
      ++last;
    }
    next = next.AddAttributeOfPartition(editor, all.subspan(first, last - first), onDatom);
    first = last;
  }
  return next;
}

namespace {

// What a value or reference index has to change for one attribute of a partition: every removal goes
// before every addition, so a unique value handed from one entity to another ends with its new holder.
struct SecondaryChanges {
  std::vector<std::pair<EID, Value>> removals;
  std::vector<Assertion> additions;
};

// The first values of a many-valued attribute that an entity asserts, as one slice; a value asserted
// twice counts once.
AevtEntry FirstValues(EID eid, Attribute attribute, std::span<const Assertion> own, SecondaryChanges& secondary,
                      const DatomSink& onDatom) {
  std::vector<ValueSlice::Item> items;
  items.reserve(own.size());
  for (const Assertion& a : own) {
    const Value& value = *a.value;
    if (std::any_of(items.begin(), items.end(), [&](const ValueSlice::Item& i) { return i.first == value; })) continue;
    items.emplace_back(value, a.tx);
    secondary.additions.push_back(a);
    onDatom(Datom{eid, attribute, value, a.tx, true});
  }
  return AevtEntry(ValueSlice::of(std::move(items)));
}

Value SingleValue(const AevtEntry& entry) {
  if (const auto* v = std::get_if<Versioned>(&entry)) return *v->x;
  return Value(std::get<VersionedEID>(entry).eid);
}

}  // namespace

// The assertions of one attribute in one partition, sorted by entity.
Index Index::AddAttributeOfPartition(const Editor& editor, std::span<const Assertion> group,
                                     const DatomSink& onDatom) const {
  const int32_t n = PartitionOf(group.front().eid);
  const Partition& p = partition(n);
  const Attribute attribute = group.front().attribute;
  const Schema s = attribute.schema();
  const EntityTrie* stored = p.aevt.entities(attribute);
  std::vector<std::pair<EID, AevtEntry>> entries;
  SecondaryChanges secondary;
  for (size_t first = 0; first < group.size();) {
    const EID eid = group[first].eid;
    const AevtEntry* before = stored ? RadixTrieFuncs::get(*stored, eid) : nullptr;
    size_t end = first;
    while (end < group.size() && group[end].eid == eid) ++end;
    const std::span<const Assertion> own = group.subspan(first, end - first);
    first = end;
    if (s.isMany() && !s.isRef() && before == nullptr && own.size() <= ValueSlice::kMaxValues) {
      entries.emplace_back(eid, FirstValues(eid, attribute, own, secondary, onDatom));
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
      if (s.isMany()) secondary.additions.push_back(a);
      if (displaced) onDatom(Datom{eid, attribute, *displaced->x, displaced->tx, false});
      onDatom(Datom{eid, attribute, *a.value, a.tx, true});
    }
    if (!entry) continue;
    // A single value: what the entity held before goes, whatever it held in between never stays.
    if (!s.isMany()) {
      if (before && !(SingleValue(*before) == *last->value)) secondary.removals.emplace_back(eid, SingleValue(*before));
      secondary.additions.push_back(*last);
    }
    entries.emplace_back(eid, std::move(*entry));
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
  return WithPartition(editor, n, unchanged, Partition{p.aevt.withEntities(editor, attribute, std::move(entries)),
                                                       std::move(avet), std::move(vaet)});
}

}  // namespace tendrildb::impl
