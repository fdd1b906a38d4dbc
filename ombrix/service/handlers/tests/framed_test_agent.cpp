// A test build of the agent's serving with the real handler frame and caching layer: the session
// methods (Test, AcknowledgeStream, CloseClientStream; Test's body writes "test body started: <data>"
// to standard error when it begins) and three test computations bound through the frame as every
// agent method is:
//   ListDirectory  path "count:N": N listings, the i-th named "i"
//   StartProcess   each Stdin message "i" is answered with ExitStatus Code i; ends with its input
//   GetProcessInfo answers how many listings were pulled so far (pid), uncached when without an id
//
//   ombrix_framed_test_agent [--max-entries N]

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <csignal>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "ombrix/logging/subscriber.h"
#include "ombrix/protocol/ombrix_service.h"
#include "ombrix/service/handlers/method_frame.h"
#include "ombrix/service/handlers/session_methods.h"
#include "ombrix/transport/serve_transport.h"

namespace asio = boost::asio;
using namespace ombrix;
namespace pr = ombrix::protocol;

namespace {

std::atomic<std::int64_t> pulled{0};

// The session methods, with Test reporting that its body has begun, so that a test can let its client
// go away only once the body runs.
class ObservedSessionHandlers {
 public:
  explicit ObservedSessionHandlers(std::shared_ptr<service::handlers::SessionHandlers> inner) : inner_(std::move(inner)) {}
  pr::UnaryResult<pr::AcknowledgeStreamResponse> acknowledge_stream(transport::Request<pr::AcknowledgeStreamRequest> request) {
    return inner_->acknowledge_stream(std::move(request));
  }
  pr::UnaryResult<pr::Nothing> close_client_stream(transport::Request<pr::CloseClientStreamRequest> request) {
    return inner_->close_client_stream(std::move(request));
  }
  pr::UnaryResult<pr::TestResponse> test(transport::Request<pr::TestRequest> request) {
    std::cerr << "test body started: " + request.message.request_data + "\n" << std::flush;
    return inner_->test(std::move(request));
  }

 private:
  std::shared_ptr<service::handlers::SessionHandlers> inner_;
};

struct TestComputations {
  pr::StreamResult<pr::DirectoryListing> list_directory(transport::Request<pr::ListDirectoryRequest> request) {
    std::string path = request.message.path ? request.message.path->path : "";
    auto n = std::make_shared<const std::int64_t>(std::stoll(path.substr(path.find(':') + 1)));
    auto next = std::make_shared<std::int64_t>(0);
    using Item = transport::MessageStream<pr::DirectoryListing>::Item;
    transport::MessageStream<pr::DirectoryListing> stream([n, next]() -> asio::awaitable<std::optional<Item>> {
      if (*next >= *n) co_return std::nullopt;
      ++pulled;
      pr::DirectoryListing listing;
      listing.names.push_back(std::to_string((*next)++));
      co_return Item(std::move(listing));
    });
    co_return transport::Response<transport::MessageStream<pr::DirectoryListing>>{{}, std::move(stream), {}};
  }

  pr::StreamResult<pr::MessageFromProcess> start_process(pr::RequestStream<pr::MessageToProcess> request) {
    auto input = std::make_shared<transport::MessageStream<pr::MessageToProcess>>(std::move(request.message));
    using Item = transport::MessageStream<pr::MessageFromProcess>::Item;
    transport::MessageStream<pr::MessageFromProcess> output([input]() -> asio::awaitable<std::optional<Item>> {
      auto item = co_await input->Next();
      if (!item) co_return std::nullopt;
      if (item->index() == 1) co_return Item(std::get<1>(*item));
      const auto* stdin_data = std::get_if<pr::MessageToProcess::Stdin>(&std::get<0>(*item).message);
      pr::ExitStatus status;
      status.status = pr::ExitStatus::Code{stdin_data ? std::stoi(std::string(stdin_data->value.begin(), stdin_data->value.end())) : -1};
      pr::MessageFromProcess answer;
      answer.message = pr::MessageFromProcess::ExitStatus{std::move(status)};
      co_return Item(std::move(answer));
    });
    co_return transport::Response<transport::MessageStream<pr::MessageFromProcess>>{{}, std::move(output), {}};
  }

  pr::UnaryResult<pr::GetProcessInfoResponse> get_process_info(transport::Request<pr::GetProcessInfoRequest>) {
    pr::GetProcessInfoResponse response;
    response.process.emplace();
    response.process->pid = pulled.load();
    co_return transport::Response<pr::GetProcessInfoResponse>{{}, std::move(response), {}};
  }
};

}  // namespace

int main(int argc, char** argv) {
  service::caching::CachingLimits limits;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--max-entries" && i + 1 < argc) {
      limits.unary.max_entries = std::stoul(argv[++i]);
      limits.unary.capacity = limits.unary.max_entries;
    } else {
      std::cerr << "unknown argument " << arg << "\n";
      return 2;
    }
  }
  std::signal(SIGPIPE, SIG_IGN);
  logging::InstallDefaultSubscriber();
  transport::ServeOptions options;
  options.address = "127.0.0.1";
  options.json_output = true;
  asio::io_context io;
  auto caching = service::caching::CachingLayer::Create(io.get_executor(), limits);
  auto shutdown = transport::ShutdownSignal::Create();
  auto factory = [caching](const transport::ServingContext&) {
    service::OmbrixGrpcServer server;
    service::handlers::FramedServer framed(server, caching);
    auto session = std::make_shared<service::handlers::SessionHandlers>(caching->streams());
    pr::BindOmbrixGrpcHandlers(framed, std::make_shared<ObservedSessionHandlers>(std::move(session)));
    pr::BindOmbrixGrpcHandlers(framed, std::make_shared<TestComputations>());
    return server.AsCallHandler();
  };
  int status = 0;
  asio::co_spawn(io, transport::ServeTransport(options, factory, shutdown),
                 [&](std::exception_ptr failure, transport::ServeOutcome outcome) {
                   if (failure || outcome == transport::ServeOutcome::kNotStarted) status = 1;
                   io.stop();
                 });
  std::vector<std::thread> workers;
  for (int i = 0; i < 3; ++i) workers.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& worker : workers) worker.join();
  return status;
}
