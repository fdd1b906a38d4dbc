// The answers of the index queries, read straight from the tries of the partitions.

#include "kernel/base/errors.h"
#include "kernel/tendrildb/builtin.h"
#include "kernel/tendrildb/errors.h"
#include "kernel/tendrildb/impl/index.h"

namespace tendrildb::impl {

namespace {

// Appends the datoms of (eid, attribute) held in a partition's AEVT.
void AppendValues(const AEVT& aevt, EID eid, Attribute attribute, DatomList& out) {
  const EntityTrie* entities = aevt.entities(attribute);
  // No entity of this partition holds the attribute, so there is no trie to search; `out` keeps
  // what earlier calls appended.
  if (entities == nullptr) return;
  const AevtEntry* entry = RadixTrieFuncs::get(*entities, eid);
  if (entry == nullptr) return;
  ForEachValue(*entry, [&](const Value& v, TX tx) { out.emplace_back(eid, attribute, v, tx, true); });
}

// Datoms come out partition by partition in the order `q.partitions` gives, and a partition
// without the attribute adds none.
DatomList Column(const Index& index, const query::Column& q) {
  DatomList out;
  for (int32_t n : q.partitions) {
    const EntityTrie* entities = index.partition(n).aevt.entities(q.attribute);
    if (entities == nullptr) continue;
    ForEach(*entities, [&](int32_t eid, const AevtEntry& entry) {
      ForEachValue(entry, [&](const Value& v, TX tx) { out.emplace_back(eid, q.attribute, v, tx, true); });
    });
  }
  return out;
}

// Goes from the entity to its type, from the type to the attributes it lists, and from each of
// those to the entity's values. A stored value whose attribute the type does not list is therefore
// left out of the answer.
DatomList EntityDatoms(const Index& index, const query::Entity& q) {
  DatomList out;
  const AEVT& aevt = index.partition(PartitionOf(q.eid)).aevt;
  const auto type = aevt.getOne(q.eid, builtin::EntityTypeAttr());
  if (!type) return out;  // an entity without a type shows no datoms
  const EID t = type->x->Int();
  DatomList listed;
  // The type is an entity too and may live in another partition than `q.eid`, so its partition is
  // worked out from its own id.
  AppendValues(index.partition(PartitionOf(t)).aevt, t, builtin::PossibleAttributesAttr(), listed);
  // Each listed value is the id of an attribute; one the entity holds nothing of appends nothing.
  for (const auto& d : listed) AppendValues(aevt, q.eid, Attribute(d.value.Int()), out);
  return out;
}

DatomList GetMany(const Index& index, const query::GetMany& q) {
  DatomList out;
  AppendValues(index.partition(PartitionOf(q.eid)).aevt, q.eid, q.attribute, out);
  return out;
}

std::optional<Versioned> GetOne(const Index& index, const query::GetOne& q) {
  const AEVT& aevt = index.partition(PartitionOf(q.eid)).aevt;
  if (auto v = aevt.getOne(q.eid, q.attribute)) return v;
  // Existence is looked up only after the value was not found, so a hit never pays for it. Without
  // the flag, a missing entity and a missing value both answer none.
  if (q.throwIfNoEntity && !aevt.entityExists(q.eid)) {
    throw EntityDoesNotExistException("entity does not exist " + std::to_string(q.eid));
  }
  return std::nullopt;
}

void AppendReferrers(const TxTrie& referring, Attribute attribute, const Value& value, DatomList& out) {
  ForEach(referring, [&](int32_t eid, TX tx) { out.emplace_back(eid, attribute, value, tx, true); });
}

DatomList LookupMany(const Index& index, const query::LookupMany& q) {
  DatomList out;
  const Schema s = q.attribute.schema();
  for (int32_t n : q.partitions) {
    const Partition& p = index.partition(n);
    // Unique must be tested first: the branches below read the entry as a `TxTrie`, and `std::get`
    // throws when it holds a single `VersionedEID` instead. References come before indexed because
    // AVET keeps no reference attribute, even an indexed one.
    if (s.unique()) {
      // At most one holder per partition: a value held in two of the listed partitions gives two
      // datoms.
      if (auto r = IndexFuncs::lookupUnique(q.attribute, q.value, p.vaet, p.avet)) {
        out.emplace_back(r->eid, q.attribute, q.value, r->tx, true);
      }
    } else if (s.isRef()) {
      const VaetAttributeMap* m = p.vaet.referrers(q.value.Int());
      const VaetEntry* entry = m ? m->get(q.attribute.attr) : nullptr;
      if (entry) AppendReferrers(std::get<TxTrie>(*entry), q.attribute, q.value, out);
    } else if (s.indexed()) {
      const AvetValueMap* m = p.avet.values(q.attribute);
      const AvetEntry* entry = m ? m->get(q.value) : nullptr;
      if (entry) AppendReferrers(std::get<TxTrie>(*entry), q.attribute, q.value, out);
    } else {
      throw quill::util::IllegalStateException("Can't lookup! Attribute is not indexed, probably you want to add @Indexed");
    }
  }
  return out;
}

DatomList RefsTo(const Index& index, const query::RefsTo& q) {
  DatomList out;
  const Value target(q.eid);
  for (int32_t n : q.partitions) {
    const VaetAttributeMap* m = index.partition(n).vaet.referrers(q.eid);
    if (m == nullptr) continue;
    for (const auto& [attr, entry] : m->map()) {
      const Attribute attribute(attr);
      // The query names no attribute, so the entry itself tells its form: one holder with its tx,
      // or a trie of referring entities.
      if (const auto* one = std::get_if<VersionedEID>(&entry)) {
        out.emplace_back(one->eid, attribute, target, one->tx, true);
      } else {
        AppendReferrers(std::get<TxTrie>(entry), attribute, target, out);
      }
    }
  }
  return out;
}

// Answers with the tx of the stored fact, or none when it is not stored.
std::optional<TX> Contains(const Index& index, const query::Contains& q) {
  return index.partition(PartitionOf(q.eid)).aevt.contains(q.eid, q.attribute, q.value);
}

}  // namespace

QueryResult Index::queryIndex(const IndexQuery& query) const {
  // The lambda names its return type because `std::visit` needs the same one for every query kind,
  // while the helpers return different types.
  return std::visit(
      [this](const auto& q) -> QueryResult {
        using T = std::decay_t<decltype(q)>;
        if constexpr (std::is_same_v<T, query::Column>) {
          return Column(*this, q);
        } else if constexpr (std::is_same_v<T, query::Entity>) {
          return EntityDatoms(*this, q);
        } else if constexpr (std::is_same_v<T, query::GetMany>) {
          return GetMany(*this, q);
        } else if constexpr (std::is_same_v<T, query::GetOne>) {
          return GetOne(*this, q);
        } else if constexpr (std::is_same_v<T, query::LookupMany>) {
          return LookupMany(*this, q);
        } else if constexpr (std::is_same_v<T, query::LookupUnique>) {
          // Stops at the first listed partition with a holder, where LookupMany goes through them
          // all.
          return IndexFuncs::lookupUnique(*this, q.attribute, q.value, q.partitions);
        } else if constexpr (std::is_same_v<T, query::RefsTo>) {
          return RefsTo(*this, q);
        } else if constexpr (std::is_same_v<T, query::Contains>) {
          return Contains(*this, q);
        } else {
          // Checked only at run time: a query kind added without a branch above still compiles and
          // ends here.
          throw quill::util::TypeErrorException("the index answers no query of kind All");
        }
      },
      query);
}

}  // namespace tendrildb::impl
