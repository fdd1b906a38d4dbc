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

void OmbrixGrpcServer::Bind(std::string_view method, transport::EncodedUnaryMethod adapter) {
  BindRaw(method, MethodKind::kUnary, Erase(std::move(adapter)));
}

bool OmbrixGrpcServer::IsBound(std::string_view method) const {
  auto index = FindMethodByName(method);
  return index && (*handlers_)[*index];
}

namespace {

boost::asio::awaitable<void> Unimplemented(std::shared_ptr<transport::CallStream> call) {
  transport::AnswerUnimplemented(*call);
  co_return;
}

}  // namespace

boost::asio::awaitable<void> OmbrixGrpcServer::Call(std::shared_ptr<transport::CallStream> call) const {
  auto index = FindMethodByPath(call->request().path);
  if (!index || !(*handlers_)[*index]) return Unimplemented(std::move(call));
  return (*handlers_)[*index](std::move(call), limits_);
}

transport::CallHandler OmbrixGrpcServer::AsCallHandler() const {
  return [server = *this](std::shared_ptr<transport::CallStream> call) {
    transport::ArmGrpcTimeout(*call);
    return server.Call(std::move(call));
  };
}

}  // namespace ombrix::service
