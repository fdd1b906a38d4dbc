// Cascading retraction across partitions and the check for missing required attributes.

#include "kernel/fastutil/array_list.h"
#include "kernel/tendrildb/db_util.h"
#include "kernel/tendrildb/mutable_db.h"

namespace tendrildb {

// Walks the cascade graph depth first and returns eid together with the entities reached over an
// edge that crosses partitions. Entities reached inside one partition are followed but not
// returned: if 1 leads to 2 in the same partition and 2 leads to 3 in another, the result holds 1
// and 3.
quill::fastutil::IntOpenHashSet DBUtilFuncs::entitiesToRetract(const MutableDb& db, EID eid) {
  quill::fastutil::IntOpenHashSet result(16, 0.75f);
  quill::fastutil::IntOpenHashSet visited(16, 0.75f);
  quill::fastutil::IntArrayList stack;
  result.add(eid);
  stack.add(eid);
  const impl::Index& index = db.index();
  while (!stack.isEmpty()) {
    const EID x = stack.removeAt(stack.size() - 1);
    // An entity can be pushed several times; expanding it once also ends cycles.
    if (!visited.add(x)) continue;
    const int32_t p = PartitionOf(x);
    const auto own = index.queryIndex(query::Entity{x});
    for (const Datom& d : std::get<DatomList>(own)) {
      if (!d.attr.schema().cascadeDelete()) continue;
      const EID y = d.value.Int();
      stack.add(y);
      if (PartitionOf(y) != p) result.add(y);
    }
    // The edges in the other direction: a referring entity follows x when its attribute cascades
    // that way or is required, since a required reference would be left without its target.
    const auto referring = index.queryIndex(query::RefsTo{x, AllParts()});
    for (const Datom& d : std::get<DatomList>(referring)) {
      const Schema s = d.attr.schema();
      if (!s.cascadeDeleteBy() && !s.required()) continue;
      stack.add(d.eid);
      if (PartitionOf(d.eid) != p) result.add(d.eid);
    }
  }
  return result;
}

std::vector<MissingRequiredAttribute> DBUtilFuncs::missingRequiredAttrs(const Q& q, EID eid, EID entityType) {
  std::vector<MissingRequiredAttribute> out;
  for (Attribute a : EntitiesImplFuncs::entityTypePossibleAttributes(q, entityType)) {
    if (!a.schema().required()) continue;
    if (!q.query(query::GetOne{eid, a, false})) out.push_back(MissingRequiredAttribute{eid, a});
  }
  return out;
}

std::string DBUtilFuncs::message(const DbContext& c, const MissingRequiredAttribute& missingRequiredAttribute) {
  const QPtr q = c.impl();
  return "attribute " + attributeIdent(*q, missingRequiredAttribute.attr).value_or("null") + " is required for entity " +
         displayEntity(*q, missingRequiredAttribute.eid) + " but was not initialized";
}

}  // namespace tendrildb
