// The binder's parts: binding a handler class part by part, each part to a server of its own, binds
// every method the class has exactly once, the same methods the whole binder binds.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

#include "ombrix/protocol/ombrix_service.h"
#include "ombrix/service/method_table.h"
#include "ombrix/service/ombrix_grpc_server.h"

namespace ombrix::protocol {
namespace {

// Four methods of the three kinds, far apart in the file.
struct FourOperations {
  UnaryResult<AcknowledgeStreamResponse> acknowledge_stream(transport::Request<AcknowledgeStreamRequest>) {
    co_return transport::Status(transport::StatusCode::kUnimplemented, "");
  }
  UnaryResult<OmbrixInfoResponse> ombrix_info(transport::Request<Empty>) {
    co_return transport::Status(transport::StatusCode::kUnimplemented, "");
  }
  StreamResult<WatchEvent> watch_changes(transport::Request<Empty>) {
    co_return transport::Status(transport::StatusCode::kUnimplemented, "");
  }
  StreamResult<ExternalCliStdin> attach_to_external_cli(RequestStream<MessageToExternalCli>) {
    co_return transport::Status(transport::StatusCode::kUnimplemented, "");
  }
};

std::set<std::string> BoundMethods(const service::OmbrixGrpcServer& server) {
  std::set<std::string> bound;
  for (const auto& method : service::kMethods) {
    if (server.IsBound(method.name)) bound.insert(std::string(method.name));
  }
  return bound;
}

struct PartsOutcome {
  std::size_t bound_count = 0;      // the sum of the parts' counts
  std::size_t bound_twice = 0;      // methods that two parts bound
  std::set<std::string> bound;      // the union of the parts' methods
};

template <class H, std::size_t... Part>
PartsOutcome BindInParts(std::index_sequence<Part...>) {
  constexpr std::size_t parts = sizeof...(Part);
  PartsOutcome outcome;
  auto bind_part = [&outcome](auto part) {
    service::OmbrixGrpcServer server;
    outcome.bound_count += BindOmbrixGrpcHandlersPart<decltype(part)::value, parts>(server, std::make_shared<H>());
    for (const auto& method : BoundMethods(server)) {
      if (!outcome.bound.insert(method).second) ++outcome.bound_twice;
    }
  };
  (bind_part(std::integral_constant<std::size_t, Part>{}), ...);
  return outcome;
}

template <class H>
std::set<std::string> BoundWhole(std::size_t* count) {
  service::OmbrixGrpcServer server;
  *count = BindOmbrixGrpcHandlers(server, std::make_shared<H>());
  return BoundMethods(server);
}

template <class H>
void ExpectPartsBindTheWhole(const char* what) {
  std::size_t whole_count = 0;
  const auto whole = BoundWhole<H>(&whole_count);
  ASSERT_EQ(whole.size(), whole_count) << what;
  const PartsOutcome one = BindInParts<H>(std::make_index_sequence<1>());
  const PartsOutcome two = BindInParts<H>(std::make_index_sequence<2>());
  const PartsOutcome three = BindInParts<H>(std::make_index_sequence<3>());
  for (const auto& [parts, outcome] : {std::pair{1, one}, std::pair{2, two}, std::pair{3, three}}) {
    EXPECT_EQ(outcome.bound_count, whole_count) << what << " in " << parts << " parts";
    EXPECT_EQ(outcome.bound_twice, 0u) << what << " in " << parts << " parts";
    EXPECT_EQ(outcome.bound, whole) << what << " in " << parts << " parts";
  }
}

TEST(ProtocolBindingPartsTest, PartsTogetherBindEachMethodOnceAsTheWholeBinderDoes) {
  ExpectPartsBindTheWhole<FourOperations>("four operations");
}

// A method falls in the part of its place in the file modulo the number of parts.
TEST(ProtocolBindingPartsTest, AMethodIsBoundByThePartOfItsPlaceInTheFile) {
  service::OmbrixGrpcServer first;
  service::OmbrixGrpcServer second;
  BindOmbrixGrpcHandlersPart<0, 2>(first, std::make_shared<FourOperations>());
  BindOmbrixGrpcHandlersPart<1, 2>(second, std::make_shared<FourOperations>());
  for (const char* method : {"AcknowledgeStream", "OmbrixInfo", "WatchChanges", "AttachToExternalCli"}) {
    const auto index = service::FindMethodByName(method);
    ASSERT_TRUE(index.has_value()) << method;
    EXPECT_EQ(first.IsBound(method), *index % 2 == 0) << method;
    EXPECT_EQ(second.IsBound(method), *index % 2 == 1) << method;
  }
}

}  // namespace
}  // namespace ombrix::protocol
