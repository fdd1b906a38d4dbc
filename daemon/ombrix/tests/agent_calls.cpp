#include "daemon/ombrix/tests/agent_calls.h"

#include "ombrix.grpc.pb.h"

#include <chrono>

namespace app::daemon::ombrix::testing {

std::int64_t callInfoPid(const std::shared_ptr<grpc::Channel>& channel, grpc::Status* status) {
  auto stub = ombrix_grpc::OmbrixGrpc::NewStub(channel);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  google::protobuf::Empty empty;
  ombrix_grpc::OmbrixInfoResponse response;
  *status = stub->OmbrixInfo(&context, empty, &response);
  return response.pid().pid();
}

}  // namespace app::daemon::ombrix::testing
