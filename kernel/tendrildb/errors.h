#pragma once
// The database's own failures.

#include "kernel/base/errors.h"

namespace tendrildb {

using quill::util::Error;

// A write that breaks a schema rule (a required attribute, a unique value).
QUILL_DECLARE_ERROR(TxValidationException, Error);
// A read or write of an entity that does not exist.
QUILL_DECLARE_ERROR(EntityDoesNotExistException, Error);

// Reading with no database context bound to the thread.
class OutOfDbContext : public quill::util::Error {
 public:
  OutOfDbContext();
  static const char* const kMessage;
};

// Writing with no mutable database context.
class OutOfMutableDbContext : public quill::util::Error {
 public:
  OutOfMutableDbContext();
  static const char* const kMessage;
};

}  // namespace tendrildb
