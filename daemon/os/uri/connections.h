#pragma once
// The in-memory holders of link handlers: one UriHandlerConnection per running tool process that has
// opened the daemon's URI event socket (unique by pid), and at most one FallbackUriHandler for links
// that no tool takes. Neither is durable; their handlers are transient values.

#include "applib/uri/uri.h"
#include "kernel/runtime/task.h"
#include "kernel/tendrildb/attributes.h"
#include "kernel/tendrildb/change.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace app::daemon::uri::handler {

using app::uri::Uri;
using tendrildb::EID;

// Delivers one link to a tool process.
using UriHandler = std::function<quill::runtime::Task<void>(Uri uri)>;
// Handles a link that no tool takes: its text as received and its loggable form.
using FallbackHandler = std::function<quill::runtime::Task<void>(std::string link, std::string loggable)>;

// A handler as a database value, equal only to itself.
template <class F>
class HandlerValue final : public tendrildb::ValueObject {
 public:
  explicit HandlerValue(F handler) : handler(std::move(handler)) {}
  const F handler;
  std::string Text() const override { return "handler"; }
};

class UriHandlerConnection final : public tendrildb::Entity {
 public:
  class Type final : public tendrildb::EntityType {
   public:
    Type();
    const tendrildb::RequiredAttr<int64_t>& pid;
    const tendrildb::RequiredAttr<std::shared_ptr<const HandlerValue<UriHandler>>>& handler;
  };
  static const Type& type();

  explicit UriHandlerConnection(EID eid) : eid_(eid) {}
  EID eid() const override { return eid_; }
  std::string Text() const override { return "UriHandlerConnection(" + std::to_string(eid_) + ")"; }
  UriHandler getHandler() const;

  // Inside a change; a second connection of the same pid fails the change (unique pid).
  static std::shared_ptr<const UriHandlerConnection> register_(const tendrildb::ChangeScope& scope, int64_t pid,
                                                               UriHandler handler);
  // In the database bound to the caller.
  static std::shared_ptr<const UriHandlerConnection> getOrNull(int64_t pid);

 private:
  EID eid_;
};

class FallbackUriHandler final : public tendrildb::Entity {
 public:
  class Type final : public tendrildb::EntityType {
   public:
    Type();
    const tendrildb::RequiredAttr<std::shared_ptr<const HandlerValue<FallbackHandler>>>& handler;
  };
  static const Type& type();

  explicit FallbackUriHandler(EID eid) : eid_(eid) {}
  EID eid() const override { return eid_; }
  std::string Text() const override { return "FallbackUriHandler(" + std::to_string(eid_) + ")"; }
  FallbackHandler getHandler() const;

  // IllegalStateException "Duplicate fallback URI handler registration" when one exists.
  static std::shared_ptr<const FallbackUriHandler> register_(const tendrildb::ChangeScope& scope, FallbackHandler handler);
  // IllegalStateException "Fallback URI handler registration not found" when none exists.
  static std::shared_ptr<const FallbackUriHandler> get();

 private:
  EID eid_;
};

// Registers both holder types.
void registerUriHandlerTypes(const tendrildb::ChangeScope& scope);

struct AwaitUriHandlerConnectionGoneFuncs {
  using Sleep = std::function<quill::runtime::Task<void>(std::chrono::seconds)>;
  // Polls once a second: returns once a connection of `pid` that was seen is gone; without one it
  // returns at once when the exit was observed, else after 30 absent polls.
  static quill::runtime::Task<void> awaitUriHandlerConnectionGone(int64_t pid, bool exitObserved);
  // The same with the waits and the look-up given (the look-up reads the caller's database).
  static quill::runtime::Task<void> awaitUriHandlerConnectionGone(int64_t pid, bool exitObserved, Sleep sleep,
                                                                  std::function<bool()> connected);
};

}  // namespace app::daemon::uri::handler
