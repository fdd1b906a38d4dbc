#pragma once
// Index: every datom of one database value, in five partitions chosen by the top four bits of the
// entity id. Each partition holds AEVT (every datom), AVET (indexed and unique value attributes) and
// VAET (reference attributes).
//
// An Index is a persistent value. add and remove return the index holding the change; containers
// owned by the given editor are edited in place, all others are copied, so indexes published under
// earlier editors never change.

#include "kernel/tendrildb/impl/aevt.h"
#include "kernel/tendrildb/impl/avet.h"
#include "kernel/tendrildb/impl/vaet.h"
#include "kernel/tendrildb/index_query.h"

#include <array>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace tendrildb {
class StoredDatoms;
}

namespace tendrildb::impl {

struct Partition {
  AEVT aevt;
  AVET avet;
  VAET vaet;

  // Fresh empty tries, each under an editor of its own.
  static Partition empty();
  // Identity of the three tries.
  bool operator==(const Partition& other) const = default;
  int32_t hashCode() const;
  std::string toString() const;
};

// Takes each reported datom by value, so a sink may keep it without a copy.
using DatomSink = std::function<void(Datom)>;
// Takes datoms reported as the index's own entries of them.
using StoredDatomsSink = std::function<void(std::shared_ptr<const StoredDatoms>)>;

// One fact of a bulk assertion; the value lives as long as the call.
struct Assertion {
  EID eid;
  Attribute attribute;
  const Value* value;
  TX tx;
};

class Index {
 public:
  using Partitions = ArrayWithEditor<Partition, kPartitionCount>;

  static Index withPartitions(std::array<Partition, kPartitionCount> partitions);
  // Five empty partitions.
  static Index Empty();

  // Asserts (eid, attribute, value) at tx; reports the retraction of a displaced value, then the
  // assertion. A fact already stored changes nothing and reports nothing.
  Index add(const Editor& editor, EID eid, Attribute attribute, const Value& value, TX tx, const DatomSink& onDatom) const;
  // As add of each assertion in turn, with the same datoms reported (in the given order for each entity
  // and attribute), but each attribute's entity trie is merged in one pass. None, with nothing changed,
  // when some assertion would fail: adding them one by one then raises the failure.
  // With onStored, the datoms of a group (one attribute in one partition) whose entities held nothing of
  // the attribute, each given one value or a few distinct ones of a many-valued non-reference attribute,
  // all under one tx, go there as the entries the index keeps, instead of one by one to onDatom; the
  // reports of all groups keep their order.
  std::optional<Index> addAll(const Editor& editor, std::vector<Assertion> assertions, const DatomSink& onDatom,
                              const StoredDatomsSink* onStored = nullptr) const;
  // Retracts the fact when it is stored, reporting the retraction with its stored tx.
  Index remove(const Editor& editor, EID eid, Attribute attribute, const Value& value, const DatomSink& onDatom) const;

  QueryResult queryIndex(const IndexQuery& query) const;
  bool entityExists(EID eid) const;
  // Whether every entity of `eids` exists; fastest in ascending order, read without sign.
  bool entitiesExist(std::span<const EID> eids) const;

  const Partition& partition(int32_t number) const;
  const Partitions& partitions() const { return *partitions_; }

  // Identity of the partition holder.
  bool operator==(const Index& other) const { return partitions_ == other.partitions_; }
  int32_t hashCode() const;
  std::string toString() const;

 private:
  explicit Index(std::shared_ptr<Partitions> partitions) : partitions_(std::move(partitions)) {}
  bool CanAddAll(const std::vector<Assertion>& assertions) const;
  Index AddAttributeOfPartition(const Editor& editor, std::span<const Assertion> group, const DatomSink& onDatom,
                                const StoredDatomsSink* onStored) const;
  Index WithPartition(const Editor& editor, int32_t number, const Partition& before, Partition after) const;

  std::shared_ptr<Partitions> partitions_;
};

// Whether the attribute's datoms are kept in AVET: indexed or unique, and not references.
bool InValueIndex(Schema s);

struct IndexFuncs {
  // The one entity of a partition that holds `value` for a unique attribute.
  static std::optional<VersionedEID> lookupUnique(Attribute attribute, const Value& value, const VAET& vaet,
                                                  const AVET& avet);
  // The holder of `value` in the first of the partitions where one holds it.
  static std::optional<VersionedEID> lookupUnique(const Index& index, Attribute attribute, const Value& value,
                                                  std::span<const int32_t> partitions);
};

}  // namespace tendrildb::impl
