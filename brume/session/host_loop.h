#pragma once
// The supervisor's session loop, the same on every platform: the agent's phases, the clients and
// their frames, the open hook requests and the end of a session. A back end owns what differs: the
// agent's console and job, the session's lock and socket files, and its sockets.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brume/session/cli.h"
#include "brume/session/clock.h"
#include "brume/session/errors.h"
#include "brume/session/hook_delivery.h"
#include "brume/session/screen.h"
#include "brume/session/session_events.h"
#include "brume/session/session_records.h"
#include "brume/session/start_errors.h"

namespace brume::session {

// One client connection, over the back end's socket.
class HostConnection {
 public:
  virtual ~HostConnection() = default;
  // Waits for bytes; 0 at the end of the stream.
  virtual IoResult<size_t> receive(uint8_t* buffer, size_t size) = 0;
  virtual IoStatus send_all(const uint8_t* bytes, size_t size) = 0;
  // Ends both directions, so that a reader waiting in `receive` returns.
  virtual void shutdown() = 0;
  // True when the process at the other end runs as this user.
  virtual bool peer_is_this_user() = 0;
};

// A listening socket as the "accept" thread serves it; closed when dropped.
class HostListener {
 public:
  virtual ~HostListener() = default;
  // True when a connection waits; an error ends the acceptor.
  virtual IoResult<bool> wait_for_client(std::chrono::milliseconds timeout) = 0;
  virtual IoResult<std::shared_ptr<HostConnection>> accept() = 0;
};

// The supervisor's end of one pipe of the agent's console, owned by one thread; closed when dropped.
class ConsoleEnd {
 public:
  virtual ~ConsoleEnd() = default;
  // 0 at the end of the pipe.
  virtual IoResult<size_t> read(uint8_t* buffer, size_t size) = 0;
  virtual IoResult<size_t> write(const uint8_t* bytes, size_t size) = 0;
};

using HostEvent = SessionEventOf<HostConnection>;
using HostEventQueue = SessionEventQueueOf<HostConnection>;
using StopFlag = std::shared_ptr<std::atomic<bool>>;

// What the session loop asks of its platform. Every call comes from the loop's thread.
class HostBackEnd {
 public:
  virtual ~HostBackEnd() = default;
  // The soft stop: the agent's console goes away, for good.
  virtual void close_console() = 0;
  // The hard stop of the agent and of all it started; harmless when repeated.
  virtual void terminate_agent() = 0;
  // A client's size for the console (kept for redraws); a failure is dropped.
  virtual void resize_console(uint16_t cols, uint16_t rows) = 0;
  // Makes the agent paint its whole screen again.
  virtual void redraw_console() = 0;
  // The periodic repair of the directory, the lock and the socket file: the new listener when the
  // socket was published again.
  virtual std::shared_ptr<HostListener> check_session_paths() = 0;
  // Deletes the socket file when it is still the one this supervisor published last.
  virtual void remove_published_socket() = 0;
  // The end of the session: the agent's handles (whatever still runs of the agent ends), then the lock.
  virtual void release_agent() = 0;
  virtual void release_lock() = 0;
};

struct ConsoleDimensions {
  uint16_t cols = 80, rows = 24;
  bool operator==(const ConsoleDimensions&) const = default;
};

// The size a session starts with: the one asked, or 80 by 24 when either side is 0.
ConsoleDimensions start_size(const HostArgs& args);

// The state of one session, built by a back end's start-up and then run by `run_session`.
class SessionHost {
 public:
  SessionHost(Clock& session_clock, std::unique_ptr<HostBackEnd> back_end);
  ~SessionHost();

  Clock& clock;
  std::unique_ptr<HostBackEnd> platform;
  Info info;
  std::unique_ptr<ScreenFeed> screen;
  StopFlag acceptor_stop;
  std::shared_ptr<ConsoleInput> input = std::make_shared<ConsoleInput>();
  std::shared_ptr<HostEventQueue> queue = std::make_shared<HostEventQueue>();
  std::optional<DeliveryChannel::Sender> delivery;
  std::shared_ptr<std::atomic<bool>> delivery_done = std::make_shared<std::atomic<bool>>(false);
  ConsoleDimensions last_size;
  uint64_t path_check_interval_ms = 60000;

  // The loop until the session ends, with the agent's code (1 when the wait for it failed).
  uint32_t session_host_loop();
  // Exit to every client, the socket file, the hook worker and writers given up to 2 seconds,
  // then the agent, the screen and the lock released and the acceptor stopped.
  void end_sequence(uint32_t code);

 private:
  struct Outcome;
  struct Client;
  struct PendingHook;
  enum class Phase { Running, Stopping, Exited, Lingering };
  using Time = Clock::time_point;

  Time pass_deadline() const;
  Outcome take_outcome(Time deadline);
  void handle(Outcome& outcome, Time now);
  void agent_exited(uint32_t code, Time now);
  void finish_agent_output(Time now);
  void request_stop(Time now);

  void accept_client(std::shared_ptr<HostConnection> connection);
  bool take_client_frames(uint64_t client_id, Bytes bytes, Time now);
  void attach_client(Client& client);
  void take_hook_request(Client& client, frame::Hook& hook, Time now);
  void send_to_client(Client& client, const EncodedFrame& frame);
  void close_client(Client& client);
  void remove_closed_clients();
  void drop_client(uint64_t client_id);
  bool apply_client_size(uint16_t cols, uint16_t rows);
  void expire_hook_requests(Time now);
  Client* find_client(uint64_t client_id);
  bool agent_runs() const { return phase_ == Phase::Running || phase_ == Phase::Stopping; }

  std::vector<Client> clients_;
  uint64_t next_client_id_ = 0;
  std::vector<PendingHook> pending_hooks_;
  Phase phase_ = Phase::Running;
  std::optional<Time> phase_deadline_;
  bool stop_requested_ = false;
  uint32_t agent_exit_code_ = 0;
  bool output_seen_end_ = false;
  std::optional<Time> drain_deadline_;
  Time next_path_check_{};
  std::optional<uint32_t> end_code_;
};

// The loop and its end sequence; the session's threads may still hold parts of it afterwards, so
// the host is kept until the process ends.
void run_session(std::unique_ptr<SessionHost> host);

// ---- start-up, shared by the back ends ----

// Loads the screen library and makes the session's screen at the start size.
CommandStatus create_session_screen(SessionHost& host, ConsoleDimensions size);

// How the agent's end is awaited: its exit code, or none when the wait failed.
using AgentWait = std::function<std::optional<uint32_t>()>;

// Step by step, as a supervisor starts them: "console-writer", "console-reader", "agent-exit",
// "accept" (which takes the listener over) and "hook-delivery". False when one cannot start; those
// already started go on.
bool start_session_threads(SessionHost& host, std::unique_ptr<ConsoleEnd> input_end, std::unique_ptr<ConsoleEnd> output_end,
                           AgentWait wait, std::shared_ptr<HostListener> listener, HookPoster poster);

// "accept": serves the listener until the flag is set (looked at every 100 ms) or a poll fails.
std::optional<StopFlag> start_acceptor(std::shared_ptr<HostListener> listener, std::shared_ptr<HostEventQueue> queue);

// The Info of a started session.
void fill_session_info(SessionHost& host, const HostArgs& args, const std::string& cwd, int32_t agent_pid);

}  // namespace brume::session
