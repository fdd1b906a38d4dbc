// Keep-alive requests per second for a small JSON route over a Unix-domain socket: the local API's
// HTTP server against nginx answering the same small JSON from its configuration (`return 200`, its
// fastest road: no file is opened per request) on a Unix socket, with one worker and with four. The
// load client runs in a child process of its own (this program, started again with "load"), so that
// the server's CPU time is the process's own; each figure is the median of five runs, the servers'
// runs taking turns, and our server's allocations per request go with it; the ratios come with the
// lowest and highest of the five rounds' own. The machine's load average is printed before and after,
// as the CPU may be shared. nginx
// runs as this user from a temporary configuration; it must be on PATH or in /usr/sbin. With "ours",
// only our server runs, and the answers of all runs are summed at the end (to divide a count of the
// server's system calls by).
//
//   endpoints_rest_keepalive_bench [seconds per run = 1] [connections = 1,4,16] [ours]

#include "daemon/endpoints/runtime/server/http_server.h"
#include "daemon/endpoints/runtime/server/json_funcs.h"
#include "kernel/runtime/bench/counting_new.h"
#include "kernel/runtime/scope.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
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

// Child: `connections` concurrent keep-alive connections for `duration` after a short warm-up.
// Writes "start" when counting begins, then "<answers> <seconds> <answers with the warm-up>" (answers
// -1 on a failure).
int Load(const fs::path& socket, const std::string& target, const std::string& expectedBody, int connections,
         std::chrono::milliseconds duration) {
  std::atomic<bool> stop{false};
  std::atomic<bool> counting{false};
  std::atomic<long> counted{0};
  std::vector<std::future<long>> drivers;
  for (int i = 0; i < connections; ++i) {
    drivers.push_back(std::async(std::launch::async, [&] { return Drive(socket, target, expectedBody, stop, counting, counted); }));
  }
  std::this_thread::sleep_for(200ms);
  std::printf("start\n");
  std::fflush(stdout);
  counting = true;
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(duration);
  counting = false;
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const long total = counted.load();
  stop = true;
  bool failed = false;
  long all = 0;
  for (auto& d : drivers) {
    const long answers = d.get();
    failed = answers < 0 || failed;
    all += answers;
  }
  std::printf("%ld %f %ld\n", failed ? -1L : total, std::chrono::duration<double>(elapsed).count(), all);
  std::fflush(stdout);
  return failed ? 1 : 0;
}

// CPU time (user and system) of processes, in microseconds.
double ProcessCpuMicros(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  if (text.empty()) return 0;
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Run {
  double perSecond = -1;
  double cpuMicrosPerRequest = 0;
  double allocationsPerRequest = 0;
  long answers = 0;  // with the warm-up's
};

// The server's CPU time so far, and for our own server its allocations so far.
struct ServerUse {
  std::function<double()> cpuMicros;
  std::function<long()> allocations = [] { return 0L; };
};

// One run of the load child against `socket`.
Run MeasureOnce(const fs::path& socket, int connections, std::chrono::milliseconds duration, const ServerUse& server) {
  int out[2];
  if (::pipe(out) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    const std::string count = std::to_string(connections);
    const std::string millis = std::to_string(duration.count());
    ::execl("/proc/self/exe", "rest_keepalive_bench", "load", socket.c_str(), count.c_str(), millis.c_str(),
            static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  ::close(out[1]);
  FILE* lines = ::fdopen(out[0], "r");
  char line[256];
  Run run;
  if (std::fgets(line, sizeof line, lines) && std::string(line) == "start\n") {
    const double cpuBefore = server.cpuMicros();
    const long allocationsBefore = server.allocations();
    long answers = -1;
    double seconds = 0;
    long all = 0;
    if (std::fgets(line, sizeof line, lines) && std::sscanf(line, "%ld %lf %ld", &answers, &seconds, &all) == 3 && answers > 0) {
      run.perSecond = static_cast<double>(answers) / seconds;
      run.cpuMicrosPerRequest = (server.cpuMicros() - cpuBefore) / static_cast<double>(answers);
      run.allocationsPerRequest = static_cast<double>(server.allocations() - allocationsBefore) / static_cast<double>(answers);
      run.answers = all;
    }
  }
  std::fclose(lines);
  int status = 0;
  ::waitpid(child, &status, 0);
  return run;
}

// Where a run goes: a server's socket and how its use is read.
struct Target {
  fs::path socket;
  ServerUse use;
};

// The runs of one target, one per round, and its median run (by rate; its CPU and allocation figures
// go with it) with the answers of all its runs.
struct Runs {
  std::vector<Run> rounds;
  Run median;
};

// Five rounds of one run against each target in turn, so that no server always runs on a warmer or
// quieter machine. A failed run ends the measure with that run as its target's median.
std::vector<Runs> MeasureAlternating(const std::vector<Target>& targets, int connections, std::chrono::milliseconds duration) {
  constexpr int kRounds = 5;
  std::vector<Runs> runs(targets.size());
  for (int round = 0; round < kRounds; ++round) {
    for (size_t i = 0; i < targets.size(); ++i) {
      runs[i].rounds.push_back(MeasureOnce(targets[i].socket, connections, duration, targets[i].use));
      if (runs[i].rounds.back().perSecond < 0) {
        std::vector<Runs> failed(targets.size());
        failed[i].median = runs[i].rounds.back();
        return failed;
      }
    }
  }
  for (auto& own : runs) {
    std::vector<Run> sorted = own.rounds;
    std::sort(sorted.begin(), sorted.end(), [](const Run& a, const Run& b) { return a.perSecond < b.perSecond; });
    own.median = sorted[kRounds / 2];
    own.median.answers = 0;
    for (const Run& run : sorted) own.median.answers += run.answers;
  }
  return runs;
}

// The lowest and the highest of the rounds' ratios of ours to the peer's (the runs of a round follow
// each other, so they saw about the same machine).
std::pair<double, double> RatioRange(const Runs& ours, const Runs& peer) {
  double low = 0;
  double high = 0;
  for (size_t i = 0; i < ours.rounds.size(); ++i) {
    const double ratio = ours.rounds[i].perSecond / peer.rounds[i].perSecond;
    low = i == 0 ? ratio : std::min(low, ratio);
    high = i == 0 ? ratio : std::max(high, ratio);
  }
  return {low, high};
}

fs::path FindNginx() {
  for (const char* candidate : {"/usr/sbin/nginx", "/usr/bin/nginx", "/usr/local/sbin/nginx"}) {
    if (fs::exists(candidate)) return candidate;
  }
  return {};
}

// The body as an nginx string literal in single quotes.
std::string NginxQuoted(const std::string& body) {
  std::string out = "'";
  for (const char c : body) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// nginx as a child process with `workers` workers (no master for one), answering GET /small.json
// with `body` on a socket of its own in `dir`.
class Nginx {
 public:
  Nginx(const fs::path& dir, int workers, const std::string& body)
      : socket_(dir / ("nginx-" + std::to_string(workers) + ".socket")) {
    const fs::path binary = FindNginx();
    if (binary.empty()) return;
    const std::string name = "nginx-" + std::to_string(workers);
    std::ofstream(dir / (name + ".conf")) << "daemon off;\nmaster_process " << (workers > 1 ? "on" : "off") << ";\n"
                                      << "worker_processes " << workers << ";\n"
                                      << "pid " << (dir / (name + ".pid")).string() << ";\n"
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
                                      << "    location = /small.json {\n      default_type application/json;\n"
                                      << "      return 200 " << NginxQuoted(body) << ";\n    }\n  }\n}\n";
    pid_ = ::fork();
    if (pid_ == 0) {
      const std::string prefix = dir.string() + "/";
      const std::string config = (dir / (name + ".conf")).string();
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
  // CPU time of the nginx process and its workers.
  double CpuMicros() const {
    double total = ProcessCpuMicros(pid_);
    std::ifstream children("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children");
    for (pid_t worker; children >> worker;) total += ProcessCpuMicros(worker);
    return total;
  }

 private:
  fs::path socket_;
  pid_t pid_ = -1;
};

// Our server alone: rate, CPU and allocations per request, and the answers of all runs.
int MeasureOurs(const fs::path& ours, const std::vector<int>& connectionCounts, std::chrono::milliseconds seconds,
                const ServerUse& ownUse) {
  std::printf("%-12s %12s %12s %12s\n", "connections", "ours req/s", "CPU us/req", "allocs/req");
  std::fflush(stdout);
  long answers = 0;
  for (const int connections : connectionCounts) {
    const Run mine = MeasureAlternating({{ours, ownUse}}, connections, seconds).front().median;
    if (mine.perSecond < 0) {
      std::fprintf(stderr, "a measurement failed\n");
      return 1;
    }
    answers += mine.answers;
    std::printf("%-12d %12.0f %12.1f %12.2f\n", connections, mine.perSecond, mine.cpuMicrosPerRequest,
                mine.allocationsPerRequest);
    std::fflush(stdout);
  }
  std::printf("answers in all runs: %ld\n", answers);
  return 0;
}

// Our server against nginx with one worker and with four.
int CompareWithNginx(const fs::path& dir, const fs::path& ours, const std::vector<int>& connectionCounts,
                     std::chrono::milliseconds seconds, const ServerUse& ownUse, const std::string& body) {
  constexpr int kWideWorkers = 4;
  Nginx nginx(dir, 1, body);
  Nginx nginxWide(dir, kWideWorkers, body);
  if (!nginx.running() || !nginxWide.running()) {
    std::fprintf(stderr, "nginx not found\n");
    return 1;
  }
  const std::string wideName = "nginx-" + std::to_string(kWideWorkers);
  std::printf("%-12s %12s %12s %12s %8s %11s %8s %11s   %s\n", "connections", "ours req/s", "nginx-1", wideName.c_str(), "vs 1",
              "(rounds)", "vs N", "(rounds)", "server CPU us/request: ours, nginx-1, nginx-N; our allocations/request");
  std::fflush(stdout);
  const ServerUse oneUse{[&] { return nginx.CpuMicros(); }};
  const ServerUse wideUse{[&] { return nginxWide.CpuMicros(); }};
  for (const int connections : connectionCounts) {
    const auto runs = MeasureAlternating({{nginx.socket(), oneUse}, {ours, ownUse}, {nginxWide.socket(), wideUse}}, connections, seconds);
    const Run& one = runs[0].median;
    const Run& mine = runs[1].median;
    const Run& wide = runs[2].median;
    if (mine.perSecond < 0 || one.perSecond < 0 || wide.perSecond < 0) {
      std::fprintf(stderr, "a measurement failed\n");
      return 1;
    }
    const auto [oneLow, oneHigh] = RatioRange(runs[1], runs[0]);
    const auto [wideLow, wideHigh] = RatioRange(runs[1], runs[2]);
    std::printf("%-12d %12.0f %12.0f %12.0f %8.2f %5.2f-%5.2f %8.2f %5.2f-%5.2f   %.1f, %.1f, %.1f; %.2f\n", connections,
                mine.perSecond, one.perSecond, wide.perSecond, mine.perSecond / one.perSecond, oneLow, oneHigh,
                mine.perSecond / wide.perSecond, wideLow, wideHigh, mine.cpuMicrosPerRequest, one.cpuMicrosPerRequest,
                wide.cpuMicrosPerRequest, mine.allocationsPerRequest);
    std::fflush(stdout);
  }
  return 0;
}

// The machine's load averages over 1, 5 and 15 minutes.
std::string LoadAverage() {
  std::ifstream loadavg("/proc/loadavg");
  std::string one, five, fifteen;
  loadavg >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string body = app::daemon::endpoints::runtime::shared::JsonFuncs::apiJson().encode(kStatus);
  if (argc == 5 && std::string(argv[1]) == "load") {
    return Load(argv[2], "/small.json", body, std::stoi(argv[3]), std::chrono::milliseconds(std::stol(argv[4])));
  }
  const auto seconds = std::chrono::milliseconds(static_cast<long>(1000 * (argc > 1 ? std::stod(argv[1]) : 1.0)));
  std::vector<int> connectionCounts{1, 4, 16};
  if (argc > 2) {
    connectionCounts.clear();
    std::stringstream list(argv[2]);
    for (std::string item; std::getline(list, item, ',');) connectionCounts.push_back(std::stoi(item));
  }

  std::string pattern = (fs::temp_directory_path() / "endpoints-bench-XXXXXX").string();
  const fs::path dir = ::mkdtemp(pattern.data());
  // nginx's workers may run as another user (a master started as root hands them to "nobody").
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                           fs::perms::others_exec);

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
  const ServerUse ownUse{[] {
                           rusage usage{};
                           ::getrusage(RUSAGE_SELF, &usage);
                           return 1e6 * static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                                  static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
                         },
                         [] { return quill::runtime::bench::AllocationsSoFar(); }};
  std::printf("small JSON answer (%zu bytes), keep-alive GET over a Unix socket, median of 5 runs of %.1f s; load average %s\n",
              body.size(), seconds.count() / 1000.0, LoadAverage().c_str());
  const bool oursOnly = argc > 3 && std::string(argv[3]) == "ours";
  const int result = oursOnly ? MeasureOurs(ours, connectionCounts, seconds, ownUse)
                              : CompareWithNginx(dir, ours, connectionCounts, seconds, ownUse, body);
  std::printf("load average %s\n", LoadAverage().c_str());
  serverJob->Cancel("benchmark done");
  quill::runtime::RunBlocking([serverJob]() -> Task<void> { co_await quill::runtime::Join(serverJob); });
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return result;
}
