// Ping round trips per second: the built libbrume_ide.so (as the IDE calls it) against a
// vscode-jsonrpc server on a stdio pipe (Node, from /work/peers or BRUME_IDE_PEERS), over 1 and 8
// connections at once, one per thread. Then the process's CPU time over ten seconds in which no
// line arrives, with the host's workers still alive from the round trips.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

extern char** environ;

namespace {

// The library's C functions, looked up by name at run time so that calls go through the exported
// symbols. The static in get() loads them once, even when benchmark threads arrive together, and
// the library stays loaded until the process ends.
struct Library {
  int32_t (*connect)(uint64_t*);
  int32_t (*send)(uint64_t, const uint8_t*, uint64_t);
  int32_t (*receive)(uint64_t, int64_t, uint8_t**, uint64_t*);
  void (*free)(uint8_t*, uint64_t);

  static Library& get() {
    static Library l = [] {
      const char* path = std::getenv("BRUME_IDE_LIBRARY");
      // RTLD_NOW binds the library's symbols at load time, which keeps lazy binding out of the
      // measured loops.
      void* h = dlopen(path ? path : "libbrume_ide.so", RTLD_NOW);
      if (!h) {
        std::fprintf(stderr, "%s\n", dlerror());
        std::abort();
      }
      Library l{};
      l.connect = reinterpret_cast<decltype(l.connect)>(dlsym(h, "brume_ide_connect"));
      l.send = reinterpret_cast<decltype(l.send)>(dlsym(h, "brume_ide_send"));
      l.receive = reinterpret_cast<decltype(l.receive)>(dlsym(h, "brume_ide_receive"));
      l.free = reinterpret_cast<decltype(l.free)>(dlsym(h, "brume_ide_free"));
      return l;
    }();
    return l;
  }
};

// The newline stands outside the raw string, where the escape works, and ends the message, as the
// interface takes one per line.
const std::string kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"channel":"bmhp-root://"}})" "\n";

void receive_one(Library& lib, uint64_t c) {
  uint8_t* buffer;
  uint64_t length;
  if (lib.receive(c, -1, &buffer, &length) != 0) std::abort();
  // The buffer came from the library, so it goes back through the library's own function with the
  // reported length.
  lib.free(buffer, length);
}

// Gives each index, which must be below 64, its own connection, opened on first use and kept for
// later benchmarks. Zero marks a free slot. The lock is held through the handshake, so first uses
// run one after another.
uint64_t brume_connection(int index) {
  static std::mutex mutex;
  static std::array<uint64_t, 64> connections{};
  std::lock_guard lock(mutex);
  if (!connections[index]) {
    Library& lib = Library::get();
    lib.connect(&connections[index]);
    const std::string init =
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"channel":"bmhp-root://","protocolVersions":["1.0.0"],"clientId":"bench","_meta":{"x-brume-ide":{"version":"1.0.0"}}}})" "\n";
    lib.send(connections[index], reinterpret_cast<const uint8_t*>(init.data()), init.size());
    // Takes the reply to initialize, which could otherwise be received in place of the first
    // ping's reply.
    receive_one(lib, connections[index]);
  }
  return connections[index];
}

void BM_BrumeIdePing(benchmark::State& state) {
  Library& lib = Library::get();
  // Loading and the handshake happen before the loop and so stay outside the measured time.
  const uint64_t c = brume_connection(state.thread_index());
  for (auto _ : state) {
    lib.send(c, reinterpret_cast<const uint8_t*>(kPing.data()), kPing.size());
    receive_one(lib, c);
  }
  // The threads' counters are added up, so with 8 threads the rate is the total over all
  // connections.
  state.counters["round_trips"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}

// One vscode-jsonrpc server process per thread, spoken to with Content-Length frames.
struct NodePeer {
  pid_t pid = 0;
  int to = -1, from = -1;
  // Bytes read but not yet used. A read can end inside a frame, so they are kept between calls.
  std::string pending;

  static NodePeer& get(int index) {
    static std::mutex mutex;
    static std::array<NodePeer, 64> peers;
    std::lock_guard lock(mutex);
    NodePeer& p = peers[index];
    if (!p.pid) p.start();
    // The reference stays valid without the lock, since the array does not move its elements. From
    // here on the peer belongs to the one thread with this index.
    return p;
  }

  void start() {
    const char* peers = std::getenv("BRUME_IDE_PEERS");
    const std::string root = peers ? peers : "/work/peers";
    const std::string node_path = "NODE_PATH=" + root + "/node_modules";
    int in[2], out[2];
    // "in" feeds the child's standard input and "out" brings back its standard output; element 0
    // is the read end, element 1 the write end.
    if (pipe(in) || pipe(out)) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // If the child kept its copy of the write end, it would not see the end of its own input.
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string script = BRUME_IDE_BENCH_DIR "/vscode_ping_server.js";
    char* argv[] = {const_cast<char*>("node"), script.data(), nullptr};
    std::string path = std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin");
    char* envp[] = {const_cast<char*>(node_path.c_str()), path.data(), nullptr};
    if (posix_spawnp(&pid, "node", &actions, nullptr, argv, envp) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    // The parent gives up the child's ends. With out[1] still open here, the end of the server
    // would leave read() waiting instead of returning 0.
    close(in[0]);
    close(out[1]);
    to = in[1];
    from = out[0];
  }

  void round_trip() {
    static const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{}})";
    static const std::string frame = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    // The frame is under a hundred bytes and goes into the pipe in one piece, so a short write
    // counts as an error.
    if (write(to, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) std::abort();
    for (;;) {
      const size_t header_end = pending.find("\r\n\r\n");
      if (header_end != std::string::npos) {
        const size_t at = pending.find("Content-Length: ");
        // 16 is the length of "Content-Length: ", so the digits start right behind it.
        const size_t length = std::strtoul(pending.c_str() + at + 16, nullptr, 10);
        // A reply is complete once the header, the 4 bytes of its blank line and the whole body
        // are there. Until then the loop reads on, and bytes beyond the reply stay pending.
        if (pending.size() >= header_end + 4 + length) {
          pending.erase(0, header_end + 4 + length);
          return;
        }
      }
      char buffer[4096];
      const ssize_t n = read(from, buffer, sizeof buffer);
      if (n <= 0) std::abort();
      pending.append(buffer, n);
    }
  }
};

void BM_VscodeJsonrpcPing(benchmark::State& state) {
  NodePeer& peer = NodePeer::get(state.thread_index());
  peer.round_trip();  // the server is up
  for (auto _ : state) peer.round_trip();
  state.counters["round_trips"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}

double process_cpu_seconds() {
  rusage usage{};
  // RUSAGE_SELF covers all threads of this process, so the library's workers count, but the Node
  // servers, being processes of their own, do not.
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// One receive that waits ten seconds on a connection to which nothing comes, after a round trip.
void BM_BrumeIdeIdleCpu(benchmark::State& state) {
  Library& lib = Library::get();
  const uint64_t c = brume_connection(0);
  for (auto _ : state) {
    lib.send(c, reinterpret_cast<const uint8_t*>(kPing.data()), kPing.size());
    receive_one(lib, c);
    const double before = process_cpu_seconds();
    uint8_t* buffer;
    uint64_t length;
    // 7 is BRUME_IDE_TIMEOUT. Another status would mean that the wait was cut short and the figure
    // did not cover ten seconds.
    if (lib.receive(c, 10000, &buffer, &length) != 7) std::abort();  // timed out
    state.counters["cpu_ms_in_10s"] = (process_cpu_seconds() - before) * 1000;
  }
}

}  // namespace

BENCHMARK(BM_BrumeIdePing)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_VscodeJsonrpcPing)->Threads(1)->Threads(8)->UseRealTime();
// One iteration is fixed because each takes ten seconds and overwrites the counter.
BENCHMARK(BM_BrumeIdeIdleCpu)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_MAIN();
