#pragma once
// The one queue through which the supervisor's threads reach its session loop, over the client
// connection type of a back end (a Unix socket, a Winsock socket).

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <type_traits>
#include <variant>

#include "brume/session/session_frames.h"

namespace brume::session {

namespace event {
template <class Connection>
struct ClientConnectedTo { std::shared_ptr<Connection> socket; };
struct ClientBytes { uint64_t id; Bytes bytes; };
struct ClientClosed { uint64_t id; };
struct AgentExited { uint32_t code; };
struct AgentWaitFailed {};
struct StopSignal {};  // SIGTERM to the supervisor acts as a Stop
}  // namespace event

template <class Connection>
using SessionEventOf = std::variant<event::ClientConnectedTo<Connection>, event::ClientBytes, event::ClientClosed,
                                    event::AgentExited, event::AgentWaitFailed, event::StopSignal>;

inline constexpr size_t kOutputChunksWaiting = 64;

template <class Connection>
struct SessionEventQueueOf {
  std::mutex mutex;
  std::condition_variable work;
  std::condition_variable space;
  std::deque<SessionEventOf<Connection>> queued_events;
  std::deque<Bytes> output_chunks;
  bool output_ended = false;
  bool end_reported = false;
  bool discard = false;
};

template <class Connection>
void push_session_event(SessionEventQueueOf<Connection>& queue, std::type_identity_t<SessionEventOf<Connection>> event) {
  {
    std::lock_guard guard(queue.mutex);
    queue.queued_events.push_back(std::move(event));
  }
  queue.work.notify_one();
}

// Input waiting for the agent, bounded: readers of client sockets pause while it is full.
class ConsoleInput {
 public:
  static constexpr size_t kLimit = 1 << 20;
  void send(Bytes bytes) {
    {
      std::lock_guard guard(mutex_);
      if (reader_gone_) return;
      waiting_bytes_ += bytes.size();
      chunks_.push_back(std::move(bytes));
    }
    data_.notify_one();
  }
  // The next chunk; none once every sender is gone and nothing waits.
  bool receive(Bytes& out) {
    std::unique_lock lock(mutex_);
    data_.wait(lock, [&] { return !chunks_.empty() || senders_ == 0; });
    if (chunks_.empty()) return false;
    out = std::move(chunks_.front());
    chunks_.pop_front();
    waiting_bytes_ -= out.size();
    space_.notify_all();
    return true;
  }
  void wait_for_space() {
    std::unique_lock lock(mutex_);
    space_.wait(lock, [&] { return waiting_bytes_ < kLimit || reader_gone_; });
  }
  size_t waiting_bytes() {
    std::lock_guard guard(mutex_);
    return waiting_bytes_;
  }
  void add_sender() {
    std::lock_guard guard(mutex_);
    ++senders_;
  }
  void remove_sender() {
    {
      std::lock_guard guard(mutex_);
      --senders_;
    }
    data_.notify_all();
  }
  void reader_ended() {
    {
      std::lock_guard guard(mutex_);
      reader_gone_ = true;
      chunks_.clear();
      waiting_bytes_ = 0;
    }
    space_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable data_, space_;
  std::deque<Bytes> chunks_;
  size_t waiting_bytes_ = 0;
  int senders_ = 0;
  bool reader_gone_ = false;
};

// Takes the first primary device-attributes request out of the chunk; true when it was there.
bool take_device_attributes_request(Bytes& chunk);
inline const Bytes kDeviceAttributesAnswer = {0x1B, 0x5B, 0x3F, 0x36, 0x32, 0x3B, 0x32, 0x32, 0x63};

}  // namespace brume::session
