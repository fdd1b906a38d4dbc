/*
 * Keeps the AEVT, AVET and VAET tries of each partition in step. The top bits of an entity id
 * choose the partition; AEVT is then changed first, because it alone tells whether anything
 * changes and which value gives way. AVET or VAET follows according to the schema, the finished
 * partition goes into its slot, and only then are the datoms sent to the sink. Lookups by unique
 * value go to VAET for refs and to AVET for other values.
 */
#include "kernel/tendrildb/impl/index.h"

#include "kernel/base/errors.h"
#include "kernel/tendrildb/builtin.h"
#include "kernel/tendrildb/errors.h"

#include <cstdint>

namespace tendrildb::impl {

namespace {

// PartitionOf can yield 0 to 15, so an id whose top bits say 5 or more is stopped here before it
// can index the array.
int32_t CheckedPartition(int32_t number) {
  if (number < 0 || number >= kPartitionCount) {
    throw quill::util::IndexOutOfBoundsException("Index " + std::to_string(number) +
                                                 " out of bounds for length " + std::to_string(kPartitionCount));
  }
  return number;
}

int32_t IdentityHash(const void* p) {
  const auto bits = reinterpret_cast<uintptr_t>(p);
  return static_cast<int32_t>(static_cast<uint32_t>(bits ^ (bits >> 32)));
}

}  // namespace

// Refs are left out even when indexed or unique, since VAET already finds entities by the ref they
// hold.
bool InValueIndex(Schema s) { return !s.isRef() && (s.indexed() || s.unique()); }

Partition Partition::empty() {
  const Editor aevt_editor;
  const Editor avet_editor;
  return Partition{AEVT::empty(aevt_editor), AVET::empty(avet_editor), VAET::empty()};
}

// Hashes the addresses of the trie roots, not the datoms: two partitions built separately with the
// same content normally differ.
int32_t Partition::hashCode() const {
  uint32_t h = static_cast<uint32_t>(IdentityHash(aevt.trie().get()));
  h = 31 * h + static_cast<uint32_t>(IdentityHash(avet.trie().get()));
  h = 31 * h + static_cast<uint32_t>(IdentityHash(vaet.trie().get()));
  return static_cast<int32_t>(h);
}

std::string Partition::toString() const {
  return "Partition(aevt=" + aevt.toString() + ", avet=" + avet.toString() + ", vaet=" + vaet.toString() + ")";
}

Index Index::withPartitions(std::array<Partition, kPartitionCount> partitions) {
  const Editor editor;
  return Index(std::make_shared<Partitions>(editor, std::move(partitions)));
}

Index Index::Empty() {
  return withPartitions({Partition::empty(), Partition::empty(), Partition::empty(), Partition::empty(),
                         Partition::empty()});
}

const Partition& Index::partition(int32_t number) const {
  return partitions_->array()[static_cast<size_t>(CheckedPartition(number))];
}

Index Index::WithPartition(const Editor& editor, int32_t number, const Partition& before, Partition after) const {
  // An unchanged partition gives back this same index, so nothing is stored. The number is not
  // checked here; callers have already passed it to partition().
  if (after == before) return *this;
  return Index(Partitions::set(partitions_, editor, static_cast<size_t>(number), std::move(after)));
}

// The order matters: the unique check, then AEVT, then the value and ref tries, then the slot,
// then the sink. A throw in the unique check leaves everything as it was.
Index Index::add(const Editor& editor, EID eid, Attribute attribute, const Value& value, TX tx,
                 const DatomSink& onDatom) const {
  const int32_t n = PartitionOf(eid);
  const Partition& p = partition(n);
  const Schema s = attribute.schema();
  // A unique value names one entity: another entity's entry is never overwritten.
  if (s.unique()) {
    // The lookup covers only the partition of eid, so the same value held in another partition is
    // not seen here.
    const auto holder = IndexFuncs::lookupUnique(attribute, value, p.vaet, p.avet);
    // The same entity asserting its own value again passes this check, and AEVT then reports that
    // nothing was added.
    if (holder && holder->eid != eid) {
      // The attribute's ident is read only to name it in the message; when none is stored, the
      // text says "null".
      const auto ident = partition(SchemaPart).aevt.getOne(attribute.eid(), builtin::AttributeIdentAttr());
      const std::string* text = ident && ident->x ? ident->x->Get<std::string>() : nullptr;
      throw TxValidationException("Cannot insert duplicate value " + value.Text() + " for attribute " +
                                  (text ? *text : std::string("null")) + " which is marked as unique");
    }
  }
  auto r = p.aevt.add(editor, eid, attribute, value, tx);
  if (!r.added) return *this;
  AVET avet = p.avet;
  if (InValueIndex(s)) {
    // The displaced value has to leave the value index, or a lookup would still find the entity
    // under it: after "a" becomes "b", "a" must lead nowhere.
    if (r.removedValue) avet = avet.remove(editor, eid, attribute, *r.removedValue->x);
    avet = avet.add(editor, eid, attribute, value, tx);
  }
  VAET vaet = p.vaet;
  if (s.isRef()) {
    // Ref attributes need the same step: when a ref moves from entity 7 to entity 9, the back
    // reference under 7 goes before the one under 9 is added.
    if (r.removedValue) vaet = vaet.remove(editor, eid, attribute, r.removedValue->x->Int());
    vaet = vaet.add(editor, eid, attribute, value.Int(), tx);
  }
  // The slot is overwritten (in place, under this editor) only after the comparison with it.
  Index next = WithPartition(editor, n, p, Partition{std::move(r.aevt), std::move(avet), std::move(vaet)});
  // Reported once every trie holds the change, so a failing sink leaves no half-written partition.
  if (r.removedValue) onDatom(Datom{eid, attribute, *r.removedValue->x, r.removedValue->tx, false});
  // The retraction goes out before the assertion, with the tx of the old datom. Replacing 5 (tx
  // 10) by 7 at tx 12 reports 5, tx 10, false and then 7, tx 12, true.
  onDatom(Datom{eid, attribute, value, tx, true});
  return next;
}

Index Index::remove(const Editor& editor, EID eid, Attribute attribute, const Value& value,
                    const DatomSink& onDatom) const {
  const int32_t n = PartitionOf(eid);
  const Partition& p = partition(n);
  const Schema s = attribute.schema();
  // AEVT decides first; if it removes nothing, the other tries are left alone and the sink is not
  // called.
  auto r = p.aevt.remove(editor, eid, attribute, value);
  if (!r.removed) return *this;
  // A single-valued attribute loses what it held; that value is the one retracted everywhere.
  const Value& removed = r.removedValue ? *r.removedValue : value;
  AVET avet = InValueIndex(s) ? p.avet.remove(editor, eid, attribute, removed) : p.avet;
  VAET vaet = s.isRef() ? p.vaet.remove(editor, eid, attribute, removed.Int()) : p.vaet;
  Index next = WithPartition(editor, n, p, Partition{std::move(r.aevt), std::move(avet), std::move(vaet)});
  // The datom carries the tx under which the value was asserted, not that of the removal. The
  // removed value comes from r or from the argument, so it doesn't depend on the slot written
  // above.
  onDatom(Datom{eid, attribute, removed, *r.removed, false});
  return next;
}

bool Index::entityExists(EID eid) const { return partition(PartitionOf(eid)).aevt.entityExists(eid); }

bool Index::entitiesExist(std::span<const EID> eids) const {
  // Neighbouring ids of one partition are checked as one run. Partitions 1, 1, 2, 1 give three
  // runs, so the order affects only the number of calls, not the answer. An empty list gives true.
  for (size_t first = 0; first < eids.size();) {
    const int32_t n = PartitionOf(eids[first]);
    size_t end = first + 1;
    while (end < eids.size() && PartitionOf(eids[end]) == n) ++end;
    if (!partition(n).aevt.entitiesExist(eids.subspan(first, end - first))) return false;
    first = end;
  }
  return true;
}

int32_t Index::hashCode() const { return IdentityHash(partitions_.get()); }

std::string Index::toString() const {
  std::string out = "Index(partitions=[";
  bool first = true;
  for (const auto& p : partitions_->array()) {
    if (!first) out += ", ";
    first = false;
    out += p.toString();
  }
  return out + "])";
}

std::optional<VersionedEID> IndexFuncs::lookupUnique(Attribute attribute, const Value& value, const VAET& vaet,
                                                     const AVET& avet) {
  // The schema must be tested first: for an attribute that is merely indexed, AVET holds entity
  // tries where lookupUnique expects a single entity.
  if (!attribute.schema().unique()) throw quill::util::IllegalArgumentException("Failed requirement.");
  if (attribute.schema().isRef()) return vaet.lookupUnique(value.Int(), attribute);
  return avet.lookupUnique(attribute, value);
}

std::optional<VersionedEID> IndexFuncs::lookupUnique(const Index& index, Attribute attribute, const Value& value,
                                                     std::span<const int32_t> partitions) {
  // The first partition in list order that holds the value wins and later ones are not searched.
  // An empty list finds nothing, and a number outside 0 to 4 throws when it is reached.
  for (int32_t n : partitions) {
    const Partition& p = index.partition(n);
    if (auto r = lookupUnique(attribute, value, p.vaet, p.avet)) return r;
  }
  return std::nullopt;
}

}  // namespace tendrildb::impl
