#pragma once
// I/O failures with a kind that survives every wrapping: "<verb> <path>: <error>".

#include <string>
#include <string_view>

namespace brume::core {

enum class IoKind {
  NotFound, PermissionDenied, ConnectionRefused, AlreadyExists, WouldBlock, BrokenPipe, InvalidInput,
  InvalidData, TimedOut, WriteZero, Deadlock, Interrupted, UnexpectedEof, OutOfMemory, NotADirectory,
  IsADirectory, Other
};

struct IoError {
  IoKind kind = IoKind::Other;
  std::string text;
};

// The system's message for `code`, then " (os error <code>)".
IoError io_error_from_errno(int code);
IoError io_error_from_string(IoKind kind, std::string text);
IoError io_error_context(const IoError& error, std::string_view verb, std::string_view path);

}  // namespace brume::core
