#pragma once
// One small failure hierarchy for the daemon and the agent: every failure has an optional message and
// an optional cause, so chains of causes can be searched for a failure of a given kind.

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace quill::util {

class Error : public std::exception {
 public:
  Error() = default;
  explicit Error(std::string message, std::exception_ptr cause = nullptr)
      : message_(std::move(message)), cause_(std::move(cause)) {}
  explicit Error(const char* message, std::exception_ptr cause = nullptr)
      : message_(std::string(message)), cause_(std::move(cause)) {}
  // A failure with no message of its own, only a cause.
  explicit Error(std::nullopt_t, std::exception_ptr cause) : cause_(std::move(cause)) {}

  // The message, or an empty text for a failure that carries none.
  const char* what() const noexcept override { return message_ ? message_->c_str() : ""; }
  const std::optional<std::string>& message() const noexcept { return message_; }
  const std::exception_ptr& cause() const noexcept { return cause_; }

 private:
  std::optional<std::string> message_;
  std::exception_ptr cause_;
};

// Base may be a qualified name (quill::util::Error): the alias lets the constructors be inherited.
#define QUILL_DECLARE_ERROR(Name, Base)  \
  class Name : public Base {             \
    using QuillBase = Base;              \
                                         \
   public:                               \
    using QuillBase::QuillBase;          \
  }

QUILL_DECLARE_ERROR(IllegalArgumentException, Error);
QUILL_DECLARE_ERROR(IllegalStateException, Error);
QUILL_DECLARE_ERROR(IndexOutOfBoundsException, Error);
QUILL_DECLARE_ERROR(NoSuchElementException, Error);
QUILL_DECLARE_ERROR(UnsupportedOperationException, Error);
QUILL_DECLARE_ERROR(MissingValueException, Error);
QUILL_DECLARE_ERROR(TypeErrorException, Error);
QUILL_DECLARE_ERROR(NotImplementedError, Error);
// Input/output failures (sockets, streams, files).
QUILL_DECLARE_ERROR(IOException, Error);

// The cause of `failure`, when it is one of ours and has one.
inline std::exception_ptr CauseOf(const std::exception_ptr& failure) {
  if (!failure) return nullptr;
  try {
    std::rethrow_exception(failure);
  } catch (const Error& error) {
    return error.cause();
  } catch (...) {
    return nullptr;
  }
}

// The first failure of kind T along the chain that starts at `failure` itself, or nullptr.
// The pointer stays valid while `failure` (which owns the chain) is alive.
template <class T>
const T* FindCause(const std::exception_ptr& failure) {
  for (std::exception_ptr at = failure; at; at = CauseOf(at)) {
    try {
      std::rethrow_exception(at);
    } catch (const T& match) {
      return &match;
    } catch (...) {
    }
  }
  return nullptr;
}

// The message of any failure: our message, what() of a standard one, or "unknown failure".
inline std::string MessageOf(const std::exception_ptr& failure) {
  if (!failure) return {};
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace quill::util
