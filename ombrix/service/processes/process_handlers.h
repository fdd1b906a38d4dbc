#pragma once
// The methods through which clients reach the process service: starting processes and addressing
// them, ending any process by pid, process listing and information, the environment, the login
// shell and executable lookup.

#include <memory>

#include "ombrix/protocol/handlers.h"
#include "ombrix/protocol/ombrix_messages.h"
#include "ombrix/service/processes/process_service.h"

namespace ombrix::service::processes {

class ProcessHandlers {
 public:
  explicit ProcessHandlers(std::shared_ptr<ProcessService> service) : service_(std::move(service)) {}

  protocol::StreamResult<protocol::MessageFromProcess> start_process(protocol::RequestStream<protocol::MessageToProcess> request);
  protocol::StreamResult<protocol::ProcessOutput> attach_process_stdout(transport::Request<protocol::Pid> request);
  protocol::StreamResult<protocol::ProcessOutput> attach_process_stderr(transport::Request<protocol::Pid> request);
  protocol::UnaryResult<protocol::Nothing> send_unix_signal(transport::Request<protocol::UnixSignalRequest> request);
  protocol::UnaryResult<protocol::Nothing> interrupt_process(transport::Request<protocol::Pid> request);
  protocol::UnaryResult<protocol::Nothing> kill_process(transport::Request<protocol::Pid> request);
  protocol::UnaryResult<protocol::ResizePtyResponse> resize_pty(transport::Request<protocol::ResizePtyRequest> request);
  protocol::UnaryResult<protocol::KillProcessByPidResponse> kill_process_by_pid(
      transport::Request<protocol::KillProcessByPidRequest> request);
  protocol::UnaryResult<protocol::TerminateProcessByPidResponse> terminate_process_by_pid(
      transport::Request<protocol::TerminateProcessByPidRequest> request);
  protocol::UnaryResult<protocol::ProcessList> list_processes(transport::Request<protocol::Empty> request);
  protocol::UnaryResult<protocol::GetProcessInfoResponse> get_process_info(
      transport::Request<protocol::GetProcessInfoRequest> request);
  protocol::UnaryResult<protocol::GetProcessArgumentsResponse> get_process_arguments(
      transport::Request<protocol::GetProcessArgumentsRequest> request);
  protocol::UnaryResult<protocol::GetEnvVariablesResponse> get_env_variables(
      transport::Request<protocol::GetEnvVariablesRequest> request);
  protocol::UnaryResult<protocol::Path> get_user_login_shell(transport::Request<protocol::Empty> request);
  protocol::UnaryResult<protocol::Paths> find_exe_in_path(transport::Request<protocol::FindExeInPathRequest> request);

 private:
  protocol::StreamResult<protocol::ProcessOutput> Attach(std::int64_t pid, OutputKind kind);
  std::shared_ptr<ProcessService> service_;
};

}  // namespace ombrix::service::processes
