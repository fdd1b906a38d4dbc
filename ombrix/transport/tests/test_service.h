#pragma once
// Test-only handlers for three methods, over the protobuf classes generated from the agent's
// .proto. The same behaviour is offered by gRPC C++'s own server in the benchmark.
//
//   Test: answers request_data after delay_ms; request_data "deny" answers PERMISSION_DENIED.
//   ListDirectory: path "count:N" yields N listings named "0".."N-1"; "fail-after:N" then fails with
//     PERMISSION_DENIED; "big:N" yields N listings of one 1 MiB name; "kib:N" yields N listings of
//     one name of 1024 + (i % 50) bytes of the letter 'a' + i % 26.
//   StartProcess: each Stdin message is answered with an ExitStatus whose code is its length.

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "ombrix.pb.h"
#include "ombrix/service/ombrix_grpc_server.h"

namespace testing_service {

namespace asio = boost::asio;
namespace tr = ombrix::transport;

template <class M>
tr::MessageReader<M> ProtoReader() {
  return [](std::string_view payload) -> tr::StatusOr<M> {
    M message;
    if (!message.ParseFromArray(payload.data(), static_cast<int>(payload.size())))
      return tr::Status{tr::StatusCode::kInternal, "failed to decode Protobuf message: " + M().GetTypeName()};
    return message;
  };
}

// A long encoding is handed over as three runs of one held buffer, so that every long message of the
// serving tests is sent by reference.
template <class R>
tr::MessageWriter<R> ProtoWriter() {
  return [](const R& message) -> tr::Payload {
    if (message.ByteSizeLong() < 2048) return message.SerializeAsString();
    auto encoded = std::make_shared<const std::string>(message.SerializeAsString());
    const std::string_view all(*encoded);
    const std::size_t third = all.size() / 3;
    tr::Payload payload;
    payload.runs = {all.substr(0, third), all.substr(third, third), all.substr(2 * third)};
    payload.owner = std::move(encoded);
    return payload;
  };
}

struct Listing {
  enum Kind { kCount, kFailAfter, kBig, kKib } kind = kCount;
  int n = 0;
};

inline Listing ParseListing(const std::string& path) {
  auto colon = path.find(':');
  Listing listing;
  if (colon == std::string::npos) return listing;
  std::string word = path.substr(0, colon);
  listing.n = std::atoi(path.c_str() + colon + 1);
  listing.kind = word == "big"          ? Listing::kBig
                 : word == "kib"        ? Listing::kKib
                 : word == "fail-after" ? Listing::kFailAfter
                                        : Listing::kCount;
  return listing;
}

inline std::string ListingName(const Listing& listing, int index) {
  if (listing.kind == Listing::kBig) return std::string(1 << 20, static_cast<char>('a' + index % 26));
  if (listing.kind == Listing::kKib) return std::string(1024 + index % 50, static_cast<char>('a' + index % 26));
  return std::to_string(index);
}

inline ombrix_grpc::DirectoryListing ListingItem(const Listing& listing, int index) {
  ombrix_grpc::DirectoryListing item;
  item.add_names(ListingName(listing, index));
  return item;
}

inline void BindTestMethods(ombrix::service::OmbrixGrpcServer& server) {
  using ombrix_grpc::TestRequest;
  using ombrix_grpc::TestResponse;
  server.Bind("Test", tr::UnaryMethod<TestRequest, TestResponse>{
                          ProtoReader<TestRequest>(), ProtoWriter<TestResponse>(),
                          [](tr::Request<TestRequest> request) -> asio::awaitable<tr::StatusOr<tr::Response<TestResponse>>> {
                            if (request.message.delay_ms() > 0) {
                              asio::steady_timer timer(co_await asio::this_coro::executor,
                                                       std::chrono::milliseconds(request.message.delay_ms()));
                              co_await timer.async_wait(asio::use_awaitable);
                            }
                            if (request.message.request_data() == "deny")
                              co_return tr::Status{tr::StatusCode::kPermissionDenied, "denied"};
                            TestResponse response;
                            response.set_response_data(request.message.request_data());
                            tr::Metadata metadata;
                            if (auto* id = tr::FindField(request.metadata, "x-request-id"))
                              metadata.emplace_back("x-request-id", *id);
                            metadata.emplace_back("grpc-status", "5");  // must not override the real status
                            co_return tr::Response<TestResponse>{std::move(metadata), std::move(response), {}};
                          }});

  using ombrix_grpc::DirectoryListing;
  using ombrix_grpc::ListDirectoryRequest;
  server.Bind("ListDirectory",
              tr::ServerStreamingMethod<ListDirectoryRequest, DirectoryListing>{
                  ProtoReader<ListDirectoryRequest>(), ProtoWriter<DirectoryListing>(),
                  [](tr::Request<ListDirectoryRequest> request)
                      -> asio::awaitable<tr::StatusOr<tr::Response<tr::MessageStream<DirectoryListing>>>> {
                    auto listing = ParseListing(request.message.path().path());
                    auto next = std::make_shared<int>(0);
                    tr::MessageStream<DirectoryListing> stream(
                        [listing, next]() -> asio::awaitable<std::optional<tr::MessageStream<DirectoryListing>::Item>> {
                          using Item = tr::MessageStream<DirectoryListing>::Item;
                          if (*next >= listing.n) {
                            if (listing.kind == Listing::kFailAfter && *next == listing.n) {
                              ++*next;
                              co_return Item(tr::Status{tr::StatusCode::kPermissionDenied, "no more"});
                            }
                            co_return std::nullopt;
                          }
                          co_return Item(ListingItem(listing, (*next)++));
                        });
                    co_return tr::Response<tr::MessageStream<DirectoryListing>>{{}, std::move(stream), {}};
                  }});

  using ombrix_grpc::MessageFromProcess;
  using ombrix_grpc::MessageToProcess;
  server.Bind("StartProcess",
              tr::BidiMethod<MessageToProcess, MessageFromProcess>{
                  ProtoReader<MessageToProcess>(), ProtoWriter<MessageFromProcess>(),
                  [](tr::Request<tr::MessageStream<MessageToProcess>> request)
                      -> asio::awaitable<tr::StatusOr<tr::Response<tr::MessageStream<MessageFromProcess>>>> {
                    auto input = std::make_shared<tr::MessageStream<MessageToProcess>>(std::move(request.message));
                    tr::MessageStream<MessageFromProcess> output(
                        [input]() -> asio::awaitable<std::optional<tr::MessageStream<MessageFromProcess>::Item>> {
                          using Item = tr::MessageStream<MessageFromProcess>::Item;
                          auto item = co_await input->Next();
                          if (!item) co_return std::nullopt;
                          if (item->index() == 1) co_return Item(std::get<1>(*item));
                          MessageFromProcess answer;
                          answer.mutable_exitstatus()->set_code(static_cast<int>(std::get<0>(*item).stdin().size()));
                          co_return Item(std::move(answer));
                        });
                    co_return tr::Response<tr::MessageStream<MessageFromProcess>>{{}, std::move(output), {}};
                  }});
}

}  // namespace testing_service
