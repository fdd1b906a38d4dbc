#include "tendrildb/db.h"

#include "tendrildb/db_util.h"

namespace tendrildb {

std::shared_ptr<const DB> DB::Blank() {
  return std::make_shared<const DB>(impl::Index::Empty(), std::make_shared<QueryCache>());
}

void DB::assertEntityExists(EID eid, std::optional<Attribute> attribute,
                            std::optional<Attribute> referenceAttribute) const {
  if (!index_.entityExists(eid)) throwEntityDoesNotExist(*this, eid, attribute, referenceAttribute);
}

}  // namespace tendrildb
