#pragma once
// The two error values of brume-session: IoError below the command level, CommandError at it.

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace brume::session {

enum class IoKind {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Unsupported,
  UnexpectedEof,
  Other,
};

struct IoError {
  IoKind kind = IoKind::Other;
  std::string text;
};

// An IoError from an errno value, with the system's text.
IoError errno_error(int err);
// "<verb> <path>: <error>", keeping the kind.
IoError io_error_context(const std::string& verb, const std::string& path, const IoError& error);

struct CommandError {
  std::string message;
  std::string code;
  uint8_t error_class = 0;
};

inline CommandError command_error(std::string message, const char* code, uint8_t cls = 0) {
  return {std::move(message), code, cls};
}

// A value or an error; small on purpose (no std::expected in C++20).
template <class T, class E>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  T* operator->() { return &value(); }
  E& error() { return std::get<1>(v_); }
  const E& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, E> v_;
};

struct Done {};
// A text error, for results whose value is a text as well.
struct Failure {
  std::string text;
};
template <class T>
using IoResult = Result<T, IoError>;
using IoStatus = Result<Done, IoError>;
template <class T>
using CommandResult = Result<T, CommandError>;
using CommandStatus = Result<Done, CommandError>;

}  // namespace brume::session
