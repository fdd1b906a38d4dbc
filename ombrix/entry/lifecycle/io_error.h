#pragma once
// An I/O failure with the kind of its operating-system cause and a message that names the step and
// the object, as the agent's operations report them.

#include "kernel/base/errors.h"

#include <string>

namespace ombrix::lifecycle {

class IoError : public quill::util::Error {
 public:
  IoError(int error_number, std::string message) : Error(std::move(message)), error_number_(error_number) {}
  int error_number() const { return error_number_; }
  // The kind's name: "NotFound", "PermissionDenied", ... ("Other" for the rest).
  const char* kind() const;
  // "Custom { kind: NotFound, error: \"<message>\" }".
  std::string DebugForm() const;

 private:
  int error_number_;
};

// The kind's name of an errno value.
const char* IoErrorKindName(int error_number);

}  // namespace ombrix::lifecycle
