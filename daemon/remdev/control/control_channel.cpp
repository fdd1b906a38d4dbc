#include "daemon/remdev/control/control_channel.h"

#include "daemon/openssh/impl/listener.h"

#include <algorithm>
#include <utility>

namespace app::daemon::endpoints::remDev::server::control {

namespace rt = quill::runtime;

namespace {

constexpr const char* kClosed = "The control connection manager is closed";

// The manager's mutex, held from `take` to the end of the block and released on every way out.
class Held {
 public:
  static Task<Held> take(rt::Mutex& mutex) {
    co_await mutex.Lock();
    co_return Held(mutex);
  }
  Held(Held&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
  Held& operator=(Held&&) = delete;
  ~Held() {
    if (mutex_) mutex_->Unlock();
  }

 private:
  explicit Held(rt::Mutex& mutex) : mutex_(&mutex) {}
  rt::Mutex* mutex_;
};

}  // namespace

Task<void> ControlConnection::pumpTo(ControlEventSink sink) const {
  while (true) {
    auto next = co_await queue_.ReceiveCatching();
    if (next.IsClosed()) co_return;
    co_await sink(std::move(next.Value()));
  }
}

ControlConnectionManager::ControlConnectionManager(std::shared_ptr<ssh::WebSocketPromptHandler> promptHandler)
    : promptHandler_(std::move(promptHandler)), logger_(app::logger::taggedLogger("ControlConnectionManager")) {}

Task<void> ControlConnectionManager::accept(ControlConnectionPtr connection) {
  size_t count = 0;
  {
    const Held held = co_await Held::take(mutex_);
    if (closed_) throw quill::util::IllegalStateException(kClosed);
    connections_.push_back(connection);
    if (pendingAsk_) connection->send(pendingAsk_->question);
    count = connections_.size();
  }
  logger_->debug("Controller connected, " + std::to_string(count) + " in total");
}

Task<void> ControlConnectionManager::remove(ControlConnectionPtr connection) {
  const Held held = co_await Held::take(mutex_);
  const auto found = std::find(connections_.begin(), connections_.end(), connection);
  if (found != connections_.end()) {
    connections_.erase(found);
    connection->close();
  }
}

Task<void> ControlConnectionManager::relayPrompts(ControlConnectionPtr connection) const {
  co_await promptHandler_->getSshEvents().Collect([&](PromptEvent event) -> Task<void> {
    connection->send(control_event::Prompt{std::move(event)});
    co_return;
  });
}

Task<std::string> ControlConnectionManager::ask(std::string scenario, std::string ideName, std::string buildNumber) {
  auto pending = std::make_shared<PendingAsk>(
      PendingAsk{control_event::Ask{app::daemon::openssh::impl::randomUuid(), scenario, std::move(ideName), std::move(buildNumber)},
                 rt::CompletableDeferred<std::string>()});
  size_t count = 0;
  {
    const Held held = co_await Held::take(mutex_);
    if (closed_ || pendingAsk_) throw quill::util::IllegalStateException(closed_ ? kClosed : "A question is already pending");
    pendingAsk_ = pending;
    for (const auto& connection : connections_) connection->send(pending->question);
    count = connections_.size();
  }
  if (count == 0) logger_->info("No controller is connected, the question '" + scenario + "' waits for one");

  std::exception_ptr failure;
  std::string decision;
  // Kept until the question is withdrawn, then rethrown (the asker's cancellation included).
  try {
    decision = co_await pending->result.Await();
  } catch (...) {
    failure = std::current_exception();
  }
  auto withdrawal = [this, pending]() -> Task<void> { co_await withdraw(pending); };
  co_await rt::WithContext(rt::NonCancellable(), withdrawal);
  if (failure) std::rethrow_exception(failure);
  co_return decision;
}

Task<void> ControlConnectionManager::withdraw(const std::shared_ptr<PendingAsk>& pending) {
  const Held held = co_await Held::take(mutex_);
  if (pendingAsk_ == pending) {
    pendingAsk_.reset();
    for (const auto& connection : connections_) connection->send(control_event::AskWithdrawn{pending->question.askId});
  }
}

Task<void> ControlConnectionManager::decide(std::string askId, std::string decision) {
  std::shared_ptr<PendingAsk> question;
  {
    const Held held = co_await Held::take(mutex_);
    if (pendingAsk_ && pendingAsk_->question.askId == askId) question = pendingAsk_;
  }
  if (question) {
    question->result.Complete(std::move(decision));
    co_return;
  }
  logger_->warn("Ignoring the decision '" + decision + "' for the question '" + askId + "': no such question is pending");
}

Task<void> ControlConnectionManager::answerPrompt(PromptResponse response) {
  if (!promptHandler_) {
    logger_->warn("Ignoring an SSH prompt answer: the client owns the connection");
    co_return;
  }
  co_await promptHandler_->processResponse(std::move(response));
}

Task<void> ControlConnectionManager::close(std::exception_ptr cause) {
  std::shared_ptr<PendingAsk> pending;
  {
    const Held held = co_await Held::take(mutex_);
    closed_ = true;
    for (const auto& connection : connections_) connection->close();
    connections_.clear();
    pending = std::exchange(pendingAsk_, nullptr);
  }
  if (pending) pending->result.CompleteExceptionally(rt::AsCancellation(cause, "The control connection manager is closed"));
}

}  // namespace app::daemon::endpoints::remDev::server::control
