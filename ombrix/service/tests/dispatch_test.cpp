// The method table and the choice of a method by path.

#include <gtest/gtest.h>

#include "ombrix/service/method_table.h"
#include "ombrix/service/ombrix_grpc_server.h"

namespace {

using namespace ombrix::service;

TEST(MethodTable, SixtyOneMethodsOfThreeKinds) {
  int unary = 0, server_streaming = 0, bidi = 0;
  for (const auto& method : kMethods) {
    (method.kind == MethodKind::kUnary ? unary : method.kind == MethodKind::kServerStreaming ? server_streaming : bidi)++;
    EXPECT_EQ(FindMethodByName(method.name), &method - kMethods.data()) << "duplicate " << method.name;
  }
  EXPECT_EQ(unary, 45);
  EXPECT_EQ(server_streaming, 10);
  EXPECT_EQ(bidi, 6);
  EXPECT_EQ(kMethods.front().name, "Canonicalize");
  EXPECT_EQ(kMethods.back().name, "CloseClientStream");
}

TEST(MethodTable, PathsMatchExactly) {
  struct Case {
    const char* path;
    std::optional<std::string_view> method;
  };
  const Case cases[] = {
      {"/ombrix_grpc.OmbrixGrpc/OmbrixInfo", "OmbrixInfo"},
      {"/ombrix_grpc.OmbrixGrpc/Stat?follow=1", "Stat"},
      {"/ombrix_grpc.OmbrixGrpc/StreamingWrite", "StreamingWrite"},
      {"/ombrix_grpc.OmbrixGrpc/ombrixInfo", std::nullopt},
      {"/ombrix_grpc.OmbrixGrpc/OmbrixInfo/", std::nullopt},
      {"/ombrix_grpc.OmbrixGrpc/OmbrixInfo/x", std::nullopt},
      {"/ombrix_grpc.OmbrixGrpc/", std::nullopt},
      {"/ombrix_grpc.OmbrixGrpc", std::nullopt},
      {"/", std::nullopt},
      {"/other.Service/Stat", std::nullopt},
      {"ombrix_grpc.OmbrixGrpc/Stat", std::nullopt},
  };
  for (const auto& c : cases) {
    auto index = FindMethodByPath(c.path);
    if (!c.method) {
      EXPECT_FALSE(index.has_value()) << c.path;
    } else {
      ASSERT_TRUE(index.has_value()) << c.path;
      EXPECT_EQ(kMethods[*index].name, *c.method);
    }
  }
}

TEST(OmbrixGrpcServer, BindingChecksNameAndKind) {
  OmbrixGrpcServer server;
  auto noop = [](std::shared_ptr<ombrix::transport::CallStream>,
                 const ombrix::transport::MessageLimits&) -> boost::asio::awaitable<void> { co_return; };
  EXPECT_THROW(server.BindRaw("NoSuchMethod", MethodKind::kUnary, noop), std::invalid_argument);
  EXPECT_THROW(server.BindRaw("ListDirectory", MethodKind::kUnary, noop), std::invalid_argument);
  EXPECT_FALSE(server.IsBound("ListDirectory"));
  server.BindRaw("ListDirectory", MethodKind::kServerStreaming, noop);
  EXPECT_TRUE(server.IsBound("ListDirectory"));
  OmbrixGrpcServer copy = server;  // copies share the bound methods
  EXPECT_TRUE(copy.IsBound("ListDirectory"));
}

}  // namespace
