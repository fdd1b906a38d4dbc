#pragma once
// The deployed agent's info call over gRPC C++, shared by the whole-deployment tests.

#include "ombrix.grpc.pb.h"

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>

namespace app::daemon::ombrix::testing {

inline ombrix_grpc::OmbrixInfoResponse callInfo(const std::shared_ptr<grpc::Channel>& channel, grpc::Status* status) {
  auto stub = ombrix_grpc::OmbrixGrpc::NewStub(channel);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  google::protobuf::Empty empty;
  ombrix_grpc::OmbrixInfoResponse response;
  *status = stub->OmbrixInfo(&context, empty, &response);
  return response;
}

}  // namespace app::daemon::ombrix::testing
