#include "ombrix/service/agent_control.h"

#include <cstdint>
#include <limits>

#include "ombrix/entry/lifecycle/agent_runtime.h"
#include "ombrix/logging/log.h"
#include "ombrix/logging/subscriber.h"

namespace ombrix::service {

namespace {

using Answer = transport::StatusOr<transport::Response<protocol::Nothing>>;

Answer Empty() { return Answer(transport::Response<protocol::Nothing>{{}, {}, {}}); }

}  // namespace

protocol::UnaryResult<protocol::Nothing> AgentControlHandlers::log_level(
    transport::Request<protocol::LogLevelRequest> request) {
  const auto& m = request.message;
  logging::LogLevelRequestValues values;
  values.global = m.global;
  values.env_var = m.env_var_log;
  values.exec = m.exec_log;
  values.ext_cli = m.ext_cli_log;
  values.file_watcher = m.file_watcher_log;
  values.fs = m.fs_log;
  values.fs_file_content = m.fs_file_content_log;
  values.grpc = m.grpc_log;
  values.conn_mgr = m.conn_mgr_log;
  values.tunnels = m.tunnels_log;
  logging::ApplyLogLevelRequest(*logging::LOG_SUBSCRIBER(), values);
  co_return Empty();
}

protocol::UnaryResult<protocol::Nothing> AgentControlHandlers::set_parent_process_to_watch(
    transport::Request<protocol::ParentProcessToWatch> request) {
  const std::int64_t pid = request.message.pid;
  // kill() reads a negative pid as a process group; such a value is no process to watch.
  if (pid > 0 && pid <= std::numeric_limits<std::int32_t>::max())
    lifecycle::ParentWatchSet(static_cast<std::uint32_t>(pid), shutdown_, clients_,
                              lifecycle::AgentRuntime::Current().workers());
  co_return Empty();
}

}  // namespace ombrix::service
