// Unary calls per second and 1 MiB streaming throughput over loopback TCP: the agent's HTTP/2 and
// gRPC layer against gRPC C++'s own server, both serving the same test service, with the same
// gRPC C++ client.

#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "ombrix.grpc.pb.h"
#include "ombrix/service/ombrix_grpc_server.h"
#include "ombrix/transport/tcp_server.h"
#include "test_service.h"

namespace {

namespace asio = boost::asio;
using namespace ombrix;

// The reference: the same behaviour as the test handlers, on gRPC C++'s server.
class ReferenceService final : public ombrix_grpc::OmbrixGrpc::Service {
  grpc::Status Test(grpc::ServerContext*, const ombrix_grpc::TestRequest* request,
                    ombrix_grpc::TestResponse* response) override {
    response->set_response_data(request->request_data());
    return grpc::Status::OK;
  }
  grpc::Status ListDirectory(grpc::ServerContext*, const ombrix_grpc::ListDirectoryRequest* request,
                             grpc::ServerWriter<ombrix_grpc::DirectoryListing>* writer) override {
    auto listing = testing_service::ParseListing(request->path().path());
    for (int i = 0; i < listing.n; ++i) writer->Write(testing_service::ListingItem(listing, i));
    return grpc::Status::OK;
  }
};

struct Servers {
  Servers() : shutdown(transport::ShutdownSignal::Create()) {
    transport::TcpConnectionSpec listen_at{"127.0.0.1", std::nullopt, false};
    auto listener = transport::BindTcpListener(io.get_executor(), listen_at, false);
    ours_port = listener.local_endpoint().port();
    service::OmbrixGrpcServer server;
    testing_service::BindTestMethods(server);
    incoming = transport::MakeTcpConnectionSource(std::move(listener), nullptr, nullptr, shutdown);
    asio::co_spawn(io, transport::ServeConnections(*incoming, server.AsCallHandler(), shutdown), asio::detached);
    for (int i = 0; i < 3; ++i) threads.emplace_back([this] { io.run(); });

    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &reference_port);
    builder.RegisterService(&reference);
    builder.SetMaxSendMessageSize(-1);
    reference_server = builder.BuildAndStart();
  }
  ~Servers() {
    shutdown.MarkShuttingDown();
    reference_server->Shutdown();
    io.stop();
    for (auto& thread : threads) thread.join();
  }
  std::unique_ptr<ombrix_grpc::OmbrixGrpc::Stub> Stub(bool reference_server_wanted) {
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(-1);
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    int port = reference_server_wanted ? reference_port : ours_port;
    return ombrix_grpc::OmbrixGrpc::NewStub(
        grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args));
  }

  asio::io_context io;
  transport::ShutdownSignal shutdown;
  std::unique_ptr<transport::ConnectionSource> incoming;
  std::vector<std::thread> threads;
  int ours_port = 0;
  ReferenceService reference;
  int reference_port = 0;
  std::unique_ptr<grpc::Server> reference_server;
};

Servers& TheServers() {
  static Servers* servers = new Servers();  // outlives every benchmark
  return *servers;
}

void Unary(benchmark::State& state, bool reference) {
  auto stub = TheServers().Stub(reference);
  ombrix_grpc::TestRequest request;
  request.set_request_data("ping");
  for (auto _ : state) {
    grpc::ClientContext context;
    ombrix_grpc::TestResponse response;
    if (!stub->Test(&context, request, &response).ok()) state.SkipWithError("call failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void Streaming(benchmark::State& state, bool reference) {
  auto stub = TheServers().Stub(reference);
  ombrix_grpc::ListDirectoryRequest request;
  request.mutable_path()->set_path("big:16");
  std::int64_t bytes = 0;
  for (auto _ : state) {
    grpc::ClientContext context;
    auto reader = stub->ListDirectory(&context, request);
    ombrix_grpc::DirectoryListing item;
    while (reader->Read(&item)) bytes += static_cast<std::int64_t>(item.names(0).size());
    if (!reader->Finish().ok()) state.SkipWithError("stream failed");
  }
  state.SetBytesProcessed(bytes);
}

BENCHMARK_CAPTURE(Unary, ombrix, false)->UseRealTime();
BENCHMARK_CAPTURE(Unary, grpc_cpp, true)->UseRealTime();
BENCHMARK_CAPTURE(Streaming, ombrix_1MiB, false)->UseRealTime();
BENCHMARK_CAPTURE(Streaming, grpc_cpp_1MiB, true)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
