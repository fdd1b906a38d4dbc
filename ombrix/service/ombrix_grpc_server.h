#pragma once
// The server object of "ombrix_grpc.OmbrixGrpc": selects the method by the request path and runs
// the call adapter bound to it. A path of no method, and a method whose handler is not bound, are
// answered with grpc-status 12 without reading the body.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "ombrix/service/method_table.h"
#include "ombrix/transport/grpc_call.h"
#include "ombrix/transport/http2_server.h"

namespace ombrix::service {

using MethodHandler = std::function<boost::asio::awaitable<void>(std::shared_ptr<transport::CallStream>,
                                                                 const transport::MessageLimits&)>;

class OmbrixGrpcServer {
 public:
  OmbrixGrpcServer() : handlers_(std::make_shared<Table>()) {}

  // Binds the adapter of a method; throws std::invalid_argument for an unknown name or a kind that
  // is not the method's.
  template <class M, class R>
  void Bind(std::string_view method, transport::UnaryMethod<M, R> adapter) {
    BindRaw(method, MethodKind::kUnary, Erase(std::move(adapter)));
  }
  void Bind(std::string_view method, transport::EncodedUnaryMethod adapter);
  template <class M, class R>
  void Bind(std::string_view method, transport::ServerStreamingMethod<M, R> adapter) {
    BindRaw(method, MethodKind::kServerStreaming, Erase(std::move(adapter)));
  }
  template <class M, class R>
  void Bind(std::string_view method, transport::BidiMethod<M, R> adapter) {
    BindRaw(method, MethodKind::kBidi, Erase(std::move(adapter)));
  }
  void BindRaw(std::string_view method, MethodKind kind, MethodHandler handler);

  bool IsBound(std::string_view method) const;
  const transport::MessageLimits& limits() const { return limits_; }

  // Serves one request stream routed to this server: the bound adapter's own task, without a
  // frame of the server's.
  boost::asio::awaitable<void> Call(std::shared_ptr<transport::CallStream> call) const;

  // The handler the HTTP/2 server runs for every request: this server with the client's
  // grpc-timeout applied. Copies share the bound methods.
  transport::CallHandler AsCallHandler() const;

 private:
  using Table = std::array<MethodHandler, kMethodCount>;

  template <class Adapter>
  static MethodHandler Erase(Adapter adapter) {
    auto shared = std::make_shared<const Adapter>(std::move(adapter));
    // The adapter's own coroutine is the call's one frame; it holds the adapter, which a later
    // Bind may replace in the table while the call runs.
    return [shared](std::shared_ptr<transport::CallStream> call, const transport::MessageLimits& limits) {
      return transport::ServeCall(std::move(call), *shared, limits, shared);
    };
  }

  std::shared_ptr<Table> handlers_;
  transport::MessageLimits limits_;
};

}  // namespace ombrix::service
