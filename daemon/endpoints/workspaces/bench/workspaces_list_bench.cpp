// Requests per second of GET /workspaces with 2,000 workspaces: the built daemon against nginx serving
// the same JSON as a static file, both on Unix sockets, driven by the same keep-alive load threads in
// this program. Runs as an unprivileged user (the daemon refuses root); nginx must be in /usr/sbin or
// on PATH.
//
//   endpoints_workspaces_list_bench [seconds per server = 3] [connections = 8]

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kWorkspaces = 2000;

// Returns a connected stream socket that the caller must close, or -1 with nothing left open. The
// address starts zeroed and at most one byte less than the field is copied, so the path stays
// null-terminated.
int Dial(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  ::close(fd);
  return -1;
}

// One HTTP/1.1 exchange on a kept-alive connection: the status and the body, none when it broke.
struct Exchange {
  // Borrowed: the struct has no destructor, so whoever dialled the connection closes it after the
  // last exchange.
  int fd;
  // Bytes received but not yet consumed. Anything that arrives beyond one answer stays here and
  // starts the next one.
  std::string pending;

  std::optional<std::pair<int, std::string>> send(const std::string& request) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the whole benchmark. A partial write counts as a broken connection.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return std::nullopt;
    size_t head;
    // The blank line that ends the headers can be split over two reads, so the whole buffer is
    // searched again after each fill.
    while ((head = pending.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    const std::string headers = pending.substr(0, head);
    size_t length = 0;
    // Both spellings are tried because the two servers may write the name differently. With
    // neither present the length stays 0 and the body is empty.
    for (const char* name : {"Content-Length: ", "content-length: "}) {
      if (const auto at = headers.find(name); at != std::string::npos) length = std::stoul(headers.substr(at + std::strlen(name)));
    }
    // The 4 is the length of the blank-line separator: with headers of 100 bytes and a body of 50,
    // reading goes on until 154 bytes are there.
    while (pending.size() < head + 4 + length) {
      if (!fill()) return std::nullopt;
    }
    // "HTTP/1.1 " is 9 characters, so for "HTTP/1.1 200 OK" the number is read from "200" and
    // stops at the space.
    std::pair<int, std::string> answer{std::atoi(headers.c_str() + 9), pending.substr(head + 4, length)};
    pending.erase(0, head + 4 + length);
    return answer;
  }
  // Appends whatever one read delivers, up to 64 KiB. False means that the peer closed (0) or the
  // read failed (-1).
  bool fill() {
    char chunk[65536];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    pending.append(chunk, static_cast<size_t>(n));
    return true;
  }
};

std::optional<std::pair<int, std::string>> Once(const fs::path& socket, const std::string& request) {
  const int fd = Dial(socket);
  if (fd < 0) return std::nullopt;
  Exchange exchange{fd, {}};
  auto answer = exchange.send(request);
  ::close(fd);
  return answer;
}

// Starts a program with exactly the given environment and both output streams in one file. The
// parent returns at once with the child's pid, so readiness has to be polled separately and the
// child reaped by the caller.
pid_t Spawn(std::vector<std::string> argv, const std::vector<std::string>& environment, const fs::path& output) {
  const pid_t child = ::fork();
  if (child != 0) return child;
  std::vector<char*> args, env;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // execve takes mutable pointers while the environment is const, so the strings are copied. The
  // copies must live until execve, since env points into them.
  std::vector<std::string> entries = environment;
  for (auto& e : entries) env.push_back(e.data());
  env.push_back(nullptr);
  std::freopen(output.c_str(), "w", stdout);
  std::freopen(output.c_str(), "a", stderr);
  ::execve(argv[0].c_str(), args.data(), env.data());
  // Reached only when execve fails. _Exit leaves without running exit handlers or flushing stdio
  // buffers inherited from the parent, and 127 is the shell's status for a command not found.
  std::_Exit(127);
}

// Makes up to 3000 tries with 10 ms pauses, so at least 30 seconds pass before it gives up. Every
// try dials anew, so a socket that does not exist yet is just one more failed try.
bool AwaitAnswer(const fs::path& socket, const std::string& target) {
  for (int i = 0; i < 3000; ++i) {
    if (auto answer = Once(socket, "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n"); answer && answer->first == 200) return true;
    std::this_thread::sleep_for(10ms);  // a start-up poll, not a test barrier
  }
  return false;
}

// Answers per second over `connections` keep-alive connections for `duration`; -1 on a wrong answer.
double Load(const fs::path& socket, const std::string& expected, int connections, std::chrono::milliseconds duration) {
  std::atomic<bool> stop{false};
  std::atomic<long> answers{0};
  std::atomic<bool> wrong{false};
  const std::string request = "GET /workspaces HTTP/1.1\r\nHost: localhost\r\n\r\n";
  std::vector<std::thread> threads;
  for (int i = 0; i < connections; ++i) {
    threads.emplace_back([&] {
      // Each thread has its own connection and buffer, so exchanges need no lock. A failed dial
      // leaves -1 here, the first send on it fails, and the run is marked wrong.
      Exchange exchange{Dial(socket), {}};
      // The flag is looked at only between exchanges, so an answer under way is still read in full
      // and counted.
      while (!stop.load(std::memory_order_relaxed)) {
        const auto answer = exchange.send(request);
        if (!answer || answer->first != 200 || answer->second != expected) {
          wrong = true;
          break;
        }
        // Relaxed order is enough for a plain tally, because the total is read only after the
        // joins, which make all increments visible.
        answers.fetch_add(1, std::memory_order_relaxed);
      }
      ::close(exchange.fd);
    });
  }
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(duration);
  stop = true;
  for (auto& t : threads) t.join();
  // The clock is read after the joins so that the time also covers the answers finished after the
  // stop flag was set.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return wrong ? -1 : static_cast<double>(answers.load()) / seconds;
}

std::string Nginx() {
  for (const char* candidate : {"/usr/sbin/nginx", "/usr/bin/nginx"}) {
    if (fs::exists(candidate)) return candidate;
  }
  return "nginx";
}

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() == 0) {
    std::fprintf(stderr, "run as an unprivileged user: the daemon refuses root\n");
    return 2;
  }
  // Fractions are kept down to the millisecond: an argument of 0.5 gives 500 ms.
  const auto duration = std::chrono::milliseconds(static_cast<long>(1000 * (argc > 1 ? std::atof(argv[1]) : 3.0)));
  const int connections = argc > 2 ? std::atoi(argv[2]) : 8;
  char pattern[] = "/tmp/vwb-XXXXXX";
  // mkdtemp writes the generated name into its argument, which is why the pattern is a local array
  // and not a literal.
  const fs::path home = ::mkdtemp(pattern);
  for (const char* sub : {"run", "data", "logs", "nginx"}) fs::create_directories(home / sub);
  // The directory is handed over as XDG_RUNTIME_DIR, which the XDG specification wants accessible
  // to its owner alone.
  fs::permissions(home / "run", fs::perms::owner_all);
  std::ofstream(home / "data" / "static_config.json") << R"({"observability.corvane.reporting": "off"})";
  const std::vector<std::string> environment = {
      "PATH=/usr/bin:/bin", "HOME=" + home.string(), "VELMORA_DAEMON_DATA_DIRECTORY=" + (home / "data").string(),
      "VELMORA_DAEMON_LOG_DIRECTORY=" + (home / "logs").string(), "VELMORA_DAEMON_CACHE_DIRECTORY=" + (home / "cache").string(),
      "VELMORA_DAEMON_BUNDLES_DIRECTORY=" + (home / "bundles").string(), "XDG_RUNTIME_DIR=" + (home / "run").string()};
  const pid_t daemon = Spawn({VELMORAD_BINARY, "run"}, environment, home / "daemon.out");
  fs::path daemonSocket;
  for (int i = 0; i < 3000 && daemonSocket.empty(); ++i) {
    // The socket's file name is not assumed: an entry that appears in the run directory is taken
    // as the socket.
    for (const auto& entry : fs::directory_iterator(home / "run")) daemonSocket = entry.path();
    if (daemonSocket.empty()) std::this_thread::sleep_for(10ms);
  }
  // A socket file exists from bind on, before connections are accepted, so its presence alone does
  // not show that the daemon answers.
  if (daemonSocket.empty() || !AwaitAnswer(daemonSocket, "/status")) {
    std::fprintf(stderr, "the daemon did not start\n");
    ::kill(daemon, SIGKILL);
    return 1;
  }

  std::string batch = R"({"workspaces":[)";
  for (int i = 0; i < kWorkspaces; ++i) {
    batch += (i ? "," : "") + std::string(R"({"path":"/home/user/projects/project-)") + std::to_string(i) +
             R"(","title":"project-)" + std::to_string(i) + R"(","productCodes":["LK","PY"],"lastModified":1700000000000})";
  }
  batch += "]}";
  const auto stored = Once(daemonSocket, "POST /larkspur/workspaces/batch HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                                         "Content-Length: " + std::to_string(batch.size()) + "\r\n\r\n" + batch);
  const auto listed = Once(daemonSocket, "GET /workspaces HTTP/1.1\r\nHost: localhost\r\n\r\n");
  if (!stored || stored->first != 200 || !listed || listed->first != 200) {
    std::fprintf(stderr, "the workspaces were not stored\n");
    ::kill(daemon, SIGKILL);
    return 1;
  }
  // The daemon's own listing becomes both the expected body and nginx's file, so both servers are
  // measured on identical bytes.
  const std::string json = listed->second;
  std::ofstream(home / "nginx" / "workspaces.json", std::ios::binary) << json;

  // nginx at its best for a static file: all cores, sendfile, the file's descriptor cached, no log.
  const fs::path nginxSocket = home / "nginx.socket";
  const std::string temps = (home / "nginx").string();
  // "daemon off" keeps the spawned process as nginx's master, so the pid from Spawn is the one to
  // signal and wait for. The temporary paths lie under the scratch directory because an
  // unprivileged user may be unable to create the default ones.
  std::ofstream(home / "nginx" / "nginx.conf")
      << "daemon off;\nworker_processes auto;\npid " << (home / "nginx" / "nginx.pid").string() << ";\n"
      << "error_log " << (home / "nginx" / "error.log").string() << ";\nevents { worker_connections 1024; }\n"
      << "http {\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n  keepalive_requests 1000000;\n"
      << "  client_body_temp_path " << temps << ";\n  proxy_temp_path " << temps << ";\n  fastcgi_temp_path " << temps << ";\n"
      << "  uwsgi_temp_path " << temps << ";\n  scgi_temp_path " << temps << ";\n"
      << "  open_file_cache max=16 inactive=60s;\n  open_file_cache_valid 60s;\n"
      << "  server {\n    listen unix:" << nginxSocket.string() << ";\n"
      << "    location = /workspaces { default_type application/json; alias " << (home / "nginx" / "workspaces.json").string() << "; }\n"
      << "  }\n}\n";
  const pid_t nginx = Spawn({Nginx(), "-p", (home / "nginx").string(), "-e", (home / "nginx" / "error.log").string(), "-c",
                             (home / "nginx" / "nginx.conf").string()},
                            environment, home / "nginx.out");
  const bool nginxUp = AwaitAnswer(nginxSocket, "/workspaces");

  // The servers are loaded one after the other, so neither run competes with the other's traffic.
  const double ours = Load(daemonSocket, json, connections, duration);
  const double theirs = nginxUp ? Load(nginxSocket, json, connections, duration) : -1;
  std::printf("GET /workspaces, %d workspaces (%zu bytes), %d connections, %.1f s each\n", kWorkspaces, json.size(), connections,
              static_cast<double>(duration.count()) / 1000);
  // A ratio above 1 means the daemon was faster: 50,000 against 40,000 gives 1.250. Without a
  // valid nginx rate it prints 0.
  std::printf("velmorad: %.0f requests/s\nnginx:    %.0f requests/s\nratio velmorad/nginx: %.3f\n", ours, theirs,
              theirs > 0 ? ours / theirs : 0.0);
  ::kill(nginx, SIGTERM);
  ::kill(daemon, SIGTERM);
  ::waitpid(nginx, nullptr, 0);
  ::waitpid(daemon, nullptr, 0);
  // The overload with an error code does not throw on a failed removal, so leftovers cannot change
  // the exit status.
  std::error_code ignored;
  fs::remove_all(home, ignored);
  return ours > 0 && theirs > 0 ? 0 : 1;
}
