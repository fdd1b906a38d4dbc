#include "ombrix/service/watching/watcher.h"

// GCC 12 reports Asio's coroutine-frame delete as mismatched (also without sanitizers); it is not.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <optional>

#include "ombrix/logging/log.h"
#include "ombrix/logging/text_forms.h"
#include "ombrix/service/watching/platform/notifier.h"

namespace ombrix::service::watching {

namespace {

constexpr std::string_view kTarget = platform::kWatcherTarget;

const char* KindName(ChangeEvent::Kind kind) {
  switch (kind) {
    case ChangeEvent::Kind::kCreate: return "Create";
    case ChangeEvent::Kind::kModify: return "Modify";
    case ChangeEvent::Kind::kRemove: return "Remove";
    default: return "Other";
  }
}

}  // namespace

std::string DebugForm(const ChangeEvent& event) {
  std::string paths;
  for (const auto& path : event.paths) paths += (paths.empty() ? "" : ", ") + logging::DebugQuote(path);
  return std::string("Event { kind: ") + KindName(event.kind) + ", paths: [" + paths + "], rescan: " +
         (event.rescan ? "true" : "false") + " }";
}

bool AtOrBelow(std::string inner, std::string outer) {
  while (inner.size() > 1 && platform::IsSeparator(inner.back())) inner.pop_back();
  while (outer.size() > 1 && platform::IsSeparator(outer.back())) outer.pop_back();
  if (!inner.starts_with(outer)) return false;
  const bool whole_root = outer.size() == 1 && platform::IsSeparator(outer[0]);
  return inner.size() == outer.size() || whole_root || platform::IsSeparator(inner[outer.size()]);
}

bool Broadcast::Send(ChangeEvent event) {
  std::vector<std::shared_ptr<Receiver>> listening;
  {
    std::lock_guard lock(mutex_);
    for (auto it = receivers_.begin(); it != receivers_.end();) {
      if (auto receiver = it->lock()) {
        listening.push_back(std::move(receiver));
        ++it;
      } else {
        it = receivers_.erase(it);
      }
    }
    if (listening.empty()) return false;
    ring_.push_back(std::move(event));
    if (ring_.size() > kBroadcastSlots) ring_.pop_front();
    ++next_sequence_;
  }
  for (auto& receiver : listening) receiver->arrived_.Notify();
  return true;
}

std::shared_ptr<Broadcast::Receiver> Broadcast::Subscribe() {
  std::lock_guard lock(mutex_);
  auto receiver = std::shared_ptr<Receiver>(new Receiver(shared_from_this(), next_sequence_));
  receivers_.push_back(receiver);
  return receiver;
}

Broadcast::Received Broadcast::Receiver::TryReceive() {
  std::lock_guard lock(owner_->mutex_);
  std::uint64_t oldest = owner_->next_sequence_ - owner_->ring_.size();
  if (next_ < oldest) {
    Lagged lagged{oldest - next_};
    next_ = oldest;
    return lagged;
  }
  if (next_ == owner_->next_sequence_) return std::monostate{};
  return owner_->ring_[static_cast<std::size_t>(next_++ - oldest)];
}

boost::asio::awaitable<std::variant<ChangeEvent, Broadcast::Lagged>> Broadcast::Receiver::Receive() {
  for (;;) {
    auto received = TryReceive();
    if (auto* event = std::get_if<ChangeEvent>(&received)) co_return std::move(*event);
    if (auto* lagged = std::get_if<Lagged>(&received)) co_return *lagged;
    co_await arrived_.Wait();
  }
}

WatchController& WatchController::Get() {
  // Lives as long as the process: its reading thread never has to be stopped.
  static WatchController* controller = new WatchController();
  return *controller;
}

namespace {

// On the notifier's thread, in the order it saw the changes.
void Forward(Broadcast& broadcast, ChangeEvent event) {
  OMBRIX_TRACE(kTarget, "Event received: " + DebugForm(event));
  auto text = DebugForm(event);
  if (broadcast.Send(std::move(event))) {
    OMBRIX_TRACE(kTarget, "Event sent");
  } else {
    OMBRIX_TRACE(kTarget, "Error sending event SendError(" + text + ")");
  }
}

}  // namespace

WatchController::WatchController() : broadcast_(Broadcast::Create()) {
  OMBRIX_TRACE(kTarget, "Initializing controller");
  notifier_ = platform::Notifier::Create([broadcast = broadcast_](ChangeEvent event) { Forward(*broadcast, std::move(event)); });
  OMBRIX_TRACE(kTarget, "Controller initialized");
}

WatchController::~WatchController() = default;

std::variant<std::uint32_t, std::string> WatchController::AddRootsLocked(std::map<std::string, bool> roots) {
  std::lock_guard lock(mutex_);
  if (!notifier_) return std::string("Uninitialized watcher");
  std::vector<std::string> recursive;
  for (const auto& [path, flag] : roots)
    if (flag) recursive.push_back(path);
  std::uint32_t added = 0;
  for (const auto& [path, flag] : roots) {
    bool covered = !flag && std::any_of(recursive.begin(), recursive.end(), [&](const auto& r) { return AtOrBelow(path, r); });
    if (covered) continue;
    std::string mode = flag ? "true" : "false";
    OMBRIX_TRACE(kTarget, "Adding root " + path + " (recursive: " + mode + ")");
    if (auto error = notifier_->Watch(path, flag)) {
      OMBRIX_DEBUG(kTarget, "ERROR: " + *error + ": " + path);
      continue;
    }
    ++added;
    roots_.insert(path);
    OMBRIX_DEBUG(kTarget, "New root " + path + " (recursive: " + mode + ")");
  }
  return added;
}

bool WatchController::UnwatchOne(const std::string& path) {
  if (!notifier_) {
    OMBRIX_TRACE(kTarget, "Watcher hasn't been initialized, unwatched ignored: " + path);
    return false;
  }
  if (auto error = notifier_->Unwatch(path)) {
    OMBRIX_TRACE(kTarget, "Watcher unwatch failed: " + *error);
    return false;
  }
  broadcast_->Send({ChangeEvent::Kind::kOther, {std::string(kUnwatchMarker)}, false});
  OMBRIX_INFO(kTarget, "Unwatched root " + path);
  return true;
}

bool WatchController::UnwatchRootLocked(const std::string& path) {
  std::lock_guard lock(mutex_);
  if (path == "/") {
    OMBRIX_INFO(kTarget, "Removing all watch roots");
    bool all = true;
    for (const auto& root : std::set<std::string>(roots_)) all = UnwatchOne(root) && all;
    roots_.clear();
    return all;
  }
  auto known = std::find_if(roots_.begin(), roots_.end(), [&](const std::string& root) {
    return AtOrBelow(path, root) && AtOrBelow(root, path);
  });
  if (known == roots_.end()) {
    OMBRIX_TRACE(kTarget, "Watch path not found, unwatch ignored: " + path);
    return false;
  }
  return UnwatchOne(*known);
}

std::variant<std::shared_ptr<Broadcast::Receiver>, std::string> WatchController::SubscribeLocked() {
  std::lock_guard lock(mutex_);
  if (!notifier_) return std::string("Uninitialized watcher");
  OMBRIX_INFO(kTarget, "New receiver subscribed");
  return broadcast_->Subscribe();
}

// The three operations run in their spans and record their outcome there.
namespace {

class OperationSpan {
 public:
  OperationSpan(std::string_view name, std::vector<logging::Field> fields = {})
      : span_(logging::CategorySpanIfEnabled(logging::Level::Debug, name, kTarget, std::move(fields))) {
    if (span_) entered_.emplace(*span_);
  }

 private:
  std::optional<logging::Span> span_;
  std::optional<logging::SpanGuard> entered_;
};

void ReportError(const std::string& error) { OMBRIX_DEBUG(kTarget, "", {logging::Raw("error", logging::DebugQuote(error))}); }

}  // namespace

std::variant<std::uint32_t, std::string> WatchController::AddRoots(std::map<std::string, bool> roots) {
  OperationSpan span("ombrix::-file_watcher::add_roots");
  auto outcome = AddRootsLocked(std::move(roots));
  if (auto* error = std::get_if<std::string>(&outcome)) {
    ReportError(*error);
  } else {
    OMBRIX_TRACE(kTarget, "", {logging::Raw("return", std::to_string(std::get<std::uint32_t>(outcome)))});
  }
  return outcome;
}

bool WatchController::UnwatchRoot(const std::string& path) {
  OperationSpan span("ombrix::-file_watcher::unwatch_root", {logging::Str("path", path)});
  const bool removed = UnwatchRootLocked(path);
  OMBRIX_TRACE(kTarget, "", {logging::Raw("return", removed ? "true" : "false")});
  return removed;
}

std::variant<std::shared_ptr<Broadcast::Receiver>, std::string> WatchController::Subscribe() {
  OperationSpan span("ombrix::-file_watcher::subscribe");
  auto outcome = SubscribeLocked();
  if (auto* error = std::get_if<std::string>(&outcome)) {
    ReportError(*error);
  } else {
    OMBRIX_TRACE(kTarget, "", {logging::Raw("return", "Receiver")});
  }
  return outcome;
}

}  // namespace ombrix::service::watching
