#pragma once
// The handle of a running rete (a task-context element), the commands its event loop serves and the
// rete seen as a database source. Only the rete service builds them; other tasks post commands and
// read the state, never touching the network.

#include "kernel/rete/network.h"
#include "kernel/rete/query.h"
#include "kernel/rete/rete_logger.h"
#include "kernel/rete/rete_state.h"
#include "kernel/runtime/runtime.h"
#include "kernel/transactor/interfaces.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quill::kernel::rete {

// One registration of an observer; compared by identity.
class ObserverId {
 public:
  std::string Text() const;
};
using ObserverIdPtr = std::shared_ptr<const ObserverId>;

struct AddObserver {
  int64_t dbTimestamp = 0;
  std::vector<MatchPtr> dependencies;
  QueryPtr query;
  std::optional<QueryTracingKey> tracingKey;  // none in every command this system posts
  ObserverIdPtr observerId;
  QueryObserverPtr observer;

  bool operator==(const AddObserver& other) const;
  // "AddObserver(dbTimestamp=.., dependencies=[..], query=.., tracingKey=null, observerId=.., observer=..)"
  std::string Text() const;
};

struct RemoveObserver {
  ObserverIdPtr observerId;
  bool operator==(const RemoveObserver& other) const { return observerId == other.observerId; }
  // "RemoveObserver(observerId=..)"
  std::string Text() const;
};

using ReteCommand = std::variant<AddObserver, RemoveObserver>;
std::string TextOf(const ReteCommand& command);

using ReteStateVarPtr = std::shared_ptr<const ReteStateVar>;
// "StateVar@<address>": tells one rete's state variable from another's.
std::string IdentityText(const ReteStateVarPtr& state);

// The databases the rete has caught up with; it fails with the poison once the rete has stopped.
class ReteDbSource final : public DbSource {
 public:
  explicit ReteDbSource(ReteStateVarPtr reteState);

  // "rete StateVar@<address>"
  const std::string& debugName() const override { return debugName_; }
  runtime::Flow<DbPtr> flow() const override;
  DbPtr latest() const override;

  const ReteStateVarPtr& reteState() const { return reteState_; }
  // Equal when over the same state variable.
  bool operator==(const ReteDbSource& other) const { return reteState_ == other.reteState_; }
  int32_t Hash() const;
  // "ReteDbSource(reteState=StateVar@<address>)"
  std::string Text() const;

 private:
  ReteStateVarPtr reteState_;
  std::string debugName_;
};
using ReteDbSourcePtr = std::shared_ptr<const ReteDbSource>;

class Rete final : public runtime::ContextElement {
 public:
  static constexpr runtime::ContextKey kKey{"Rete"};

  // `loop` is the event loop's task: the rete has stopped once it has completed.
  Rete(bool abortOnError, runtime::Channel<ReteCommand> commands, ReteStateVarPtr reteState, ReteDbSourcePtr dbSource,
       runtime::JobPtr loop);

  const runtime::ContextKey* key() const override { return &kKey; }
  bool abortOnError() const { return abortOnError_; }
  const runtime::Channel<ReteCommand>& commands() const { return commands_; }
  const ReteStateVar& reteState() const { return *reteState_; }
  const ReteDbSourcePtr& dbSource() const { return dbSource_; }
  // Runs `callback` with the poison once the rete has stopped (at once when it has).
  runtime::Disposable onStopped(std::function<void(std::exception_ptr)> callback) const;

  // The one logger of the rete.
  static const util::logging::KLogger& logger() { return ReteLog::logger(); }

  bool operator==(const Rete& other) const;
  int32_t Hash() const;
  // "Rete(abortOnError=false, commands=.., reteState=.., dbSource=..)"
  std::string Text() const override;

 private:
  bool abortOnError_;
  runtime::Channel<ReteCommand> commands_;
  ReteStateVarPtr reteState_;
  ReteDbSourcePtr dbSource_;
  runtime::JobPtr loop_;
};
using RetePtr = std::shared_ptr<const Rete>;

}  // namespace quill::kernel::rete
