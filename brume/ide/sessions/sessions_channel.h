#pragma once
// The sessions channel: follows the brume-session supervisors of one session directory (a listing,
// a probe of each socket for its Info, a watch of each live supervisor connection and agent
// process, the directory watcher) and stops sessions on request.

#include <atomic>
#include <functional>
#include <memory>

#include "brume/ide/host/host.h"
#include "brume/ide/sessions/session_client.h"

namespace brume::sessions {

host::RootCommandOutcome sessions_open(host::RootCommandContext& context);

// A thread "brume-watch-end" that waits for the peer to close `socket` (data is read and dropped)
// and then calls `ended` once, unless the watch was stopped first (dropping it stops it).
class SocketEndWatch {
 public:
  static std::variant<std::unique_ptr<SocketEndWatch>, std::string> start(std::shared_ptr<Socket> socket,
                                                                           std::function<void()> ended);
  ~SocketEndWatch() { stop_->store(true); }

 private:
  explicit SocketEndWatch(std::shared_ptr<std::atomic<bool>> stop) : stop_(std::move(stop)) {}
  std::shared_ptr<std::atomic<bool>> stop_;
};

}  // namespace brume::sessions
