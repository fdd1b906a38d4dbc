/*
 * Both functions visit the variant and pass the query it holds to the record helpers for text or
 * hash.
 */
#include "kernel/tendrildb/index_query.h"

namespace tendrildb {

std::string ToString(const IndexQuery& q) {
  return std::visit([](const auto& k) { return quill::records::ValueText(k); }, q);
}

int32_t QueryHash(const IndexQuery& q) {
  return std::visit([](const auto& k) { return quill::records::ValueHash(k); }, q);
}

}  // namespace tendrildb
