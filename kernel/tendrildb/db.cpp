/*
 * Builds the starting database values and raises the error for a missing entity. EMPTY runs one
 * change over Blank and keeps its dbAfter.
 */
#include "kernel/tendrildb/db.h"

#include "kernel/tendrildb/change.h"
#include "kernel/tendrildb/db_util.h"

namespace tendrildb {

std::shared_ptr<const DB> DB::Blank() {
  return std::make_shared<const DB>(impl::Index::Empty(), std::make_shared<QueryCache>());
}

std::shared_ptr<const DB> DB::EMPTY() {
  // Initialised once even when threads race; if the change throws, the next call tries again.
  static const std::shared_ptr<const DB> empty =
      ChangeFuncs::change(Blank(), 1, true, [](const ChangeScope& s) {
        s.registerMixin(Entity::mixin());
        s.register_(EntityType::Type());
        s.register_(EntityAttribute::Type());
      }).dbAfter;
  return empty;
}

void DB::assertEntityExists(EID eid, std::optional<Attribute> attribute,
                            std::optional<Attribute> referenceAttribute) const {
  // Passes this database along so the message can look up attribute idents in it.
  if (!index_.entityExists(eid)) throwEntityDoesNotExist(*this, eid, attribute, referenceAttribute);
}

}  // namespace tendrildb
