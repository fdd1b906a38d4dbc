// The agent's HTTP/2 and gRPC serving against gRPC C++'s own server, both serving the same test
// service over loopback TCP to the same gRPC C++ client. Each server runs in a child process of its
// own (this program, started again with "serve ours" or "serve grpc"), so that its CPU time and
// resident memory can be read from /proc.
//
//   ombrix_transport_serving_bench [seconds per measurement = 2] [idle connections = 2000] [churn rounds = 9]
//                                  [measurements = memory,unary,connections,streams] [rounds = 3]
//
// The clients run in child processes too. Unary calls are made two ways. Through the blocking stub,
// a thread per caller: the callers on one channel share a process, and a caller on a channel of its
// own has one. This client hands every call between its threads and costs more CPU per call than
// either server, so with 8 callers on one channel it bounds what both servers show. Through the
// asynchronous stub: 8 callers in one process, each keeping one call outstanding and issuing the
// next as soon as its answer arrived, the cheapest of gRPC C++'s clients per call (its callback API
// costs about twice as much): on one completion queue polled by one thread, the callers sharing one
// channel or having one each, and on two queues polled by a thread each, the callers sharing one
// channel (one polling thread is saturated by 8 callers on one channel; two are not). Every answer
// is checked. One process per stream; streamed messages are counted, not parsed or copied, so a
// stream's client costs less than its server. Each measurement alternates the servers for the
// rounds and reports the medians with each side's range over the rounds; the machine's load average
// is printed before and after (other work on the machine, and the clients on the same CPUs as the
// servers, move the figures).
//
// Reported: unary calls/s with 1 and 8 callers (8 callers on one channel and on a channel each,
// blocking and asynchronous), server and client CPU microseconds per unary call, the share of a CPU
// the busiest thread of the server and of a client used (near 100% that thread bounds the row),
// calls/s of one caller that connects for each call and closes after it (with the CPU per
// connection), MiB/s of 1 MiB messages for 1 and 8 concurrent streams with the CPU per MiB, and the
// server's resident memory idle, with the idle connections open, and after the churn.

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/client_unary_call.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ombrix.grpc.pb.h"
#include "ombrix/protocol/handlers.h"
#include "ombrix/protocol/ombrix_messages.h"
#include "ombrix/service/ombrix_grpc_server.h"
#include "ombrix/transport/tcp_server.h"
#include "test_service.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace ombrix;
using Clock = std::chrono::steady_clock;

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

// The listing through the agent's own codec, as the agent's handlers encode: a 1 MiB name is sent
// from the message where it lies.
void BindOwnCodecListing(service::OmbrixGrpcServer& server) {
  using protocol::DirectoryListing;
  using protocol::ListDirectoryRequest;
  using Stream = transport::MessageStream<DirectoryListing>;
  server.Bind("ListDirectory",
              transport::ServerStreamingMethod<ListDirectoryRequest, DirectoryListing>{
                  &protocol::ReadMessage<ListDirectoryRequest>, &protocol::EncodePayload<DirectoryListing>,
                  [](transport::Request<ListDirectoryRequest> request)
                      -> asio::awaitable<transport::StatusOr<transport::Response<Stream>>> {
                    const auto listing = testing_service::ParseListing(request.message.path ? request.message.path->path : "");
                    auto next = std::make_shared<int>(0);
                    Stream stream([listing, next]() -> asio::awaitable<std::optional<Stream::Item>> {
                      if (*next >= listing.n) co_return std::nullopt;
                      const int index = (*next)++;
                      DirectoryListing item;
                      item.names.push_back(testing_service::ListingName(listing, index));
                      co_return Stream::Item(std::move(item));
                    });
                    co_return transport::Response<Stream>{{}, std::move(stream), {}};
                  }});
}

void RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Child: serves until standard input ends; the port goes to standard output as one line.
int Serve(const std::string& which) {
  RaiseDescriptorLimit();
  if (which == "grpc") {
    ReferenceService reference;
    int port = 0;
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&reference);
    builder.SetMaxSendMessageSize(-1);
    auto server = builder.BuildAndStart();
    std::printf("%d\n", port);
    std::fflush(stdout);
    char byte;
    while (::read(0, &byte, 1) > 0) {
    }
    server->Shutdown();
    return 0;
  }
  asio::io_context io;
  auto shutdown = transport::ShutdownSignal::Create();
  transport::TcpConnectionSpec listen_at{"127.0.0.1", std::nullopt, false};
  auto listener = transport::BindTcpListener(io.get_executor(), listen_at, false);
  const int port = listener.local_endpoint().port();
  service::OmbrixGrpcServer server;
  testing_service::BindTestMethods(server);
  BindOwnCodecListing(server);
  auto incoming = transport::MakeTcpConnectionSource(std::move(listener), nullptr, nullptr, shutdown);
  asio::co_spawn(io, transport::ServeConnections(*incoming, server.AsCallHandler(), shutdown), asio::detached);
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i) threads.emplace_back([&] { io.run(); });
  std::printf("%d\n", port);
  std::fflush(stdout);
  char byte;
  while (::read(0, &byte, 1) > 0) {
  }
  std::_Exit(0);
}

// User and system CPU time in microseconds from a /proc stat file (of a process or of a thread); 0
// once the thread has ended (its file then fails to read, which a stream would throw for).
double StatCpuMicros(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buffer[1024];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (n <= 0) return 0;
  const std::string text(buffer, static_cast<std::size_t>(n));
  const auto end_of_name = text.rfind(')');
  if (end_of_name == std::string::npos || end_of_name + 2 > text.size()) return 0;
  std::istringstream fields(text.substr(end_of_name + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The CPU microseconds of each thread of process `pid` so far, by thread id.
std::map<std::string, double> ThreadCpuMicros(pid_t pid) {
  std::map<std::string, double> threads;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (fs::directory_iterator entry(tasks, ec), end; !ec && entry != end; entry.increment(ec)) {
    const std::string tid = entry->path().filename().string();
    threads[tid] = StatCpuMicros(tasks + "/" + tid + "/stat");
  }
  return threads;
}

// The share of one CPU that the busiest thread used between two readings `micros` apart.
double BusiestThread(const std::map<std::string, double>& before, const std::map<std::string, double>& after,
                     double micros) {
  double busiest = 0;
  for (const auto& [tid, cpu] : after) {
    const auto earlier = before.find(tid);
    busiest = std::max(busiest, cpu - (earlier == before.end() ? 0 : earlier->second));
  }
  return micros > 0 ? busiest / micros : 0;
}

// This program started again with `args`, its standard input and output on pipes to this process.
// Closing its input (at destruction) tells it to end; the destructor then waits for it.
class Child {
 public:
  explicit Child(const std::vector<std::string>& args) {
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) throw std::runtime_error("pipe");
    std::vector<char*> argv{const_cast<char*>("serving_bench")};
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(to_child[0], 0);
      ::dup2(from_child[1], 1);
      ::close(to_child[1]);
      ::close(from_child[0]);
      ::execv("/proc/self/exe", argv.data());
      std::_Exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    to_ = to_child[1];
    from_ = from_child[0];
  }
  ~Child() {
    ::close(to_);
    ::close(from_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  pid_t pid() const { return pid_; }
  std::string ReadLine() {
    std::string line;
    char c;
    while (::read(from_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  void Send(char command) { [[maybe_unused]] auto n = ::write(to_, &command, 1); }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};

// A server child and its port.
class ServerProcess {
 public:
  explicit ServerProcess(const std::string& which) : name_(which), child_({"serve", which}) {
    port_ = std::stoi(child_.ReadLine());
  }
  int port() const { return port_; }
  const std::string& name() const { return name_; }

  // User and system CPU time so far, in microseconds.
  double CpuMicros() const { return StatCpuMicros("/proc/" + std::to_string(child_.pid()) + "/stat"); }
  std::map<std::string, double> ThreadCpu() const { return ThreadCpuMicros(child_.pid()); }
  double ResidentMiB() const {
    std::ifstream status("/proc/" + std::to_string(child_.pid()) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
  }
  std::size_t OpenDescriptors() const {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/" + std::to_string(child_.pid()) + "/fd")) ++n;
    return n;
  }

 private:
  std::string name_;
  Child child_;
  int port_ = 0;
};

std::shared_ptr<grpc::Channel> Channel(int port) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args);
}

double UnaryCall(grpc::Channel& channel) {
  static const grpc::internal::RpcMethod kTest("/ombrix_grpc.OmbrixGrpc/Test", grpc::internal::RpcMethod::NORMAL_RPC);
  ombrix_grpc::TestRequest request;
  request.set_request_data("ping");
  grpc::ClientContext context;
  ombrix_grpc::TestResponse response;
  const auto status = grpc::internal::BlockingUnaryCall<ombrix_grpc::TestRequest, ombrix_grpc::TestResponse, grpc::protobuf::MessageLite, grpc::protobuf::MessageLite>(&channel, kTest, &context, request, &response);
  return status.ok() && response.response_data() == "ping" ? 1 : -1;
}

// A connection of its own for one unary call: connect, call, close.
double ShortConnectionCall(int port) {
  auto channel = Channel(port);
  return UnaryCall(*channel);
}

}  // namespace

// A streamed message that the client only counts: its bytes are neither parsed nor copied, so that
// the client costs far less than the servers it measures.
struct CountedMessage {
  std::size_t bytes = 0;
};

template <>
class grpc::SerializationTraits<CountedMessage> {
 public:
  static grpc::Status Serialize(const CountedMessage&, grpc::ByteBuffer*, bool*) {
    return {grpc::StatusCode::UNIMPLEMENTED, "receive only"};
  }
  static grpc::Status Deserialize(grpc::ByteBuffer* buffer, CountedMessage* message) {
    message->bytes = buffer->Length();
    buffer->Clear();
    return grpc::Status::OK;
  }
};

namespace {

// One stream of sixteen 1 MiB messages; returns the MiB received.
double BigStream(grpc::Channel& channel) {
  static const grpc::internal::RpcMethod kListDirectory("/ombrix_grpc.OmbrixGrpc/ListDirectory",
                                                        grpc::internal::RpcMethod::SERVER_STREAMING);
  ombrix_grpc::ListDirectoryRequest request;
  request.mutable_path()->set_path("big:16");
  grpc::ClientContext context;
  std::unique_ptr<grpc::ClientReader<CountedMessage>> reader(
      grpc::internal::ClientReaderFactory<CountedMessage>::Create(&channel, kListDirectory, &context, request));
  CountedMessage item;
  std::size_t bytes = 0;
  while (reader->Read(&item)) bytes += item.bytes;
  return reader->Finish().ok() ? static_cast<double>(bytes) / (1 << 20) : -1;
}

double CpuMicrosOfThisProcess() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto micros = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return micros(usage.ru_utime) + micros(usage.ru_stime);
}

// What a client child counts, shared by its callers: a caller records each call it finished and
// stops once told to or once a call failed.
struct Tally {
  std::atomic<bool> stop{false}, counting{false}, failed{false};
  std::atomic<int> started{0};
  std::atomic<double> done{0};

  // `amount` is what the call delivered, negative if it failed; `first` is the caller's own flag
  // for its first call. Returns whether the caller goes on.
  bool Record(double amount, bool& first) {
    if (amount < 0) failed = true;
    if (first) {
      first = false;
      started.fetch_add(1);
      started.notify_one();
    }
    if (amount < 0) return false;
    if (counting.load(std::memory_order_relaxed)) done.fetch_add(amount, std::memory_order_relaxed);
    return !stop.load(std::memory_order_relaxed);
  }
  void AwaitStarted(int callers) {
    for (int seen = started.load(); seen < callers; seen = started.load()) started.wait(seen);
  }
};

// Callers that each keep one unary call outstanding through gRPC C++'s asynchronous API, caller i on
// channel i % channels and on completion queue i % queues, each queue polled by a thread of its own;
// each caller issues its next call as soon as its answer arrived. gRPC's callback API costs its
// client about twice the CPU per call here (its answers arrive on gRPC's own threads).
class QueuedUnaryCallers {
 public:
  QueuedUnaryCallers(const std::vector<std::shared_ptr<grpc::Channel>>& pool, int callers, int queues, Tally& tally)
      : tally_(tally), queues_(static_cast<std::size_t>(queues)), slots_(static_cast<std::size_t>(callers)) {
    request_.set_request_data("ping");
    for (const auto& channel : pool) stubs_.push_back(ombrix_grpc::OmbrixGrpc::NewStub(channel));
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      slots_[i].stub = stubs_[i % stubs_.size()].get();
      slots_[i].queue = &queues_[i % queues_.size()];
      ++slots_[i].queue->outstanding;
    }
  }

  // Returns once every caller stopped.
  void Run() {
    for (auto& slot : slots_) Issue(slot);
    std::vector<std::thread> threads;
    for (auto& queue : queues_) {
      if (queue.outstanding == 0) queue.queue.Shutdown();  // more queues than callers
      threads.emplace_back([&] { Poll(queue); });
    }
    for (auto& thread : threads) thread.join();
  }

 private:
  struct Queue {
    grpc::CompletionQueue queue;
    int outstanding = 0;  // callers not stopped yet; counted down by the queue's poller
  };
  struct Slot {
    ombrix_grpc::OmbrixGrpc::Stub* stub = nullptr;
    Queue* queue = nullptr;
    std::unique_ptr<grpc::ClientAsyncResponseReader<ombrix_grpc::TestResponse>> reader;
    std::optional<grpc::ClientContext> context;
    ombrix_grpc::TestResponse response;
    grpc::Status status;
    bool first = true;
  };

  // The queue's poller alone touches its callers. Once the last of them stops it shuts the queue down,
  // which ends it.
  void Poll(Queue& queue) {
    void* tag = nullptr;
    bool ok = false;
    while (queue.queue.Next(&tag, &ok)) {
      auto& slot = *static_cast<Slot*>(tag);
      const bool answered = ok && slot.status.ok() && slot.response.response_data() == "ping";
      if (tally_.Record(answered ? 1 : -1, slot.first))
        Issue(slot);
      else if (--queue.outstanding == 0)
        queue.queue.Shutdown();
    }
  }

  void Issue(Slot& slot) {
    slot.reader.reset();  // it lies in the last call's memory, which the call's context releases
    slot.context.emplace();
    slot.response.Clear();
    slot.reader = slot.stub->AsyncTest(&*slot.context, request_, &slot.queue->queue);
    slot.reader->Finish(&slot.response, &slot.status, &slot);
  }

  Tally& tally_;
  std::vector<Queue> queues_;
  std::vector<std::unique_ptr<ombrix_grpc::OmbrixGrpc::Stub>> stubs_;
  ombrix_grpc::TestRequest request_;
  std::vector<Slot> slots_;
};

// Client child: `callers` callers over `channels` channels call `what` on the server at `port`:
// "unary" or "stream" from a thread each, through the blocking stub; "connect" likewise, with a
// connection of its own for each call, closed after it; "unary-async" through the asynchronous API
// (above), on `queues` completion queues. It says "ready" once every
// caller has made one call, counts between the bytes 'g' and 's' on standard input, then prints
// what it counted, its CPU microseconds meanwhile, whether a call failed and the share of a CPU its
// busiest thread used meanwhile.
int Client(int port, const std::string& what, int callers, int channels, int queues) {
  auto one = what == "unary" ? &UnaryCall : &BigStream;
  std::vector<std::shared_ptr<grpc::Channel>> pool;
  for (int i = 0; i < channels; ++i) pool.push_back(Channel(port));
  const bool short_connections = what == "connect";
  Tally tally;
  std::vector<std::thread> threads;
  if (what == "unary-async") {
    threads.emplace_back([&] { QueuedUnaryCallers(pool, callers, queues, tally).Run(); });
  } else {
    for (int i = 0; i < callers; ++i) {
      threads.emplace_back([&, i] {
        auto& channel = *pool[static_cast<std::size_t>(i % channels)];
        bool first = true;
        while (tally.Record(short_connections ? ShortConnectionCall(port) : one(channel), first)) {
        }
      });
    }
  }
  tally.AwaitStarted(callers);
  std::printf("ready\n");
  std::fflush(stdout);
  char command = 0;
  while (::read(0, &command, 1) == 1 && command != 'g') {
  }
  const double cpu_before = CpuMicrosOfThisProcess();
  const auto threads_before = ThreadCpuMicros(::getpid());
  const auto start = Clock::now();
  tally.counting = true;
  while (::read(0, &command, 1) == 1 && command != 's') {
  }
  tally.counting = false;
  const double cpu = CpuMicrosOfThisProcess() - cpu_before;
  const double busiest = BusiestThread(threads_before, ThreadCpuMicros(::getpid()),
                                       std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  std::printf("%.6f %.1f %d %.4f\n", tally.done.load(), cpu, tally.failed.load() ? 1 : 0, busiest);
  std::fflush(stdout);
  tally.stop = true;
  for (auto& thread : threads) thread.join();
  return 0;
}

struct Rate {
  double per_second = 0;
  double server_cpu_micros_per_item = 0;
  double client_cpu_micros_per_item = 0;
  // Shares of one CPU used by the busiest thread of the server and of any client, in percent. A
  // thread that ended meanwhile is not seen: gRPC C++'s server starts and ends threads as its load
  // changes, so its figure can read low.
  double server_busiest_thread = 0;
  double client_busiest_thread = 0;
  bool failed = false;
};

// How a client child calls: `processes` children of `callers` callers over `channels` channels
// each; asynchronous callers on `queues` completion queues, each polled by a thread of its own.
struct ClientShape {
  const char* what;
  int processes = 1, callers = 1, channels = 1, queues = 1;
};

// Runs the client children of `shape`, counting for `duration` after a warm-up.
Rate Measure(const ServerProcess& server, const ClientShape& shape, std::chrono::milliseconds duration) {
  std::vector<std::unique_ptr<Child>> clients;
  for (int i = 0; i < shape.processes; ++i)
    clients.push_back(std::make_unique<Child>(std::vector<std::string>{
        "client", std::to_string(server.port()), shape.what, std::to_string(shape.callers),
        std::to_string(shape.channels), std::to_string(shape.queues)}));
  Rate rate;
  for (auto& client : clients) rate.failed = client->ReadLine() != "ready" || rate.failed;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const double cpu_before = server.CpuMicros();
  const auto threads_before = server.ThreadCpu();
  const auto start = Clock::now();
  for (auto& client : clients) client->Send('g');
  std::this_thread::sleep_for(duration);
  for (auto& client : clients) client->Send('s');
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = server.CpuMicros() - cpu_before;
  rate.server_busiest_thread = 100 * BusiestThread(threads_before, server.ThreadCpu(), seconds * 1e6);
  double total = 0, client_cpu = 0;
  for (auto& client : clients) {
    double amount = 0, micros = 0, busiest = 0;
    int failed = 1;
    if (std::sscanf(client->ReadLine().c_str(), "%lf %lf %d %lf", &amount, &micros, &failed, &busiest) != 4) failed = 1;
    total += amount;
    client_cpu += micros;
    rate.client_busiest_thread = std::max(rate.client_busiest_thread, 100 * busiest);
    rate.failed = rate.failed || failed != 0;
  }
  rate.per_second = total / seconds;
  rate.server_cpu_micros_per_item = total > 0 ? cpu / total : 0;
  rate.client_cpu_micros_per_item = total > 0 ? client_cpu / total : 0;
  return rate;
}

// An HTTP/2 connection that sent its preface and empty SETTINGS and received the server's first
// frame: the server serves it.
int OpenIdleConnection(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  static const char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\0\0\0\x04\0\0\0\0\0";
  if (::send(fd, kPreface, sizeof kPreface - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof kPreface - 1)) {
    ::close(fd);
    return -1;
  }
  char head[9];
  std::size_t got = 0;
  while (got < sizeof head) {
    const ssize_t n = ::recv(fd, head + got, sizeof head - got, 0);
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    got += static_cast<std::size_t>(n);
  }
  return fd;
}

// Waits until the server holds no more descriptors than `count` (it has seen the closes).
void AwaitDescriptors(const ServerProcess& server, std::size_t count) {
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (server.OpenDescriptors() > count && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

struct Memory {
  double idle = 0, with_idle_connections = 0, after_churn = 0;
  bool failed = false;
};

Memory MeasureMemory(const ServerProcess& server, int connections, int rounds) {
  Memory memory;
  memory.idle = server.ResidentMiB();
  for (int round = 0; round < rounds; ++round) {
    std::vector<int> open;
    for (int i = 0; i < connections; ++i) {
      const int fd = OpenIdleConnection(server.port());
      if (fd < 0) {
        memory.failed = true;
        break;
      }
      open.push_back(fd);
    }
    if (round == 0) memory.with_idle_connections = server.ResidentMiB();
    const std::size_t held = server.OpenDescriptors();
    for (int fd : open) ::close(fd);
    AwaitDescriptors(server, held - open.size());
    if (memory.failed) break;
  }
  // The last closes are still being cleaned up: the figure is taken once it stops falling.
  double last = server.ResidentMiB();
  for (int i = 0; i < 60; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const double now = server.ResidentMiB();
    if (now >= last) break;
    last = now;
  }
  memory.after_churn = last;
  return memory;
}

void PrintRatio(const char* what, double ours, double theirs, const char* unit) {
  std::printf("%-48s %14.1f %14.1f %8.2f  %s\n", what, ours, theirs, theirs > 0 ? ours / theirs : 0.0, unit);
  std::fflush(stdout);
}

void PrintLoad(const char* when) {
  std::ifstream loadavg("/proc/loadavg");
  std::string one, five, fifteen;
  loadavg >> one >> five >> fifteen;
  std::printf("load average %s: %s %s %s\n", when, one.c_str(), five.c_str(), fifteen.c_str());
  std::fflush(stdout);
}

// A figure over the rounds: its median and its range.
struct Spread {
  double median = 0, min = 0, max = 0;
};

Spread Over(const std::vector<Rate>& rounds, double Rate::*figure) {
  std::vector<double> values;
  for (const auto& rate : rounds) values.push_back(rate.*figure);
  std::sort(values.begin(), values.end());
  return {values[values.size() / 2], values.front(), values.back()};
}

// The medians, their ratio, then each side's range over the rounds.
void PrintRatio(const char* what, const std::vector<Rate>& ours, const std::vector<Rate>& theirs,
                double Rate::*figure, const char* unit) {
  const Spread mine = Over(ours, figure), peer = Over(theirs, figure);
  std::printf("%-48s %14.1f %14.1f %8.2f  %-8s [%.1f-%.1f] [%.1f-%.1f]\n", what, mine.median, peer.median,
              peer.median > 0 ? mine.median / peer.median : 0.0, unit, mine.min, mine.max, peer.min, peer.max);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "serve") return Serve(argv[2]);
  if (argc == 7 && std::string(argv[1]) == "client")
    return Client(std::stoi(argv[2]), argv[3], std::stoi(argv[4]), std::stoi(argv[5]), std::stoi(argv[6]));
  ::signal(SIGPIPE, SIG_IGN);
  RaiseDescriptorLimit();
  const auto duration = std::chrono::milliseconds(static_cast<long>(1000 * (argc > 1 ? std::stod(argv[1]) : 2.0)));
  const int idle_connections = argc > 2 ? std::stoi(argv[2]) : 2000;
  const int churn_rounds = argc > 3 ? std::stoi(argv[3]) : 9;
  const std::string measurements = argc > 4 ? argv[4] : "memory,unary,connections,streams";
  const int rounds = std::max(1, argc > 5 ? std::stoi(argv[5]) : 3);
  auto wanted = [&](std::string_view what) { return measurements.find(what) != std::string::npos; };

  PrintLoad("before");
  ServerProcess ours("ours");
  ServerProcess theirs("grpc");
  std::printf("%-48s %14s %14s %8s\n", "", "ombrix", "grpc c++", "ratio");
  bool failed = false;
  auto both = [&](const ClientShape& shape) {
    // Alternated round by round, so that neither side always runs on a warmer or calmer machine.
    std::vector<Rate> mine, peer;
    for (int round = 0; round < rounds; ++round) {
      peer.push_back(Measure(theirs, shape, duration));
      mine.push_back(Measure(ours, shape, duration));
    }
    for (const auto& rate : mine) failed = failed || rate.failed;
    for (const auto& rate : peer) failed = failed || rate.failed;
    return std::pair{mine, peer};
  };
  if (wanted("memory")) {
    const Memory peer_memory = MeasureMemory(theirs, idle_connections, churn_rounds);
    const Memory memory = MeasureMemory(ours, idle_connections, churn_rounds);
    failed = failed || memory.failed || peer_memory.failed;
    PrintRatio("resident memory idle", memory.idle, peer_memory.idle, "MiB");
    const std::string with = "  with " + std::to_string(idle_connections) + " idle connections";
    PrintRatio(with.c_str(), memory.with_idle_connections, peer_memory.with_idle_connections, "MiB");
    PrintRatio("  per idle connection", (memory.with_idle_connections - memory.idle) * 1024 / idle_connections,
               (peer_memory.with_idle_connections - peer_memory.idle) * 1024 / idle_connections, "KiB");
    const std::string after = "  after " + std::to_string(churn_rounds) + " rounds of churn";
    PrintRatio(after.c_str(), memory.after_churn, peer_memory.after_churn, "MiB");
  }
  // Blocking callers on one channel share a client process; blocking callers on channels of their
  // own each have one; asynchronous callers share one whatever their channels. One completion queue
  // polled by one thread bounds 8 callers on one channel (that thread is saturated, neither server
  // is): spread over two queues, each polled by a thread of its own, the callers' client no longer
  // is the bound (with more queues, or more threads polling one, its cost per call grows and the rates
  // fall).
  struct Unary {
    ClientShape shape;
    const char* how;
  };
  const std::vector<Unary> unary_rows{
      {{"unary", 1, 1, 1}, "blocking stub"},
      {{"unary", 1, 8, 1}, "blocking stub"},
      {{"unary", 8, 1, 1}, "blocking stub"},
      {{"unary-async", 1, 8, 1}, "completion queue"},
      {{"unary-async", 1, 8, 8}, "completion queue"},
      {{"unary-async", 1, 8, 1, 2}, "async, 2 queues, 1 poller each"},
  };
  for (const auto& [shape, how] : unary_rows) {
    if (!wanted("unary")) break;
    const auto [mine, peer] = both(shape);
    const int all_callers = shape.processes * shape.callers, all_channels = shape.processes * shape.channels;
    const std::string label = "unary, " + std::to_string(all_callers) + (all_callers == 1 ? " caller, " : " callers, ") +
                              std::to_string(all_channels) + (all_channels == 1 ? " channel" : " channels") + " (" +
                              std::string(how) + ")";
    PrintRatio(label.c_str(), mine, peer, &Rate::per_second, "calls/s");
    PrintRatio("  server CPU per call", mine, peer, &Rate::server_cpu_micros_per_item, "us");
    PrintRatio("  client CPU per call", mine, peer, &Rate::client_cpu_micros_per_item, "us");
    PrintRatio("  server's busiest thread", mine, peer, &Rate::server_busiest_thread, "% CPU");
    PrintRatio("  client's busiest thread", mine, peer, &Rate::client_busiest_thread, "% CPU");
  }
  if (wanted("connections")) {
    const auto [mine, peer] = both({"connect"});
    PrintRatio("connect, one call, close", mine, peer, &Rate::per_second, "calls/s");
    PrintRatio("  server CPU per connection", mine, peer, &Rate::server_cpu_micros_per_item, "us");
    PrintRatio("  client CPU per connection", mine, peer, &Rate::client_cpu_micros_per_item, "us");
  }
  for (const int streams : {1, 8}) {
    if (!wanted("streams")) break;
    const auto [mine, peer] = both({"stream", streams});
    const std::string label = "1 MiB messages, " + std::to_string(streams) + " stream(s)";
    PrintRatio(label.c_str(), mine, peer, &Rate::per_second, "MiB/s");
    PrintRatio("  server CPU per MiB", mine, peer, &Rate::server_cpu_micros_per_item, "us");
    PrintRatio("  client CPU per MiB", mine, peer, &Rate::client_cpu_micros_per_item, "us");
  }
  PrintLoad("after");
  if (failed) std::fprintf(stderr, "a measurement failed\n");
  return failed ? 1 : 0;
}
