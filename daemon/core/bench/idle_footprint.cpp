// What an idle velmorad costs: its threads (each with its name) and its resident memory
//  1. right after start-up (the first answer of GET /status),
//  2. once start-up's work has settled (the pools' idle workers and the idle connection reactors but
//     one have retired, and the daemon has logged that it gave back its program pages; or
//     IDLE_SETTLE_SECONDS),
//  3. right after a burst of REST calls over the Unix socket and /ssh commands against a loopback sshd,
//  4. once that burst has settled.
// Run as a user other than root (the daemon refuses root). IDLE_REST_CALLS, IDLE_SSH_COMMANDS and
// IDLE_SETTLE_SECONDS change the amounts; IDLE_SMAPS_DIR names a folder that receives the daemon's
// /proc/<pid>/smaps at each moment; with IDLE_HOLD_FILE the daemon runs on after the last figures until
// that file exists, for a look at its memory. MIMALLOC_* variables reach the daemon as they are, IDLE_DAEMON_X=v
// as X=v (IDLE_DAEMON_LD_PRELOAD for a heap profiler).

#include "daemon/core/startup/tests/daemon_process.h"
#include "daemon/openssh/testing/loopback_ssh.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using nlohmann::json;
using app::daemon::openssh::testing::LoopbackSshd;
using app::daemon::testing::DaemonProcess;
using app::daemon::testing::readFile;
using app::daemon::testing::TempHome;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

int envInt(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value ? std::atoi(value) : fallback;
}

// Threads and resident memory of one process at one moment.
struct Footprint {
  std::map<std::string, int> threadsByName;
  int threads = 0;
  long rssKb = 0;
  long anonKb = 0;
  long fileKb = 0;
};

long statusField(const std::string& status, const std::string& field) {
  const auto at = status.find("\n" + field + ":");
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + field.size() + 2);
}

Footprint footprintOf(pid_t pid) {
  Footprint print;
  const fs::path proc = "/proc/" + std::to_string(pid);
  for (const auto& task : fs::directory_iterator(proc / "task")) {
    std::string name = readFile(task.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    ++print.threadsByName[name];
    ++print.threads;
  }
  const std::string status = "\n" + readFile(proc / "status");
  print.rssKb = statusField(status, "VmRSS");
  print.anonKb = statusField(status, "RssAnon");
  print.fileKb = statusField(status, "RssFile");
  return print;
}

// A copy of the process's mappings, when IDLE_SMAPS_DIR asks for them.
void keepMappings(pid_t pid, const std::string& moment) {
  const char* folder = std::getenv("IDLE_SMAPS_DIR");
  if (!folder) return;
  std::string name = moment;
  std::replace(name.begin(), name.end(), ' ', '-');
  std::ofstream(fs::path(folder) / (name + ".smaps")) << readFile("/proc/" + std::to_string(pid) + "/smaps");
}

const auto spawned = std::chrono::steady_clock::now();

// Prints the moment's footprint (and keeps the process's mappings when asked).
void report(pid_t pid, const std::string& moment, const Footprint& print) {
  keepMappings(pid, moment);
  std::printf("%-22s threads %3d  rss %7.1f MiB (anon %6.1f, file %6.1f)  at %.1f s\n", moment.c_str(), print.threads,
              print.rssKb / 1024.0, print.anonKb / 1024.0, print.fileKb / 1024.0,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - spawned).count());
  for (const auto& [name, count] : print.threadsByName) std::printf("    %3d  %s\n", count, name.c_str());
  std::fflush(stdout);
}

// One keep-alive HTTP connection over the daemon's socket.
class Client {
 public:
  explicit Client(const fs::path& socket) : socket_(io_) { socket_.connect(asio::local::stream_protocol::endpoint(socket.string())); }
  http::response<http::string_body> call(http::verb verb, const std::string& target, const std::string& body = {}) {
    http::request<http::string_body> request(verb, target, 11);
    request.set(http::field::host, "localhost");
    if (!body.empty()) request.set(http::field::content_type, "application/json");
    request.body() = body;
    request.prepare_payload();
    request.keep_alive(true);
    http::write(socket_, request);
    http::response<http::string_body> response;
    http::read(socket_, buffer_, response);
    return response;
  }
  json post(const std::string& target, const json& body) {
    auto response = call(http::verb::post, target, body.dump());
    if (response.result_int() != 200) throw std::runtime_error(target + " answered " + std::to_string(response.result_int()) + ": " + response.body());
    return json::parse(response.body());
  }

 private:
  asio::io_context io_;
  asio::local::stream_protocol::socket socket_;
  beast::flat_buffer buffer_;
};

bool answersStatus(const fs::path& socket) {
  try {
    Client client(socket);
    return client.call(http::verb::get, "/status").result_int() == 200;
  } catch (const std::exception&) {
    return false;  // not listening yet
  }
}

// A client of a command's socket: reads to the daemon's end of stream.
std::string readToEnd(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    ::shutdown(fd, SHUT_WR);
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// The /ssh/events stream of one connection, read until a given process has exited.
class Events {
 public:
  Events(const fs::path& socket, const std::string& handle) : ws_(io_) {
    ws_.next_layer().connect(asio::local::stream_protocol::endpoint(socket.string()));
    ws_.handshake("localhost", "/ssh/events/" + handle);
  }
  void awaitExit(const std::string& processId) {
    while (true) {
      beast::flat_buffer buffer;
      ws_.read(buffer);
      const json message = json::parse(beast::buffers_to_string(buffer.data()));
      if (message["type"] == "process_event" && message["processEvent"]["type"] == "process_exited" &&
          message["processEvent"]["processId"] == processId) {
        return;
      }
    }
  }

 private:
  asio::io_context io_;
  beast::websocket::stream<asio::local::stream_protocol::socket> ws_;
};

void restBurst(const fs::path& socket, int calls) {
  constexpr int kConnections = 10;
  std::vector<std::future<void>> clients;
  for (int c = 0; c < kConnections; ++c) {
    clients.push_back(std::async(std::launch::async, [&socket, share = calls / kConnections + (c < calls % kConnections ? 1 : 0)] {
      Client client(socket);
      for (int i = 0; i < share; ++i) {
        if (client.call(http::verb::get, "/status").result_int() != 200) throw std::runtime_error("GET /status failed");
      }
    }));
  }
  for (auto& client : clients) client.get();
}

void sshBurst(const fs::path& socket, const LoopbackSshd& sshd, int commands) {
  Client client(socket);
  const auto config = sshd.writeClientConfig("footprint", {sshd.knownHostsLine()});
  const json info = {{"host", "127.0.0.1"},
                     {"environment", json::object()},
                     {"userName", LoopbackSshd::currentUser()},
                     {"port", sshd.port()},
                     {"privateKeyPaths", {sshd.authorizedKey().privateKey.string()}},
                     {"sshConfigPath", config.string()},
                     {"shouldUseSystemSshAgent", false}};
  const json connected = client.post("/ssh/connect", {{"connectionInfo", info}, {"openSshConfig", json::object()}});
  if (connected["type"] != "success") throw std::runtime_error("/ssh/connect: " + connected.dump());
  const std::string handle = connected["connectionHandle"];
  Events events(socket, handle);
  for (int i = 0; i < commands; ++i) {
    const std::string word = "command-" + std::to_string(i);
    const json started = client.post("/ssh/execute", {{"connectionHandle", handle}, {"command", {"echo " + word}}});
    if (started["type"] != "success") throw std::runtime_error("/ssh/execute: " + started.dump());
    auto errors = std::async(std::launch::async, [path = started["stderrSocketPath"].get<std::string>()] { return readToEnd(path); });
    const std::string output = readToEnd(started["stdinStdoutSocketPath"].get<std::string>());
    errors.get();
    if (output != word + "\n") throw std::runtime_error("/ssh/execute printed '" + output + "'");
    events.awaitExit(started["processId"]);
  }
}

int threadsNamed(const Footprint& print, const std::string& prefix) {
  int count = 0;
  for (const auto& [name, threads] : print.threadsByName) {
    if (name.starts_with(prefix)) count += threads;
  }
  return count;
}

bool idleThreadsRun(const Footprint& print) {
  return threadsNamed(print, "default-pool") > 0 || threadsNamed(print, "blocking-pool") > 0 || threadsNamed(print, "conn-reactor-") > 1;
}

// How often the daemon has logged that it gave back the program pages it mapped.
int programPageReleases(const TempHome& home, pid_t pid) {
  const std::string log = readFile(home.logs() / ("daemon-" + std::to_string(pid) + ".log"));
  int count = 0;
  for (auto at = log.find("of program pages"); at != std::string::npos; at = log.find("of program pages", at + 1)) ++count;
  return count;
}

// Samples the process once a second until no pool thread and one connection reactor run and the
// daemon has given back its program pages `releases` times (or `limit` passes); the last sample, and
// how long that took.
Footprint settled(const TempHome& home, pid_t pid, int releases, std::chrono::seconds limit, double& seconds) {
  const auto start = std::chrono::steady_clock::now();
  Footprint print = footprintOf(pid);
  while ((idleThreadsRun(print) || programPageReleases(home, pid) < releases) && std::chrono::steady_clock::now() - start < limit) {
    std::this_thread::sleep_for(1s);
    print = footprintOf(pid);
  }
  seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return print;
}

}  // namespace

int main() {
  if (::geteuid() == 0) {
    std::cerr << "idle_footprint: run as a user other than root (velmorad refuses root)\n";
    return 2;
  }
  const int restCalls = envInt("IDLE_REST_CALLS", 1000);
  const int sshCommands = envInt("IDLE_SSH_COMMANDS", 100);
  const auto settle = std::chrono::seconds(envInt("IDLE_SETTLE_SECONDS", 120));

  LoopbackSshd sshd;
  TempHome home;
  home.installAskpass(ASKPASS_BINARY);
  const fs::path socket = home.expectedSocket();

  int status = 0;
  auto environment = home.environment();
  for (char** entry = environ; *entry; ++entry) {
    std::string text = *entry;
    if (text.starts_with("IDLE_DAEMON_")) text.erase(0, std::strlen("IDLE_DAEMON_"));
    else if (!text.starts_with("MIMALLOC_")) continue;
    const auto equals = text.find('=');
    environment[text.substr(0, equals)] = text.substr(equals + 1);
  }
  DaemonProcess daemon(home, environment);
  const pid_t pid = daemon.pid();
  try {
    const auto giveUp = std::chrono::steady_clock::now() + 60s;
    while (!answersStatus(socket)) {
      if (std::chrono::steady_clock::now() > giveUp) throw std::runtime_error("the daemon did not answer: " + daemon.standardError());
      std::this_thread::sleep_for(2ms);
    }
    report(pid, "started", footprintOf(pid));
    double waited = 0;
    const Footprint idle = settled(home, pid, 1, settle, waited);
    report(pid, "start-up settled", idle);
    std::printf("    (the last idle thread ended %.0f s after start-up)\n", waited);

    const auto burstStart = std::chrono::steady_clock::now();
    auto rest = std::async(std::launch::async, [&] { restBurst(socket, restCalls); });
    sshBurst(socket, sshd, sshCommands);
    rest.get();
    std::printf("burst: %d REST calls and %d /ssh commands in %.2f s\n", restCalls, sshCommands,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - burstStart).count());
    report(pid, "burst ended", footprintOf(pid));
    const Footprint after = settled(home, pid, 2, settle, waited);
    report(pid, "burst settled", after);
    std::printf("    (the last idle thread ended %.0f s after the burst)\n", waited);
    std::printf("after the burst / after start-up: threads %.2fx, rss %.2fx\n",
                static_cast<double>(after.threads) / idle.threads, static_cast<double>(after.rssKb) / idle.rssKb);
    std::fflush(stdout);
    if (const char* hold = std::getenv("IDLE_HOLD_FILE")) while (!fs::exists(hold)) std::this_thread::sleep_for(200ms);
  } catch (const std::exception& failure) {
    std::cerr << "idle_footprint: " << failure.what() << "\n";
    status = 1;
  }
  // An orderly stop, so that a heap profiler in the daemon writes what it has.
  ::kill(pid, SIGTERM);
  daemon.waitForExit();
  return status;
}
