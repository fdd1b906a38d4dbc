// velmorad against nginx, both on a Unix-domain socket, measured by the same client in the same run:
//  1. from spawning the program to its first answer of GET /status (and, for the daemon, to the phase
//     SERVER_STARTED in process_info.json), median of several starts;
//  2. keep-alive GET /status requests per second with N connections for a fixed time.
// Run as a user other than root (the daemon refuses root): BENCH_STARTS, BENCH_CONNECTIONS and
// BENCH_SECONDS change the amounts.

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int envInt(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value ? std::atoi(value) : fallback;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// One keep-alive connection of the load client.
class Client {
 public:
  explicit Client(const fs::path& socket) : socket_(io_) { socket_.connect(asio::local::stream_protocol::endpoint(socket.string())); }
  int get(const std::string& target) {
    http::request<http::empty_body> request(http::verb::get, target, 11);
    request.set(http::field::host, "localhost");
    request.keep_alive(true);
    http::write(socket_, request);
    http::response<http::string_body> response;
    http::read(socket_, buffer_, response);
    return response.result_int();
  }

 private:
  asio::io_context io_;
  asio::local::stream_protocol::socket socket_;
  boost::beast::flat_buffer buffer_;
};

bool answersStatus(const fs::path& socket) {
  try {
    Client client(socket);
    return client.get("/status") == 200;
  } catch (...) {
    return false;
  }
}

pid_t spawn(std::vector<std::string> args, const std::vector<std::string>& environment, const fs::path& output) {
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = environment;
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

struct Home {
  fs::path root;
  Home() {
    char pattern[] = "/tmp/vb-XXXXXX";
    root = ::mkdtemp(pattern);
    fs::create_directories(root / "run");
    fs::permissions(root / "run", fs::perms::owner_all);
  }
  ~Home() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

struct Start {
  double toStarted = 0;  // ms; the daemon only
  double toAnswer = 0;   // ms
};

Start startDaemon(pid_t& pid, const Home& home, fs::path& socket) {
  const std::vector<std::string> environment = {
      "PATH=/usr/bin:/bin", "HOME=" + home.root.string(), "VELMORA_DAEMON_DATA_DIRECTORY=" + (home.root / "data").string(),
      "VELMORA_DAEMON_LOG_DIRECTORY=" + (home.root / "logs").string(),
      "VELMORA_DAEMON_CACHE_DIRECTORY=" + (home.root / "cache").string(),
      "VELMORA_DAEMON_SOCKET_DIRECTORY=" + (home.root / "run").string()};
  socket = home.root / "run" / "qorl";
  const fs::path info = home.root / "data" / "process_info.json";
  Start start;
  const auto begin = Clock::now();
  pid = spawn({VELMORAD_BINARY, "run"}, environment, home.root / "daemon.out");
  bool started = false;
  for (;;) {
    if (!started && readFile(info).find("SERVER_STARTED") != std::string::npos) {
      started = true;
      start.toStarted = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
    }
    if (answersStatus(socket)) break;
    if (Clock::now() - begin > 30s) throw std::runtime_error("velmorad did not answer: " + readFile(home.root / "daemon.out"));
    std::this_thread::sleep_for(200us);
  }
  start.toAnswer = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
  if (!started) start.toStarted = start.toAnswer;
  return start;
}

Start startNginx(pid_t& pid, const Home& home, fs::path& socket) {
  socket = home.root / "run" / "nginx.sock";
  const std::string root = home.root.string();
  std::ofstream(home.root / "nginx.conf") << "worker_processes 1;\n"
                                          << "daemon off;\n"
                                          << "pid " << root << "/nginx.pid;\n"
                                          << "error_log " << root << "/nginx-error.log;\n"
                                          << "events { worker_connections 1024; }\n"
                                          << "http {\n"
                                          << "  access_log off;\n"
                                          << "  client_body_temp_path " << root << "/body;\n"
                                          << "  proxy_temp_path " << root << "/proxy;\n"
                                          << "  fastcgi_temp_path " << root << "/fastcgi;\n"
                                          << "  uwsgi_temp_path " << root << "/uwsgi;\n"
                                          << "  scgi_temp_path " << root << "/scgi;\n"
                                          << "  keepalive_requests 100000000;\n"
                                          << "  server {\n"
                                          << "    listen unix:" << socket.string() << ";\n"
                                          << "    location = /status { default_type application/json; "
                                          << "return 200 '{\"version\":\"0.9.10154\",\"pid\":1,\"processToken\":null}'; }\n"
                                          << "  }\n"
                                          << "}\n";
  Start start;
  const auto begin = Clock::now();
  pid = spawn({"/usr/sbin/nginx", "-p", root, "-c", (home.root / "nginx.conf").string()}, {"PATH=/usr/bin:/bin"},
              home.root / "nginx.out");
  while (!answersStatus(socket)) {
    if (Clock::now() - begin > 30s) throw std::runtime_error("nginx did not answer: " + readFile(home.root / "nginx-error.log"));
    std::this_thread::sleep_for(200us);
  }
  start.toAnswer = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
  return start;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double requestsPerSecond(const fs::path& socket, int connections, int seconds) {
  std::atomic<bool> go{false};
  std::atomic<bool> done{false};
  std::atomic<long> total{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < connections; ++i) {
    threads.emplace_back([&] {
      Client client(socket);
      while (!go) std::this_thread::yield();
      long count = 0;
      while (!done) {
        if (client.get("/status") != 200) throw std::runtime_error("bad answer");
        ++count;
      }
      total += count;
    });
  }
  const auto begin = Clock::now();
  go = true;
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  done = true;
  for (auto& thread : threads) thread.join();
  return total / std::chrono::duration<double>(Clock::now() - begin).count();
}

}  // namespace

int main() {
  if (::geteuid() == 0) {
    std::cerr << "run as a user other than root: the daemon refuses root" << std::endl;
    return 2;
  }
  const int starts = envInt("BENCH_STARTS", 7);
  const int connections = envInt("BENCH_CONNECTIONS", 4);
  const int seconds = envInt("BENCH_SECONDS", 5);
  std::vector<double> daemonStarted, daemonAnswer, nginxAnswer;
  double daemonRate = 0, nginxRate = 0;
  for (int i = 0; i < starts; ++i) {
    {
      Home home;
      pid_t pid = -1;
      fs::path socket;
      const Start start = startDaemon(pid, home, socket);
      daemonStarted.push_back(start.toStarted);
      daemonAnswer.push_back(start.toAnswer);
      if (i == 0) daemonRate = requestsPerSecond(socket, connections, seconds);
      stop(pid);
    }
    {
      Home home;
      pid_t pid = -1;
      fs::path socket;
      nginxAnswer.push_back(startNginx(pid, home, socket).toAnswer);
      if (i == 0) nginxRate = requestsPerSecond(socket, connections, seconds);
      stop(pid);
    }
  }
  std::printf("start, median of %d (ms):  velmorad SERVER_STARTED %.1f, first /status %.1f;  nginx first /status %.1f;  "
              "ratio velmorad/nginx %.2f\n",
              starts, median(daemonStarted), median(daemonAnswer), median(nginxAnswer), median(daemonAnswer) / median(nginxAnswer));
  std::printf("keep-alive GET /status, %d connections, %d s:  velmorad %.0f req/s;  nginx %.0f req/s;  ratio %.2f\n", connections,
              seconds, daemonRate, nginxRate, daemonRate / nginxRate);
  return 0;
}
