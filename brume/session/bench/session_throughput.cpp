// A 64 MiB text stream through `brume-session run` to a drained pseudo-terminal, against tmux
// doing the same job in the same run: each program runs the stream's command as its session, on a
// terminal of 80 by 24 whose other side this harness reads as fast as it can.
//
//   session_throughput <path of brume-session> [rounds]

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

const char* kStream = "yes 'the quick brown fox jumps over the lazy dog 0123456789' | head -c 67108864";

// Runs argv on a new terminal, drains it, and gives the seconds until the program exits.
double drained_run(std::vector<std::string> argv, size_t& drained) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  grantpt(master);
  unlockpt(master);
  std::string slave_name = ptsname(master);
  winsize ws{};
  ws.ws_col = 80;
  ws.ws_row = 24;
  ioctl(master, TIOCSWINSZ, &ws);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    setsid();
    int slave = open(slave_name.c_str(), O_RDWR);
    ioctl(slave, TIOCSCTTY, 0);
    dup2(slave, 0);
    dup2(slave, 1);
    dup2(slave, 2);
    close(master);
    setenv("TERM", "xterm-256color", 1);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  std::vector<char> buffer(1 << 16);
  drained = 0;
  int status = 0;
  for (;;) {
    pollfd entry{master, POLLIN, 0};
    if (poll(&entry, 1, 50) > 0) {
      ssize_t n = read(master, buffer.data(), buffer.size());
      if (n > 0) drained += size_t(n);
    }
    if (waitpid(pid, &status, WNOHANG) == pid) break;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  close(master);
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <brume-session> [rounds]\n", argv[0]);
    return 2;
  }
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  char dir[] = "/tmp/bsbench-XXXXXX";
  mkdtemp(dir);
  std::string tmux_socket = "bsbench-" + std::to_string(getpid());
  double best_brume = 1e9, best_tmux = 1e9;
  for (int round = 0; round < rounds; ++round) {
    size_t drained = 0;
    const char* ids[] = {"benchaaaaaaa", "benchbbbbbbb", "benchccccccc", "benchddddddd", "bencheeeeeee"};
    double b = drained_run({argv[1], "--session-dir", dir, "run", "--id", ids[round % 5], "--", "/bin/sh", "-c", kStream},
                           drained);
    std::printf("brume-session round %d: %.3f s, %zu bytes drained\n", round, b, drained);
    double t = drained_run({"tmux", "-L", tmux_socket, "-f", "/dev/null", "new-session", "-x", "80", "-y", "24", kStream},
                           drained);
    std::printf("tmux          round %d: %.3f s, %zu bytes drained\n", round, t, drained);
    best_brume = std::min(best_brume, b);
    best_tmux = std::min(best_tmux, t);
  }
  std::system(("tmux -L " + tmux_socket + " kill-server 2>/dev/null").c_str());
  std::system(("rm -rf " + std::string(dir)).c_str());
  std::printf("best: brume-session %.3f s, tmux %.3f s, ratio brume/tmux %.2f\n", best_brume, best_tmux,
              best_brume / best_tmux);
  return 0;
}
