#pragma once
// Index: every datom of one database value, in five partitions chosen by the top four bits of the
// entity id. Each partition holds AEVT (every datom), AVET (indexed and unique value attributes) and
// VAET (reference attributes).
//
// An Index is a persistent value. add and remove return the index holding the change; containers
// owned by the given editor are edited in place, all others are copied, so indexes published under
// earlier editors never change.

#include "tendrildb/impl/aevt.h"
#include "tendrildb/impl/avet.h"
#include "tendrildb/impl/vaet.h"
#include "tendrildb/index_query.h"

#include <array>
#include <functional>
#include <string>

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

using DatomSink = std::function<void(const Datom&)>;

class Index {
 public:
  using Partitions = ArrayWithEditor<Partition, kPartitionCount>;

  static Index withPartitions(std::array<Partition, kPartitionCount> partitions);
  // Five empty partitions.
  static Index Empty();

  // Asserts (eid, attribute, value) at tx; reports the retraction of a displaced value, then the
  // assertion. A fact already stored changes nothing and reports nothing.
  Index add(const Editor& editor, EID eid, Attribute attribute, const Value& value, TX tx, const DatomSink& onDatom) const;
  // Retracts the fact when it is stored, reporting the retraction with its stored tx.
  Index remove(const Editor& editor, EID eid, Attribute attribute, const Value& value, const DatomSink& onDatom) const;

  QueryResult queryIndex(const IndexQuery& query) const;
  bool entityExists(EID eid) const;

  const Partition& partition(int32_t number) const;
  const Partitions& partitions() const { return *partitions_; }

  // Identity of the partition holder.
  bool operator==(const Index& other) const { return partitions_ == other.partitions_; }
  int32_t hashCode() const;
  std::string toString() const;

 private:
  explicit Index(std::shared_ptr<Partitions> partitions) : partitions_(std::move(partitions)) {}
  Index WithPartition(const Editor& editor, int32_t number, const Partition& before, Partition after) const;

  std::shared_ptr<Partitions> partitions_;
};

struct IndexFuncs {
  // The one entity of a partition that holds `value` for a unique attribute.
  static std::optional<VersionedEID> lookupUnique(Attribute attribute, const Value& value, const VAET& vaet,
                                                  const AVET& avet);
};

}  // namespace tendrildb::impl
