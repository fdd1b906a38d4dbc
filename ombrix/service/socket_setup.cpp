#include "ombrix/service/socket_setup.h"

#include <system_error>

namespace ombrix::service {

namespace {

// Paths are shown with every invalid UTF-8 sequence replaced by U+FFFD.
std::string LossyUtf8(const std::string& bytes) {
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto c = static_cast<unsigned char>(bytes[i]);
    std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool valid = length > 0 && i + length <= bytes.size();
    for (std::size_t k = 1; valid && k < length; ++k) valid = (static_cast<unsigned char>(bytes[i + k]) >> 6) == 0x2;
    if (valid && length > 1) {
      std::uint32_t cp = c & (0x7F >> length);
      for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(bytes[i + k]) & 0x3F);
      static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      valid = cp >= kMin[length] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (valid) {
      out.append(bytes, i, length);
      i += length;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace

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
      response.grpc_socket_path = LossyUtf8(pair.grpc);
      response.binary_socket_path = LossyUtf8(pair.binary);
    } catch (const std::system_error& error) {
      response.error = error.what();
    }
  }
  co_return Result(transport::Response<protocol::EnableUnixSocketsResponse>{{}, std::move(response), {}});
}

}  // namespace ombrix::service
