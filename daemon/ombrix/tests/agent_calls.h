#pragma once
// The deployed agent's info call over gRPC C++, shared by the whole-deployment tests. The call is
// compiled in agent_calls.cpp, so that the tests' units do not compile the generated gRPC classes.

#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <memory>

namespace app::daemon::ombrix::testing {

// The process id the agent's OmbrixInfo answer gives; `status` says whether the call succeeded.
std::int64_t callInfoPid(const std::shared_ptr<grpc::Channel>& channel, grpc::Status* status);

}  // namespace app::daemon::ombrix::testing
