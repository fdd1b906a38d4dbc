/*
 * Builds the JSON settings inside a function-local static, so callers share one const object whose
 * initialisation is thread-safe.
 */
#include "kernel/tendrildb/db_json.h"

namespace tendrildb {

const quill::util::serialization::JsonConfig& DBJsonFuncs::DbJson() {
  static const quill::util::serialization::JsonConfig config = [] {
    quill::util::serialization::JsonConfig c;
    c.encodeDefaults = true;
    c.ignoreUnknownKeys = true;
    c.allowStructuredMapKeys = true;
    return c;
  }();
  return config;
}

}  // namespace tendrildb
