#include "ombrix/service/agent_info.h"

#include <unistd.h>

#include <string>

#include "ombrix/logging/text_forms.h"

namespace ombrix::service {

const char* ProtocolHash() { return OMBRIX_PROTOCOL_HASH; }

protocol::UnaryResult<protocol::OmbrixInfoResponse> AgentInfoHandlers::ombrix_info(transport::Request<protocol::Empty>) {
  protocol::OmbrixInfoResponse info;
  info.pid = protocol::Pid{::getpid()};
  info.architecture = "x86_64";
  info.unix_uid = ::getuid();
  info.unix_gid = ::getgid();
  protocol::OmbrixBuildInfo build;
  build.version = version_;
  build.protocol_hash = ProtocolHash();
  info.build_info = std::move(build);
  // The executable's path (invalid UTF-8 replaced), or the empty text when it cannot be read.
  std::string path(4096, '\0');
  ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
  path.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
  protocol::Path binary;
  binary.path = logging::LossyUtf8(path);
  info.path_to_binary = std::move(binary);
  co_return transport::Response<protocol::OmbrixInfoResponse>{{}, std::move(info), {}};
}

}  // namespace ombrix::service
