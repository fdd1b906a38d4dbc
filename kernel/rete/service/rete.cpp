/*
 * Implements the handle through which other tasks talk to a running rete. Observers come and go as
 * commands on a channel, while databases come back through the shared state variable, which
 * ReteDbSource turns into a flow or a latest value. Both ways of reading go through dbOrThrow, so
 * a poisoned rete surfaces as an exception. Equality and hashes rest mostly on the identity of
 * these shared parts.
 */
#include "kernel/rete/service/rete.h"

#include "kernel/rete/matches/node_id.h"

namespace quill::kernel::rete {

namespace {

std::string AddressText(const char* kind, const void* object) {
  return std::string(kind) + "@" + std::to_string(reinterpret_cast<uintptr_t>(object));
}


}  // namespace

std::string ObserverId::Text() const { return AddressText("ObserverId", this); }

// Dependencies are compared pairwise and in order, so [a, b] differs from [b, a].
bool AddObserver::operator==(const AddObserver& other) const {
  if (dependencies.size() != other.dependencies.size()) return false;
  for (size_t i = 0; i < dependencies.size(); ++i) {
    if (!MatchEq()(dependencies[i], other.dependencies[i])) return false;
  }
  // Equals is tried after the pointers, so that two interned queries which are equal but distinct
  // objects still match. Two null queries are the same as well.
  const bool sameQuery = query == other.query || (query && other.query && query->Equals(*other.query));
  return dbTimestamp == other.dbTimestamp && sameQuery && tracingKey.has_value() == other.tracingKey.has_value() &&
         observerId == other.observerId && observer == other.observer;
}

std::string AddObserver::Text() const {
  return "AddObserver(dbTimestamp=" + std::to_string(dbTimestamp) + ", dependencies=" + TextOf(dependencies) +
         ", query=" + (query ? query->Text() : "null") + ", tracingKey=" + (tracingKey ? "QueryTracingKey" : "null") +
         ", observerId=" + (observerId ? observerId->Text() : "null") +
         ", observer=" + AddressText("QueryObserver", observer.get()) + ")";
}

std::string RemoveObserver::Text() const {
  return "RemoveObserver(observerId=" + (observerId ? observerId->Text() : "null") + ")";
}

// Each alternative of the variant must have a Text() for this to compile, and so must a new kind
// of command.
std::string TextOf(const ReteCommand& command) {
  return std::visit([](const auto& c) { return c.Text(); }, command);
}

std::string IdentityText(const ReteStateVarPtr& state) { return AddressText("StateVar", state.get()); }

// debugName_ is built from the member, not from the parameter, which has been moved from by then.
// This relies on reteState_ being declared before debugName_.
ReteDbSource::ReteDbSource(ReteStateVarPtr reteState)
    : reteState_(std::move(reteState)), debugName_("rete " + IdentityText(reteState_)) {}

// A Poison state makes the mapping throw, so collectors get the poison itself and not a last
// database.
runtime::Flow<DbPtr> ReteDbSource::flow() const {
  return reteState_->Watch().Map([](const ReteState& state) { return ReteStateFuncs::dbOrThrow(state); });
}

DbPtr ReteDbSource::latest() const { return ReteStateFuncs::dbOrThrow(reteState_->Get()); }

// Hashes the state variable's address, the same thing operator== compares.
int32_t ReteDbSource::Hash() const { return impl::IdentityHash(reteState_.get()); }

std::string ReteDbSource::Text() const { return "ReteDbSource(reteState=" + IdentityText(reteState_) + ")"; }

Rete::Rete(bool abortOnError, runtime::Channel<ReteCommand> commands, ReteStateVarPtr reteState,
           ReteDbSourcePtr dbSource, runtime::JobPtr loop)
    : abortOnError_(abortOnError),
      commands_(std::move(commands)),
      reteState_(std::move(reteState)),
      dbSource_(std::move(dbSource)),
      loop_(std::move(loop)) {}

// The callback captures the state variable and not this handle, so it stays valid if the handle
// goes first. The loop's own completion cause is ignored: the poison is read from the state, which
// must therefore be written before the loop completes. A loop that ends with a Db state gives a
// null poison.
runtime::Disposable Rete::onStopped(std::function<void(std::exception_ptr)> callback) const {
  return loop_->InvokeOnCompletion([state = reteState_, callback = std::move(callback)](std::exception_ptr) {
    // A local copy, so the pointer taken into it stays valid while the callback runs.
    const ReteState now = state->Get();
    const auto* poison = std::get_if<ReteState::Poison>(&now.value);
    callback(poison ? poison->poison : nullptr);
  });
}

// The loop's job takes no part. Sources are compared by value, so two source objects over one
// state variable are equal.
bool Rete::operator==(const Rete& other) const {
  return abortOnError_ == other.abortOnError_ && commands_ == other.commands_ && reteState_ == other.reteState_ &&
         *dbSource_ == *other.dbSource_;
}

// Leaves out the channel, which is allowed: equal handles still hash alike. For abortOnError false
// the result is 31 * (31 * 1237 + state hash) + source hash, in unsigned arithmetic so that
// overflow wraps.
int32_t Rete::Hash() const {
  uint32_t h = abortOnError_ ? 1231 : 1237;
  h = 31 * h + static_cast<uint32_t>(impl::IdentityHash(reteState_.get()));
  return static_cast<int32_t>(31 * h + static_cast<uint32_t>(dbSource_->Hash()));
}

std::string Rete::Text() const {
  return std::string("Rete(abortOnError=") + (abortOnError_ ? "true" : "false") +
         ", commands=" + AddressText("Channel", &commands_) + ", reteState=" + IdentityText(reteState_) +
         ", dbSource=" + dbSource_->Text() + ")";
}

}  // namespace quill::kernel::rete
