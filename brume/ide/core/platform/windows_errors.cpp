/*
 * Builds an IoError from a numeric error code along two independent paths: a fixed table picks the
 * kind, and the system's message table supplies the text. A code the kind table does not list
 * still keeps its message and number.
 */
#include "brume/ide/core/platform/windows_errors.h"

#include <string>

namespace brume::core::windows_backend {
namespace {

// Winsock codes and system codes do not overlap, so one switch serves both.
IoKind kind_of(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND: case ERROR_PATH_NOT_FOUND: return IoKind::NotFound;
    case ERROR_ACCESS_DENIED: return IoKind::PermissionDenied;
    case ERROR_ALREADY_EXISTS: case ERROR_FILE_EXISTS: return IoKind::AlreadyExists;
    case ERROR_BROKEN_PIPE: return IoKind::BrokenPipe;
    case ERROR_INVALID_PARAMETER: case ERROR_INVALID_NAME: return IoKind::InvalidInput;
    case ERROR_DIRECTORY: return IoKind::NotADirectory;
    case ERROR_NOT_ENOUGH_MEMORY: case ERROR_OUTOFMEMORY: return IoKind::OutOfMemory;
    case WSAEACCES: return IoKind::PermissionDenied;
    case WSAECONNREFUSED: return IoKind::ConnectionRefused;
    case WSAEWOULDBLOCK: return IoKind::WouldBlock;
    case WSAEINVAL: return IoKind::InvalidInput;
    case WSAETIMEDOUT: case ERROR_TIMEOUT: return IoKind::TimedOut;
    case WSAEINTR: return IoKind::Interrupted;
    default: return IoKind::Other;
  }
}

}  // namespace

IoError io_error_from_system(DWORD code) {
  wchar_t* buffer = nullptr;
  // The system allocates the buffer and stores its address through the cast pointer, hence the
  // LocalFree below. Inserts such as %1 stay as text because no arguments are passed.
  DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string message;
  if (length > 0 && buffer) {
    // System messages usually end in a line break, which would split the text from the number
    // appended below.
    while (length > 0 && (buffer[length - 1] == L'\r' || buffer[length - 1] == L'\n' || buffer[length - 1] == L' '))
      --length;
    int size = WideCharToMultiByte(CP_UTF8, 0, buffer, int(length), nullptr, 0, nullptr, nullptr);
    message.resize(size_t(size));
    WideCharToMultiByte(CP_UTF8, 0, buffer, int(length), message.data(), size, nullptr, nullptr);
  }
  if (buffer) LocalFree(buffer);
  // Reached when the system has no message for the code or trimming left nothing.
  if (message.empty()) message = "unknown error";
  return IoError{kind_of(code), message + " (os error " + std::to_string(code) + ")"};
}

}  // namespace brume::core::windows_backend
