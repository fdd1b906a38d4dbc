// The portable session loop over a recording back end, on a manual clock: what it asks of the
// platform (console close, job termination, resizes, redraws, path checks, the end's releases) and
// when. Clients are real socket pairs; events of the agent's threads are pushed as they would push them.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <thread>

#include "brume/session/console_redraw.h"
#include "brume/session/host_loop.h"
#include "brume/session/platform/agent_process.h"
#include "brume/session/session_frames.h"
#include "brume/session/session_socket.h"
#include "harness.h"

namespace brume::session {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// What the loop asked of its back end, in order.
class CallLog {
 public:
  void add(std::string call) {
    {
      std::lock_guard guard(mutex_);
      calls_.push_back(std::move(call));
    }
    changed_.notify_all();
  }
  // Waits for the n-th such call; a bound only against a hang.
  bool await(const std::string& call, size_t n = 1) {
    std::unique_lock lock(mutex_);
    // Counts over the whole log, so a call logged before the wait began is found at once. The 20
    // seconds are real time, apart from the manual clock, and running out gives false.
    return changed_.wait_for(lock, 20s, [&] { return size_t(std::count(calls_.begin(), calls_.end(), call)) >= n; });
  }
  size_t count(const std::string& call) {
    std::lock_guard guard(mutex_);
    return size_t(std::count(calls_.begin(), calls_.end(), call));
  }
  std::vector<std::string> calls() {
    std::lock_guard guard(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
};

// The loop's end of a socket pair. Both ends belong to this process, so a real check of the peer's
// user could not produce a stranger; `same_user` scripts the answer instead.
class PairConnection final : public HostConnection {
 public:
  PairConnection(int fd, bool same_user) : socket_(fd), same_user_(same_user) {}
  IoResult<size_t> receive(uint8_t* buffer, size_t size) override { return socket_recv(socket_.fd(), buffer, size); }
  IoStatus send_all(const uint8_t* bytes, size_t size) override { return session::send_all(socket_.fd(), bytes, size); }
  void shutdown() override { socket_shutdown(socket_.fd()); }
  bool peer_is_this_user() override { return same_user_; }

 private:
  Socket socket_;
  bool same_user_;
};

// A listener whose connections the test hands in; says when it is closed.
class HandedListener final : public HostListener {
 public:
  explicit HandedListener(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  // Runs when the last shared pointer to the listener goes, so "listener closed" in the log also
  // shows that no acceptor still holds it.
  ~HandedListener() override { log_->add("listener closed"); }
  void hand(std::shared_ptr<HostConnection> connection) {
    {
      std::lock_guard guard(mutex_);
      waiting_.push_back(std::move(connection));
    }
    ready_.notify_all();
  }
  IoResult<bool> wait_for_client(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mutex_);
    // With a predicate the wait gives the predicate's value: false after a timeout with no client,
    // which is a result here and not an error.
    return ready_.wait_for(lock, timeout, [&] { return !waiting_.empty(); });
  }
  IoResult<std::shared_ptr<HostConnection>> accept() override {
    std::lock_guard guard(mutex_);
    auto next = std::move(waiting_.front());
    waiting_.pop_front();
    return next;
  }

 private:
  std::shared_ptr<CallLog> log_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::shared_ptr<HostConnection>> waiting_;
};

// Logs what it is asked and carries out none of it, so an agent told to terminate does not end by
// itself: the test must push the exit that a real platform would bring.
class RecordingBackEnd final : public HostBackEnd {
 public:
  explicit RecordingBackEnd(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  std::shared_ptr<HostListener> republish;  // what the next path check gives

  void close_console() override { log_->add("close_console"); }
  void terminate_agent() override { log_->add("terminate_agent"); }
  void resize_console(uint16_t cols, uint16_t rows) override {
    log_->add("resize " + std::to_string(cols) + "x" + std::to_string(rows));
  }
  void redraw_console() override { log_->add("redraw_console"); }
  std::shared_ptr<HostListener> check_session_paths() override {
    log_->add("check_session_paths");
    // The move empties `republish`, so a listener set once is given to one check, and later checks
    // get null until the test sets another.
    return std::move(republish);
  }
  void remove_published_socket() override { log_->add("remove_published_socket"); }
  void release_agent() override { log_->add("release_agent"); }
  void release_lock() override { log_->add("release_lock"); }

 private:
  std::shared_ptr<CallLog> log_;
};

struct Peer {
  Socket socket;
  int fd() const { return socket.fd(); }
  // The next frame, or none at the end of the stream.
  std::optional<SessionFrame> next() {
    for (;;) {
      auto raw = frame_read_raw(fd());
      if (!raw || std::holds_alternative<StreamEnd>(raw.value())) return std::nullopt;
      auto& frame = std::get<RawFrame>(raw.value());
      auto decoded = frame_decode(frame.kind, frame.payload.data(), frame.payload.size());
      if (!decoded) return std::nullopt;
      if (auto* session_frame = std::get_if<SessionFrame>(&decoded.value())) return *session_frame;
    }
  }
  template <class F>
  std::optional<F> next_of() {
    // Frames of other kinds are read and thrown away on the way to the wanted one, so a test must
    // ask in the order of arrival: asking for Exit first would lose an Output before it.
    while (auto frame = next())
      if (auto* wanted = std::get_if<F>(&*frame)) return *wanted;
    return std::nullopt;
  }
  void send(const SessionFrame& frame) { ASSERT_TRUE(frame_write(fd(), frame).ok()); }
};

struct LoopOverRecordingBackEnd : ::testing::Test {
  ManualClock clock;
  Clock::time_point start = clock.now();
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  RecordingBackEnd* back_end = nullptr;
  std::unique_ptr<SessionHost> host;
  std::shared_ptr<HostEventQueue> queue;
  std::thread loop;
  // Written on the loop's thread without a lock, so it may be read only after `loop.join()`.
  std::optional<uint32_t> loop_code;

  static void SetUpTestSuite() {
    std::string bin = program();
    setenv("BRUME_LIBGHOSTTY_VT", (bin.substr(0, bin.rfind('/')) + "/libghostty-vt.so").c_str(), 1);
  }
  void SetUp() override {
    auto recording = std::make_unique<RecordingBackEnd>(log);
    back_end = recording.get();
    host = std::make_unique<SessionHost>(clock, std::move(recording));
    ASSERT_TRUE(create_session_screen(*host, {80, 24}).ok());
    // One minute, so tests that step the clock by up to five seconds see no path check in their
    // log; the path check test lowers it before its loop starts.
    host->path_check_interval_ms = 60000;
    host->info.id = "loopfakes234";
    host->info.child_pid = 4242;
    host->delivery_done->store(true);  // no delivery worker here
    host->input->add_sender();
    queue = host->queue;
  }
  void start_loop() {
    loop = std::thread([this] {
      // Both steps run on this thread: the loop gives the exit code, then `end_sequence` works
      // with it. Tests therefore join before they look at the end of the log.
      uint32_t code = host->session_host_loop();
      loop_code = code;
      host->end_sequence(code);
    });
  }
  void TearDown() override {
    // A test that failed midway leaves its loop running, and destroying a thread still joinable
    // would terminate the whole program. A test that joined already, or started no loop, has
    // nothing to do here.
    if (!loop.joinable()) return;
    push_session_event(*queue, event::AgentWaitFailed{});  // ends a loop that still runs, at once
    loop.join();
  }
  Peer connect(bool same_user = true) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    timeval bound{20, 0};  // a failure, not a hang
    setsockopt(fds[1], SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    push_session_event(*queue, event::ClientConnectedTo<HostConnection>{std::make_shared<PairConnection>(fds[0], same_user)});
    return Peer{Socket(fds[1])};
  }
  // A client that has read its Info: the loop has handled every event pushed before it.
  Info probe() {
    Peer peer = connect();
    auto info = peer.next_of<frame::InfoFrame>();
    EXPECT_TRUE(info.has_value());
    return info ? info->info : Info{};
  }
  // Two probes in turn: the loop has also finished the pass that handled the first one.
  Info settle() {
    // Needed before a check that something did not happen: a missing log entry means something
    // only once the loop has made a pass at the current clock.
    probe();
    return probe();
  }
  Peer attached(uint16_t cols = 0, uint16_t rows = 0) {
    Peer peer = connect();
    EXPECT_TRUE(peer.next_of<frame::InfoFrame>().has_value());
    // Zero columns and rows ask for no size, so the defaults leave the console at the 80x24 given
    // in SetUp.
    peer.send(frame::Hello{PROTOCOL_VERSION, cols, rows});
    EXPECT_TRUE(peer.next_of<frame::Output>().has_value());  // the screen as it stands
    return peer;
  }
  void agent_ends(uint32_t code) {
    // The normal end takes both parts, the exit and the end of the output. With the exit alone the
    // loop goes on draining, which the two-second test below relies on.
    push_session_event(*queue, event::AgentExited{code});
    {
      std::lock_guard guard(queue->mutex);
      queue->output_ended = true;
    }
    queue->work.notify_one();
  }
  void push_output(const std::string& text) {
    {
      std::lock_guard guard(queue->mutex);
      queue->output_chunks.push_back(Bytes(text.begin(), text.end()));
    }
    queue->work.notify_one();
  }
};

// The grace is five seconds from the first Stop: console closed at 0 s, a second stop at 2 s,
// nothing at 4.999 s, termination at 5 s. Had the second stop restarted it, the termination would
// come at 7 s.
TEST_F(LoopOverRecordingBackEnd, StopClosesTheConsoleAndTerminatesOnceTheGraceIsOverWhateverComesLater) {
  start_loop();
  Peer watcher = attached();
  watcher.send(frame::Stop{});
  // Awaited before the clock moves, so that the grace is counted from `start`; a Stop handled only
  // after the step to 2 s would have its grace end at 7 s.
  ASSERT_TRUE(log->await("close_console"));
  clock.set(start + 2s);
  push_session_event(*queue, event::StopSignal{});  // a second stop does not restart the grace
  settle();
  clock.set(start + 5s - 1ms);
  settle();
  EXPECT_EQ(log->count("terminate_agent"), 0u);
  EXPECT_EQ(log->count("close_console"), 1u);

  clock.set(start + 5s);
  ASSERT_TRUE(log->await("terminate_agent"));
  agent_ends(1);
  auto exit = watcher.next_of<frame::Exit>();
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->code, 1u);
  loop.join();
  // A stopped session ends at once, without lingering; the end releases in its order.
  auto calls = log->calls();
  std::vector<std::string> tail(calls.end() - 3, calls.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"remove_published_socket", "release_agent", "release_lock"}));
}

TEST_F(LoopOverRecordingBackEnd, AnExitNobodyWatchesLingersAndALateClientGetsTheScreenThenTheCode) {
  start_loop();
  push_output("last words");
  agent_ends(3);
  // Output comes after events: the probes tell only once the loop has taken the end of the output.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard guard(queue->mutex);
    return queue->end_reported;
  }));
  Info after_exit = settle();
  EXPECT_FALSE(after_exit.child_pid.has_value());
  clock.set(start + 5s - 1ms);
  settle();
  EXPECT_EQ(log->count("release_lock"), 0u);

  Peer late = connect();
  ASSERT_TRUE(late.next_of<frame::InfoFrame>().has_value());
  late.send(frame::Hello{PROTOCOL_VERSION, 0, 0});
  auto screen = late.next_of<frame::Output>();
  ASSERT_TRUE(screen.has_value());
  std::string shown(screen->bytes.begin(), screen->bytes.end());
  EXPECT_NE(shown.find("last words"), std::string::npos);
  // `next_of` would have thrown away an Exit that came before the Output, so finding it here also
  // proves the order: the screen first, then the code.
  auto exit = late.next_of<frame::Exit>();
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->code, 3u);
  // The clock still stands at 4.999 s, where the linger was just seen to go on, so it is the code
  // given to the late client that lets the loop return, not the time.
  loop.join();
  EXPECT_EQ(loop_code, 3u);
}

TEST_F(LoopOverRecordingBackEnd, AnExitWhoseOutputDoesNotEndIsDrainedForTwoSecondsThenAStopEndsTheLinger) {
  start_loop();
  push_session_event(*queue, event::AgentExited{7});  // the console's output has not ended
  EXPECT_TRUE(settle().child_pid.has_value());
  clock.set(start + 2s - 1ms);
  EXPECT_TRUE(settle().child_pid.has_value());
  {
    std::lock_guard guard(queue->mutex);
    EXPECT_FALSE(queue->discard);
  }
  // Two seconds after the exit the loop gives up on the output and treats it as ended: the pid
  // leaves Info and `discard` is set, at 2 s and not at 1.999 s.
  clock.set(start + 2s);
  EXPECT_FALSE(settle().child_pid.has_value());
  {
    std::lock_guard guard(queue->mutex);
    EXPECT_TRUE(queue->discard);  // the console reader drops what still comes
  }
  Peer stopper = connect();
  ASSERT_TRUE(stopper.next_of<frame::InfoFrame>().has_value());
  stopper.send(frame::Stop{});
  auto exit = stopper.next_of<frame::Exit>();
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->code, 7u);
  loop.join();
}

TEST_F(LoopOverRecordingBackEnd, ASizeChangeResizesAndRedrawsOnlyWhenItDiffers) {
  start_loop();
  Peer watcher = attached(100, 30);
  ASSERT_TRUE(log->await("redraw_console"));  // an attach repaints
  watcher.send(frame::Resize{100, 30});       // the same size: nothing
  watcher.send(frame::Resize{0, 30});         // no size: nothing
  watcher.send(frame::Resize{120, 40});
  // Frames of one client are handled in the order sent, so this resize shows that the two
  // ineffective ones before it are already behind the loop.
  ASSERT_TRUE(log->await("resize 120x40"));
  ASSERT_TRUE(log->await("redraw_console", 2));
  settle();
  auto calls = log->calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "resize 100x30"), 1);
  // `rfind` from position 0 is a prefix test. Two resizes are expected in all, 100x30 and 120x40;
  // the repeated size and the zero width add none.
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return c.rfind("resize", 0) == 0; }), 2);
  EXPECT_EQ(log->count("redraw_console"), 2u);
}

TEST_F(LoopOverRecordingBackEnd, APathCheckThatRepublishesMovesTheAcceptorToTheNewListener) {
  host->path_check_interval_ms = 1000;
  auto first = std::make_shared<HandedListener>(log);
  auto stop = start_acceptor(first, queue);
  ASSERT_TRUE(stop.has_value());
  // The loop stops the acceptor through this flag when a check gives a new listener, so it must
  // have the flag before it starts.
  host->acceptor_stop = *stop;
  auto second = std::make_shared<HandedListener>(log);
  back_end->republish = second;
  std::weak_ptr<HandedListener> old = first;
  // The test gives up its own reference, here and for the second listener; otherwise the
  // destructor that logs "listener closed" could not run.
  first.reset();
  HandedListener* fresh = second.get();
  second.reset();
  start_loop();
  // Waits until the loop sleeps towards its first check at 1 s; by then the interval has been
  // counted from `start`, and the clock may move.
  clock.await_sleeper_at(start + 1s);

  clock.set(start + 1s);
  ASSERT_TRUE(log->await("check_session_paths"));
  ASSERT_TRUE(log->await("listener closed"));  // the old acceptor ended and closed its listener
  EXPECT_TRUE(old.expired());
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  fresh->hand(std::make_shared<PairConnection>(fds[0], true));
  Peer through_new{Socket(fds[1])};
  EXPECT_TRUE(through_new.next_of<frame::InfoFrame>().has_value());

  // The next check comes one interval after the last one, not at once.
  settle();
  EXPECT_EQ(log->count("check_session_paths"), 1u);
  clock.set(start + 2s);
  ASSERT_TRUE(log->await("check_session_paths", 2));
  push_session_event(*queue, event::AgentWaitFailed{});
  loop.join();
  EXPECT_TRUE(log->await("listener closed", 2));  // the end stops the acceptor last
}

TEST_F(LoopOverRecordingBackEnd, PeersOfAnotherUserHearNothingAndHookRequestersReachNoConsole) {
  start_loop();
  Peer stranger = connect(false);
  EXPECT_FALSE(stranger.next().has_value());  // closed before any frame

  Peer requester = connect();
  ASSERT_TRUE(requester.next_of<frame::InfoFrame>().has_value());
  HookTarget target;
  target.endpoint = "/hook";
  target.wait_ms = 1000;
  requester.send(frame::Hook{target, Bytes{'{', '}'}});
  auto answer = requester.next_of<frame::HookAnswer>();  // no delivery worker: dropped at once
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, frame::AnswerStatus::Dropped);
  requester.send(frame::Input{Bytes{'x'}});
  requester.send(frame::Stop{});
  settle();
  // Having sent a Hook, this client stays a requester: its Input and Stop leave no byte for the
  // console and close nothing.
  EXPECT_EQ(host->input->waiting_bytes(), 0u);
  EXPECT_EQ(log->count("close_console"), 0u);

  Peer typist = attached();
  typist.send(frame::Input{Bytes{'y', 'z'}});
  Bytes typed;
  ASSERT_TRUE(host->input->receive(typed));
  EXPECT_EQ(typed, (Bytes{'y', 'z'}));
}

TEST_F(LoopOverRecordingBackEnd, AFailedWaitForTheAgentEndsEveryClientWithOne) {
  start_loop();
  Peer fresh = connect();
  ASSERT_TRUE(fresh.next_of<frame::InfoFrame>().has_value());
  Peer watcher = attached();
  push_session_event(*queue, event::AgentWaitFailed{});
  for (Peer* peer : {&fresh, &watcher}) {
    auto exit = peer->next_of<frame::Exit>();
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->code, 1u);
  }
  loop.join();
  EXPECT_EQ(log->count("release_agent"), 1u);
}

}  // namespace
}  // namespace brume::session

namespace brume::session {
namespace {

using namespace std::chrono_literals;

// The threads a start-up starts, on real pipes: the agent's side of the console is the test's.
struct SessionThreads : LoopOverRecordingBackEnd {
  int agent_input = -1, agent_output = -1;  // what the agent reads, what it writes
  struct ExitAnswer {
    std::mutex mutex;
    std::condition_variable ready;
    // Two levels: the outer one is empty while the agent runs, the inner one is empty when the
    // wait for it failed. An exit with 130 fills both.
    std::optional<std::optional<uint32_t>> code;
  };
  std::shared_ptr<ExitAnswer> exit = std::make_shared<ExitAnswer>();  // "agent-exit" may outlive the test
  std::shared_ptr<HandedListener> listener = std::make_shared<HandedListener>(log);
  HandedListener* accepting = listener.get();

  // Gives the host the write end of the agent's input and the read end of its output and keeps the
  // opposite ends. No loop runs in these tests, so what the threads push stays in the queue for
  // the test to take.
  void start_threads() {
    int input[2], output[2];
    ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
    agent_input = input[0];
    agent_output = output[1];
    // Copies the shared pointer and not `this`, so a waiting thread that outlives the fixture
    // still has a valid mutex and condition.
    auto wait = [exit = exit]() -> std::optional<uint32_t> {
      std::unique_lock lock(exit->mutex);
      exit->ready.wait(lock, [&] { return exit->code.has_value(); });
      return *exit->code;
    };
    HookPoster unused = [](const HookTarget&, const Bytes&, const ExtraHeaders&, Clock::time_point) -> IoResult<HttpAnswer> {
      return IoError{IoKind::Other, "no callback server here"};
    };
    ASSERT_TRUE(start_session_threads(*host, descriptor_console_end(input[1]),
                                      descriptor_console_end(output[0]), wait, std::move(listener), unused));
  }
  void agent_exits(std::optional<uint32_t> code) {
    std::lock_guard guard(exit->mutex);
    // The first answer stands, so the one from TearDown frees a thread still waiting without
    // replacing the test's. As `code` is itself an optional, assigning an empty one fills the
    // outer level: the wait ends, and it ends as failed.
    if (!exit->code) exit->code = code;
    exit->ready.notify_all();
  }
  void agent_writes(const std::string& text) {
    ASSERT_EQ(write(agent_output, text.data(), text.size()), ssize_t(text.size()));
  }
  std::string agent_reads(size_t n) {
    std::string got;
    while (got.size() < n) {
      char buffer[64];
      ssize_t r = read(agent_input, buffer, std::min(sizeof buffer, n - got.size()));
      if (r <= 0) break;
      got.append(buffer, size_t(r));
    }
    return got;
  }
  // Waits under the queue's lock until `ready` holds; a bound only against a hang.
  bool queue_until(const std::function<bool()>& ready) {
    std::unique_lock lock(queue->mutex);
    return queue->work.wait_for(lock, 20s, ready);
  }
  HostEvent take_event() {
    std::unique_lock lock(queue->mutex);
    EXPECT_TRUE(queue->work.wait_for(lock, 20s, [&] { return !queue->queued_events.empty(); }));
    if (queue->queued_events.empty()) return event::ClientClosed{0};
    HostEvent next = std::move(queue->queued_events.front());
    queue->queued_events.pop_front();
    return next;
  }
  std::string output_taken() {
    std::string out;
    // Takes no lock itself, as `queue_until` runs its predicate with the queue's mutex held. The
    // chunks are joined, so a test need not know where the reader cut the stream.
    for (auto& chunk : queue->output_chunks) out.append(chunk.begin(), chunk.end());
    return out;
  }
  void TearDown() override {
    // These steps let the threads end: the flag the acceptor, the exit code the waiting thread,
    // the closed pipe the console reader by its end of stream. The base TearDown is replaced, as
    // these tests start no loop to join.
    if (host->acceptor_stop) host->acceptor_stop->store(true);
    agent_exits(0);
    if (agent_output >= 0) close(agent_output);
    if (agent_input >= 0) close(agent_input);
    host->input->remove_sender();  // the fixture's and the loop's: the console writer ends
    host->input->remove_sender();
  }
};

TEST_F(SessionThreads, TheFirstDeviceAttributesRequestIsAnsweredOnTheConsoleAndTheRestPassesThrough) {
  start_threads();
  agent_writes("hi\x1b[c");
  // Reading the answer first shows that the reader has dealt with the first write. That write
  // leaves "hi" in the queue, its request taken out, while the second request stays in the output
  // after "there".
  EXPECT_EQ(agent_reads(kDeviceAttributesAnswer.size()),
            std::string(kDeviceAttributesAnswer.begin(), kDeviceAttributesAnswer.end()));
  agent_writes("there\x1b[c");
  ASSERT_TRUE(queue_until([&] { return output_taken() == "hithere\x1b[c"; })) << output_taken();
  {
    std::lock_guard guard(queue->mutex);
    EXPECT_FALSE(queue->output_ended);
  }
  close(agent_output);
  agent_output = -1;
  EXPECT_TRUE(queue_until([&] { return queue->output_ended; }));
}

TEST_F(SessionThreads, TheConsoleReaderWaitsWhileSixtyFourChunksWaitAndDropsAllOnceDiscarding) {
  start_threads();
  // Each write is its own chunk: the next one is written only once the reader has taken the last.
  for (size_t i = 0; i < kOutputChunksWaiting; ++i) {
    agent_writes("x");
    ASSERT_TRUE(queue_until([&] { return queue->output_chunks.size() == i + 1; }));
  }
  // The queue is full now, so this text must wait: it can get in only after a chunk is taken out
  // and `space` is signalled.
  agent_writes("held back");
  {
    std::lock_guard guard(queue->mutex);
    queue->output_chunks.pop_front();
  }
  queue->space.notify_all();
  ASSERT_TRUE(queue_until([&] { return !queue->output_chunks.empty() && queue->output_chunks.back() == Bytes{'h', 'e', 'l', 'd', ' ', 'b', 'a', 'c', 'k'}; }));
  {
    std::lock_guard guard(queue->mutex);
    // The flag and the emptying go under one lock, so the reader cannot add a chunk between them
    // that would stay behind.
    queue->discard = true;
    queue->output_chunks.clear();
  }
  queue->space.notify_all();
  agent_writes("dropped");
  close(agent_output);
  agent_output = -1;
  // The end of the stream must still be reported while discarding, or a wait for `output_ended`
  // would go on; the empty list shows that "dropped" was not queued.
  EXPECT_TRUE(queue_until([&] { return queue->output_ended && queue->output_chunks.empty(); }));
}

TEST_F(SessionThreads, TheAgentsEndAndEveryAcceptedClientReachTheQueue) {
  start_threads();
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  close(fds[1]);
  accepting->hand(std::make_shared<PairConnection>(fds[0], true));
  EXPECT_TRUE(std::holds_alternative<event::ClientConnectedTo<HostConnection>>(take_event()));
  agent_exits(130);
  auto ended = take_event();
  auto* exited = std::get_if<event::AgentExited>(&ended);
  ASSERT_NE(exited, nullptr);
  EXPECT_EQ(exited->code, 130u);
}

TEST_F(SessionThreads, AFailedWaitForTheAgentIsReportedAsSuch) {
  start_threads();
  agent_exits(std::nullopt);
  EXPECT_TRUE(std::holds_alternative<event::AgentWaitFailed>(take_event()));
}

}  // namespace
}  // namespace brume::session

namespace brume::session {
namespace {

// One row is taken off if there are at least two, else one column, so 1x2 becomes 1x1 and 5x1
// becomes 4x1; 1x1 has nothing to give. Shrinking rather than growing keeps 65535, the largest
// 16-bit value, from overflowing.
TEST(ConsoleRedraw, TheInterimSizeIsOneRowLessOrOneColumnLessOnASingleRow) {
  using Size = std::pair<uint16_t, uint16_t>;
  struct Case {
    Size size;
    std::optional<Size> interim;
  };
  for (const Case& c : std::vector<Case>{{{80, 24}, Size{80, 23}},
                                         {{1, 2}, Size{1, 1}},
                                         {{5, 1}, Size{4, 1}},
                                         {{1, 1}, std::nullopt},
                                         {{65535, 65535}, Size{65535, 65534}}})
    EXPECT_EQ(redraw_interim_size(c.size.first, c.size.second), c.interim) << c.size.first << "x" << c.size.second;
}

TEST(ConsoleRedraw, TheSizeAfterTheInterimOneIsTheOneAskedByThen) {
  struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<uint16_t, uint16_t>> resizes;
  };
  auto size = std::make_shared<ConsoleSize>();
  auto seen = std::make_shared<Seen>();  // the redraw thread may outlive the test's wait
  ConsoleResize resize = [seen, size](uint16_t cols, uint16_t rows) -> IoStatus {
    std::lock_guard guard(seen->mutex);
    seen->resizes.emplace_back(cols, rows);
    // The change lands inside the first resize, between the two steps of the redraw. A redraw that
    // kept the size read at its start would go back to 80x24 and lose 100x40.
    if (seen->resizes.size() == 1) {  // a client's size lands while the console shows the interim one
      // Locked while `resize` runs, so the redraw must not hold the size's mutex across the call.
      std::lock_guard size_guard(size->mutex);
      size->cols = 100;
      size->rows = 40;
    }
    seen->changed.notify_all();
    return Done{};
  };
  redraw_console_through(resize, size);
  std::unique_lock lock(seen->mutex);
  ASSERT_TRUE(seen->changed.wait_for(lock, std::chrono::seconds(20), [&] { return seen->resizes.size() == 2; }));
  EXPECT_EQ(seen->resizes[0], (std::pair<uint16_t, uint16_t>{80, 23}));
  EXPECT_EQ(seen->resizes[1], (std::pair<uint16_t, uint16_t>{100, 40}));
}

}  // namespace
}  // namespace brume::session
