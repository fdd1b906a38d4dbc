#include "ombrix/service/socket_setup.h"

#include "ombrix/logging/text_forms.h"

#include <system_error>

namespace ombrix::service {

protocol::UnaryResult<protocol::EnableVirtualSocketsResponse> SocketSetupHandlers::enable_virtual_sockets(
    transport::Request<protocol::Empty>) {
  using Result = transport::StatusOr<transport::Response<protocol::EnableVirtualSocketsResponse>>;
  const auto* manager = std::get_if<transport::ConnectionManager>(&channel_);
  if (!manager)
    co_return Result(transport::Status(transport::StatusCode::kUnimplemented,
                                       "Virtual sockets are not supported in legacy mode"));
  protocol::EnableVirtualSocketsResponse response;
  try {
    auto pair = manager->InitializeVirtualSockets();
    response.grpc_server_port = pair.grpc;
    response.binary_server_port = pair.binary;
  } catch (const std::system_error& error) {
    response.grpc_server_port = 0;
    response.error = error.what();
  }
  co_return Result(transport::Response<protocol::EnableVirtualSocketsResponse>{{}, std::move(response), {}});
}

protocol::UnaryResult<protocol::EnableUnixSocketsResponse> SocketSetupHandlers::enable_unix_sockets(
    transport::Request<protocol::Empty>) {
  using Result = transport::StatusOr<transport::Response<protocol::EnableUnixSocketsResponse>>;
  protocol::EnableUnixSocketsResponse response;
  const auto* manager = std::get_if<transport::ConnectionManager>(&channel_);
  if (!manager) {
    response.error = "unix sockets are not supported in legacy mode";
  } else {
    try {
      auto pair = manager->InitializeUnixSockets();
      response.grpc_socket_path = logging::LossyUtf8(pair.grpc);
      response.binary_socket_path = logging::LossyUtf8(pair.binary);
    } catch (const std::system_error& error) {
      response.error = error.what();
    }
  }
  co_return Result(transport::Response<protocol::EnableUnixSocketsResponse>{{}, std::move(response), {}});
}

}  // namespace ombrix::service
