#pragma once
// HeldUids: the uid texts that a database's entities hold, with those entities, read once. A restore
// usually starts from none, so this is one column read instead of a look-up per uid of a snapshot.

#include "kernel/durable/durable.h"
#include "kernel/durable/uid_table.h"
#include "kernel/tendrildb/index_query.h"
#include "kernel/tendrildb/q.h"

#include <optional>
#include <string_view>

namespace quill::kernel {

class HeldUids {
 public:
  HeldUids() = default;
  explicit HeldUids(const tendrildb::Q& q)
      : datoms_(q.query(tendrildb::query::Column{Durable().Id.attr(), tendrildb::AllParts()})), table_(datoms_.size()) {
    for (const tendrildb::Datom& d : datoms_) {
      if (const auto* text = d.value.Get<std::string>()) table_.insert(*text, static_cast<uint32_t>(d.eid));
    }
  }
  HeldUids(const HeldUids&) = delete;  // the table views the datoms' texts
  HeldUids& operator=(const HeldUids&) = delete;

  // The entity holding `uid`, or none.
  std::optional<EID> find(std::string_view uid) const {
    if (auto eid = table_.find(uid)) return static_cast<EID>(*eid);
    return std::nullopt;
  }

 private:
  tendrildb::DatomList datoms_;
  UidTable table_;
};

}  // namespace quill::kernel
