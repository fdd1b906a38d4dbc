#include "ombrix/service/ombrix_grpc_server.h"

#include <string>

namespace ombrix::service {

void OmbrixGrpcServer::BindRaw(std::string_view method, MethodKind kind, MethodHandler handler) {
  auto index = FindMethodByName(method);
  if (!index) throw std::invalid_argument("no method " + std::string(method) + " in " + std::string(kServiceName));
  if (kMethods[*index].kind != kind)
    throw std::invalid_argument("method " + std::string(method) + " is bound with the adapter of another kind");
  (*handlers_)[*index] = std::move(handler);
}

bool OmbrixGrpcServer::IsBound(std::string_view method) const {
  auto index = FindMethodByName(method);
  return index && (*handlers_)[*index];
}

boost::asio::awaitable<void> OmbrixGrpcServer::Call(std::shared_ptr<transport::CallStream> call) const {
  auto index = FindMethodByPath(call->request().path);
  if (!index || !(*handlers_)[*index]) {
    transport::AnswerUnimplemented(*call);
    co_return;
  }
  // The table entry is copied so that the call keeps its handler whatever happens to the server.
  MethodHandler handler = (*handlers_)[*index];
  co_await handler(std::move(call), limits_);
}

transport::CallHandler OmbrixGrpcServer::AsCallHandler() const {
  return transport::WithGrpcTimeout(
      [server = *this](std::shared_ptr<transport::CallStream> call) -> boost::asio::awaitable<void> {
        co_await server.Call(std::move(call));
      });
}

}  // namespace ombrix::service
