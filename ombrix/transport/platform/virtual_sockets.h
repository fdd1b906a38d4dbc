#pragma once
// Whether this build has a virtual-socket transport. A Windows build has none: setting it up fails at
// once there, before any listener is bound, with a fixed text of the kind unsupported.

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>

namespace ombrix::transport::platform {

#ifdef _WIN32
inline constexpr bool kVirtualSocketsRefused = true;
#else
inline constexpr bool kVirtualSocketsRefused = false;
#endif

inline constexpr std::string_view kVirtualSocketsRefusal = "Virtual sockets are not supported on this platform";

// The refusal's error: its text alone, with the code of an unsupported operation.
class VirtualSocketsRefusedError : public std::system_error {
 public:
  VirtualSocketsRefusedError()
      : std::system_error(std::make_error_code(std::errc::operation_not_supported)), text_(kVirtualSocketsRefusal) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

}  // namespace ombrix::transport::platform
