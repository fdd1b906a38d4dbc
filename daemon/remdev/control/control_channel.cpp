#include "daemon/remdev/control/control_channel.h"

#include "daemon/openssh/impl/listener.h"

#include <algorithm>

namespace app::daemon::endpoints::remDev::server::control {

namespace rt = quill::runtime;

namespace {

constexpr const char* kClosed = "The control connection manager is closed";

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
  co_await mutex_.Lock();
  if (closed_) {
    mutex_.Unlock();
    throw quill::util::IllegalStateException(kClosed);
  }
  connections_.push_back(connection);
  if (pendingAsk_) connection->send(pendingAsk_->question);
  const size_t count = connections_.size();
  mutex_.Unlock();
  logger_->debug("Controller connected, " + std::to_string(count) + " in total");
}

Task<void> ControlConnectionManager::remove(ControlConnectionPtr connection) {
  co_await mutex_.Lock();
  const auto found = std::find(connections_.begin(), connections_.end(), connection);
  if (found != connections_.end()) {
    connections_.erase(found);
    connection->close();
  }
  mutex_.Unlock();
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
  co_await mutex_.Lock();
  if (closed_ || pendingAsk_) {
    const bool closed = closed_;
    mutex_.Unlock();
    throw quill::util::IllegalStateException(closed ? kClosed : "A question is already pending");
  }
  pendingAsk_ = pending;
  for (const auto& connection : connections_) connection->send(pending->question);
  const size_t count = connections_.size();
  mutex_.Unlock();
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
  co_await mutex_.Lock();
  if (pendingAsk_ == pending) {
    pendingAsk_.reset();
    for (const auto& connection : connections_) connection->send(control_event::AskWithdrawn{pending->question.askId});
  }
  mutex_.Unlock();
}

Task<void> ControlConnectionManager::decide(std::string askId, std::string decision) {
  co_await mutex_.Lock();
  std::shared_ptr<PendingAsk> question = pendingAsk_ && pendingAsk_->question.askId == askId ? pendingAsk_ : nullptr;
  mutex_.Unlock();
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
  co_await mutex_.Lock();
  closed_ = true;
  for (const auto& connection : connections_) connection->close();
  connections_.clear();
  auto pending = std::exchange(pendingAsk_, nullptr);
  mutex_.Unlock();
  if (pending) pending->result.CompleteExceptionally(rt::AsCancellation(cause, "The control connection manager is closed"));
}

}  // namespace app::daemon::endpoints::remDev::server::control
