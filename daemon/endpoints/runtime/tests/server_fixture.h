#pragma once
// A real server on a Unix socket in a temporary directory, for the tests.

#include "daemon/endpoints/runtime/server/http_server.h"
#include "kernel/runtime/scope.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <unistd.h>

namespace endpoints_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app::daemon::endpoints::runtime::server::HttpServer;
using app::daemon::endpoints::runtime::server::Routing;
using app::daemon::endpoints::runtime::server::WebSocketSettings;
using quill::runtime::Task;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "endpoints-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

class ServerFixture {
 public:
  ServerFixture() : socket_(dir_.path() / "api.socket") {}
  ~ServerFixture() { stop(); }

  Routing routing;

  void start(WebSocketSettings settings = {}) {
    server_ = std::make_unique<HttpServer>(socket_, routing, settings);
    auto started = std::make_shared<std::promise<void>>();
    auto future = started->get_future();
    auto scope = quill::runtime::MakeScope(quill::runtime::Context(quill::runtime::dispatchers::Default()));
    job_ = scope.Launch([this, started]() -> Task<void> {
      std::function<void()> onStarted = [started] { started->set_value(); };
      co_await server_->run(std::move(onStarted));
    });
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready) << "server did not start";
  }

  void stop() {
    if (!job_) return;
    job_->Cancel("test done");
    quill::runtime::RunBlocking([job = job_]() -> Task<void> { co_await quill::runtime::Join(job); });
    job_.reset();
  }

  const fs::path& socket() const { return socket_; }
  const fs::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  fs::path socket_;
  std::unique_ptr<HttpServer> server_;
  quill::runtime::JobPtr job_;
};

// The routes that `install` adds, served on `socket` while body() runs; the server's tasks run in the
// caller's context, so its routes reach the caller's database.
inline Task<void> ServingHere(fs::path socket, std::function<void(Routing&)> install, std::function<Task<void>()> body) {
  Routing routing;
  install(routing);
  HttpServer server(socket, routing);
  quill::runtime::CompletableDeferred<void> started(nullptr);
  const quill::runtime::Scope here = co_await quill::runtime::CurrentScope();
  const quill::runtime::JobPtr serving = here.Launch([&]() -> Task<void> {
    std::function<void()> onStarted = [&] { started.Complete(); };
    co_await server.run(std::move(onStarted));
  });
  co_await started.Await();
  std::exception_ptr failure;
  try {
    co_await body();
  } catch (...) {
    failure = std::current_exception();
  }
  co_await quill::runtime::CancelAndJoin(serving);
  if (failure) std::rethrow_exception(failure);
}

struct CurlAnswer {
  int status = 0;
  std::string contentType;
  std::string body;
};

inline std::string Quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// One request with curl, the independent client; `headers` are whole "Name: value" lines.
inline CurlAnswer Curl(const fs::path& socket, const std::string& method, const std::string& target,
                       const std::optional<std::string>& body = std::nullopt, const std::vector<std::string>& headers = {},
                       const std::string& extra = "--max-time 10") {
  const fs::path bodyFile = socket.parent_path() / "curl-body.out";
  const fs::path inputFile = socket.parent_path() / "curl-body.in";
  std::string command = "curl -s -o " + Quote(bodyFile.string()) + " -w '%{http_code} %{content_type}' " + extra +
                        " --unix-socket " + Quote(socket.string()) + " -X " + method;
  for (const auto& header : headers) command += " -H " + Quote(header);
  if (body) {
    std::ofstream(inputFile, std::ios::binary) << *body;
    command += " --data-binary @" + Quote(inputFile.string());
  }
  command += " " + Quote("http://localhost" + target) + " 2>/dev/null";
  CurlAnswer answer;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    std::string out;
    while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
    std::istringstream parts(out);
    parts >> answer.status;
    std::getline(parts >> std::ws, answer.contentType);
  }
  std::ifstream in(bodyFile, std::ios::binary);
  answer.body.assign(std::istreambuf_iterator<char>(in), {});
  std::error_code ignored;
  fs::remove(bodyFile, ignored);
  return answer;
}

}  // namespace endpoints_test
