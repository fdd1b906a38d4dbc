#pragma once
// The JSON settings of database values: the default settings with defaults written, unknown keys
// ignored on reading and structured map keys allowed. Made once, on first use.

#include "kernel/util/serialization.h"

namespace tendrildb {

struct DBJsonFuncs {
  static const quill::util::serialization::JsonConfig& DbJson();
};

}  // namespace tendrildb
