// Keep-alive requests per second for a small JSON route over a Unix-domain socket: the local API's
// HTTP server against nginx serving a small JSON file on a Unix socket, both driven by the same load
// client in the same run. nginx runs as this user from a temporary configuration (one worker, no
// master); it must be on PATH or in /usr/sbin.
//
//   endpoints_rest_keepalive_bench [seconds per measurement = 3] [connections = 1,4,16]

#include "daemon/endpoints/runtime/server/http_server.h"
#include "daemon/endpoints/runtime/server/json_funcs.h"
#include "kernel/runtime/scope.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace bench {

struct Status {
  std::string id;
  int32_t count = 0;
  bool ok = false;
  bool operator==(const Status&) const = default;
};
QUILL_RECORD(Status, id, count, ok)

}  // namespace bench

namespace {

namespace fs = std::filesystem;
namespace server = app::daemon::endpoints::runtime::server;
using namespace std::chrono_literals;
using quill::runtime::Task;

const bench::Status kStatus{"workspace-1", 42, true};

int ConnectUnix(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One keep-alive connection sending GETs one after the other; returns the number of answers that
// came back with status 200 and the expected body, or -1 on the first wrong answer.
long Drive(const fs::path& socket, const std::string& target, const std::string& expectedBody, const std::atomic<bool>& stop,
           std::atomic<bool>& counting, std::atomic<long>& counted) {
  const int fd = ConnectUnix(socket);
  if (fd < 0) return -1;
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
  std::string buffer;
  char chunk[16384];
  long answers = 0;
  while (!stop.load(std::memory_order_relaxed)) {
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) break;
    size_t headerEnd;
    while ((headerEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) {
        ::close(fd);
        return -1;
      }
      buffer.append(chunk, static_cast<size_t>(n));
    }
    const std::string head = buffer.substr(0, headerEnd);
    size_t length = 0;
    for (const char* name : {"Content-Length: ", "content-length: "}) {
      if (const auto at = head.find(name); at != std::string::npos) length = std::stoul(head.substr(at + std::strlen(name)));
    }
    while (buffer.size() < headerEnd + 4 + length) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) {
        ::close(fd);
        return -1;
      }
      buffer.append(chunk, static_cast<size_t>(n));
    }
    if (head.rfind("HTTP/1.1 200", 0) != 0 || buffer.compare(headerEnd + 4, length, expectedBody) != 0) {
      std::fprintf(stderr, "unexpected answer from %s:\n%s\n", socket.c_str(), buffer.c_str());
      ::close(fd);
      return -1;
    }
    buffer.erase(0, headerEnd + 4 + length);
    ++answers;
    if (counting.load(std::memory_order_relaxed)) counted.fetch_add(1, std::memory_order_relaxed);
  }
  ::close(fd);
  return answers;
}

// Requests per second over `connections` concurrent keep-alive connections, after a short warm-up.
double Measure(const fs::path& socket, const std::string& target, const std::string& expectedBody, int connections,
               std::chrono::milliseconds duration) {
  std::atomic<bool> stop{false};
  std::atomic<bool> counting{false};
  std::atomic<long> counted{0};
  std::vector<std::future<long>> drivers;
  for (int i = 0; i < connections; ++i) {
    drivers.push_back(std::async(std::launch::async, [&] { return Drive(socket, target, expectedBody, stop, counting, counted); }));
  }
  std::this_thread::sleep_for(300ms);
  counting = true;
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(duration);
  counting = false;
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const long total = counted.load();
  stop = true;
  bool failed = false;
  for (auto& d : drivers) failed = d.get() < 0 || failed;
  if (failed) return -1;
  return static_cast<double>(total) / std::chrono::duration<double>(elapsed).count();
}

fs::path FindNginx() {
  for (const char* candidate : {"/usr/sbin/nginx", "/usr/bin/nginx", "/usr/local/sbin/nginx"}) {
    if (fs::exists(candidate)) return candidate;
  }
  return {};
}

// nginx as a child process, one worker, serving `dir`/small.json on `dir`/nginx.socket.
class Nginx {
 public:
  explicit Nginx(const fs::path& dir) : socket_(dir / "nginx.socket") {
    const fs::path binary = FindNginx();
    if (binary.empty()) return;
    std::ofstream(dir / "nginx.conf") << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
                                      << "pid " << (dir / "nginx.pid").string() << ";\n"
                                      << "error_log " << (dir / "error.log").string() << " warn;\n"
                                      << "events { worker_connections 1024; }\n"
                                      << "http {\n  access_log off;\n  keepalive_requests 100000000;\n  keepalive_timeout 60s;\n"
                                      << "  types { application/json json; }\n"
                                      << "  client_body_temp_path " << (dir / "body").string() << ";\n"
                                      << "  proxy_temp_path " << (dir / "proxy").string() << ";\n"
                                      << "  fastcgi_temp_path " << (dir / "fastcgi").string() << ";\n"
                                      << "  uwsgi_temp_path " << (dir / "uwsgi").string() << ";\n"
                                      << "  scgi_temp_path " << (dir / "scgi").string() << ";\n"
                                      << "  server {\n    listen unix:" << socket_.string() << ";\n"
                                      << "    root " << dir.string() << ";\n  }\n}\n";
    pid_ = ::fork();
    if (pid_ == 0) {
      const std::string prefix = dir.string() + "/";
      const std::string config = (dir / "nginx.conf").string();
      const std::string errors = (dir / "error.log").string();
      ::execl(binary.c_str(), "nginx", "-p", prefix.c_str(), "-e", errors.c_str(), "-c", config.c_str(), static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    for (int i = 0; i < 200; ++i) {
      const int fd = ConnectUnix(socket_);
      if (fd >= 0) {
        ::close(fd);
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  ~Nginx() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  bool running() const { return pid_ > 0; }
  const fs::path& socket() const { return socket_; }

 private:
  fs::path socket_;
  pid_t pid_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
  const auto seconds = std::chrono::milliseconds(static_cast<long>(1000 * (argc > 1 ? std::stod(argv[1]) : 3.0)));
  std::vector<int> connectionCounts{1, 4, 16};
  if (argc > 2) {
    connectionCounts.clear();
    std::stringstream list(argv[2]);
    for (std::string item; std::getline(list, item, ',');) connectionCounts.push_back(std::stoi(item));
  }

  std::string pattern = (fs::temp_directory_path() / "endpoints-bench-XXXXXX").string();
  const fs::path dir = ::mkdtemp(pattern.data());
  const std::string body = app::daemon::endpoints::runtime::shared::JsonFuncs::apiJson().encode(kStatus);
  std::ofstream(dir / "small.json") << body;

  // The local API's server with one small JSON route.
  server::Routing routing;
  routing.route(server::http::verb::get, "/small.json", [](server::Call& call) -> Task<void> {
    server::JsonFuncs::respondJson(call, server::http::status::ok, kStatus);
    co_return;
  });
  const fs::path ours = dir / "api.socket";
  server::HttpServer httpServer(ours, routing);
  std::promise<void> started;
  auto scope = quill::runtime::MakeScope(quill::runtime::Context(quill::runtime::dispatchers::Default()));
  auto serverJob = scope.Launch([&]() -> Task<void> {
    std::function<void()> onStarted = [&started] { started.set_value(); };
    co_await httpServer.run(std::move(onStarted));
  });
  started.get_future().wait();

  int result = 0;
  {
    Nginx nginx(dir);
    if (!nginx.running()) {
      std::fprintf(stderr, "nginx not found\n");
      result = 1;
    } else {
      std::printf("small JSON answer (%zu bytes), keep-alive GET over a Unix socket, %.1f s per measurement\n", body.size(),
                  seconds.count() / 1000.0);
      std::printf("%-12s %16s %16s %8s\n", "connections", "ours req/s", "nginx req/s", "ratio");
      for (const int connections : connectionCounts) {
        // Alternated, so that neither side always runs on a warmer machine.
        const double theirs = Measure(nginx.socket(), "/small.json", body, connections, seconds);
        const double mine = Measure(ours, "/small.json", body, connections, seconds);
        if (mine < 0 || theirs < 0) {
          std::fprintf(stderr, "a measurement failed\n");
          result = 1;
          break;
        }
        std::printf("%-12d %16.0f %16.0f %8.2f\n", connections, mine, theirs, mine / theirs);
        std::fflush(stdout);
      }
    }
  }
  serverJob->Cancel("benchmark done");
  quill::runtime::RunBlocking([serverJob]() -> Task<void> { co_await quill::runtime::Join(serverJob); });
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return result;
}
