#include "daemon/os/uri/connections.h"

#include "applib/logger/logger.h"
#include "kernel/runtime/runtime.h"
#include "kernel/tendrildb/entity_access.h"

namespace app::daemon::uri::handler {

namespace rt = quill::runtime;
using quill::util::IllegalStateException;

namespace {

const std::shared_ptr<app::logger::TaggedLogger>& connectionLog() {
  static const auto logger = app::logger::taggedLogger("UriHandlerConnection");
  return logger;
}

}  // namespace

UriHandlerConnection::Type::Type()
    : EntityType("app.daemon.uri.handler.UriHandlerConnection", "app.daemon.uri.handler",
                 tendrildb::ReifyAs<UriHandlerConnection>()),
      pid(requiredTransient<int64_t>("pid", tendrildb::Indexing::UNIQUE)),
      handler(requiredTransient<std::shared_ptr<const HandlerValue<UriHandler>>>("handler")) {}

const UriHandlerConnection::Type& UriHandlerConnection::type() {
  static const auto* t = new Type();
  return *t;
}

UriHandler UriHandlerConnection::getHandler() const { return type().handler.getValue(*this)->handler; }

std::shared_ptr<const UriHandlerConnection> UriHandlerConnection::register_(const tendrildb::ChangeScope& scope, int64_t pid,
                                                                            UriHandler handler) {
  const auto& t = type();
  auto value = std::make_shared<const HandlerValue<UriHandler>>(std::move(handler));
  return std::static_pointer_cast<const UriHandlerConnection>(t.new_(scope, [&](tendrildb::EntityBuilder::Target& b) {
    b.set(t.pid, pid);
    b.set(t.handler, value);
  }));
}

std::shared_ptr<const UriHandlerConnection> UriHandlerConnection::getOrNull(int64_t pid) {
  return std::static_pointer_cast<const UriHandlerConnection>(
      tendrildb::EntityAttributeFuncs::entity(type().pid, tendrildb::Value(pid)));
}

FallbackUriHandler::Type::Type()
    : EntityType("app.daemon.uri.handler.FallbackUriHandler", "app.daemon.uri.handler",
                 tendrildb::ReifyAs<FallbackUriHandler>()),
      handler(requiredTransient<std::shared_ptr<const HandlerValue<FallbackHandler>>>("handler")) {}

const FallbackUriHandler::Type& FallbackUriHandler::type() {
  static const auto* t = new Type();
  return *t;
}

FallbackHandler FallbackUriHandler::getHandler() const { return type().handler.getValue(*this)->handler; }

std::shared_ptr<const FallbackUriHandler> FallbackUriHandler::register_(const tendrildb::ChangeScope& scope,
                                                                        FallbackHandler handler) {
  const auto& t = type();
  if (t.singleOrNull()) throw IllegalStateException("Duplicate fallback URI handler registration");
  auto value = std::make_shared<const HandlerValue<FallbackHandler>>(std::move(handler));
  return std::static_pointer_cast<const FallbackUriHandler>(
      t.new_(scope, [&](tendrildb::EntityBuilder::Target& b) { b.set(t.handler, value); }));
}

std::shared_ptr<const FallbackUriHandler> FallbackUriHandler::get() {
  auto found = type().singleOrNull();
  if (!found) throw IllegalStateException("Fallback URI handler registration not found");
  return std::static_pointer_cast<const FallbackUriHandler>(found);
}

void registerUriHandlerTypes(const tendrildb::ChangeScope& scope) {
  scope.register_(UriHandlerConnection::type());
  scope.register_(FallbackUriHandler::type());
}

rt::Task<void> AwaitUriHandlerConnectionGoneFuncs::awaitUriHandlerConnectionGone(int64_t pid, bool exitObserved) {
  Sleep sleep = [](std::chrono::seconds delay) -> rt::Task<void> { co_await rt::Delay(delay); };
  // The task's context binds its database view to the thread on every resume.
  std::function<bool()> connected = [pid] { return UriHandlerConnection::getOrNull(pid) != nullptr; };
  co_await awaitUriHandlerConnectionGone(pid, exitObserved, std::move(sleep), std::move(connected));
}

rt::Task<void> AwaitUriHandlerConnectionGoneFuncs::awaitUriHandlerConnectionGone(int64_t pid, bool exitObserved, Sleep sleep,
                                                                                 std::function<bool()> connected) {
  int grace = exitObserved ? 0 : 30;
  bool seen = false;
  while (true) {
    if (!connected()) {
      if (seen || grace < 1) co_return;
      --grace;
    } else if (!seen) {
      connectionLog()->info("Process " + std::to_string(pid) + " still holds a URI handler connection, keeping it while that connection is open");
      seen = true;
    }
    co_await sleep(std::chrono::seconds(1));
  }
}

}  // namespace app::daemon::uri::handler
