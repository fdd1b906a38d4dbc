#include "ombrix/service/agent_info.h"

#ifdef _WIN32
#include "ombrix/windows/win32/windows_headers.h"
#include "ombrix/windows/wide_text.h"
#else
#include <unistd.h>
#endif

#include <string>

#include "ombrix/logging/text_forms.h"

namespace ombrix::service {

namespace {

#ifdef _WIN32
// Windows has no user and group numbers: both are 0.
std::uint32_t OwnUid() { return 0; }
std::uint32_t OwnGid() { return 0; }
std::int64_t OwnPid() { return static_cast<std::int64_t>(GetCurrentProcessId()); }

// The executable module's file name, or the empty text when it cannot be read or is no valid Unicode.
std::string OwnExecutablePath() {
  std::wstring path(32768, L'\0');
  const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  if (length == 0 || length >= path.size()) return {};
  return windows::StrictUtf8Of(std::u16string(path.begin(), path.begin() + length)).value_or("");
}
#else
std::uint32_t OwnUid() { return ::getuid(); }
std::uint32_t OwnGid() { return ::getgid(); }
std::int64_t OwnPid() { return ::getpid(); }

// The executable's path (invalid UTF-8 replaced), or the empty text when it cannot be read.
std::string OwnExecutablePath() {
  std::string path(4096, '\0');
  ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
  path.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
  return logging::LossyUtf8(path);
}
#endif

}  // namespace

const char* ProtocolHash() { return OMBRIX_PROTOCOL_HASH; }

protocol::UnaryResult<protocol::OmbrixInfoResponse> AgentInfoHandlers::ombrix_info(transport::Request<protocol::Empty>) {
  protocol::OmbrixInfoResponse info;
  info.pid = protocol::Pid{OwnPid()};
  info.architecture = "x86_64";
  info.unix_uid = OwnUid();
  info.unix_gid = OwnGid();
  protocol::OmbrixBuildInfo build;
  build.version = version_;
  build.protocol_hash = ProtocolHash();
  info.build_info = std::move(build);
  protocol::Path binary;
  binary.path = OwnExecutablePath();
  info.path_to_binary = std::move(binary);
  co_return transport::Response<protocol::OmbrixInfoResponse>{{}, std::move(info), {}};
}

}  // namespace ombrix::service
