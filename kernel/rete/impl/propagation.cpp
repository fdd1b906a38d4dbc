/*
 * Queues work per node for one propagation and holds the databases before and after the change for
 * the code it runs. The instance in force is found through a thread-local pointer; nested
 * instances put the previous one back, so they must end in reverse order on their own thread.
 */
#include "kernel/rete/impl/propagation.h"

namespace quill::kernel::rete::impl {

namespace {
thread_local const PropagationDatabases* currentDatabases = nullptr;
}

Propagation::Propagation() = default;

PropagationTask& Propagation::initTask(const NodePtr& node) {
  auto [at, inserted] = tasks_.try_emplace(node.get());
  // A node with a waiting task gets that same task and is not queued again.
  if (inserted) {
    at->second = std::make_unique<PropagationTask>(node);
    q_.add(node.get());
  }
  return *at->second;
}

void Propagation::processQueue(const std::function<void(PropagationTask&)>& step) {
  while (auto node = q_.poll()) {
    auto at = tasks_.find(*node);
    // Taken out before the step runs, so a step that calls initTask for this node queues a new
    // task.
    std::unique_ptr<PropagationTask> task = std::move(at->second);
    tasks_.erase(at);
    step(*task);
  }
  if (!tasks_.empty()) throw util::IllegalArgumentException("Failed requirement.");
}

PropagationDatabases::PropagationDatabases(tendrildb::DbContext& context, tendrildb::QPtr before, tendrildb::QPtr after)
    : context_(context), before_(std::move(before)), after_(std::move(after)), previous_(currentDatabases) {
  currentDatabases = this;
}

PropagationDatabases::~PropagationDatabases() { currentDatabases = previous_; }

void PropagationDatabases::under(tendrildb::DbContext& context, const tendrildb::QPtr& q, const std::function<void()>& f) {
  // The slot is saved before the new value is set and put back on destruction, even if f throws.
  struct Restore {
    tendrildb::DbContext& context;
    tendrildb::DbContext::Slot slot;
    ~Restore() { context.restore(std::move(slot)); }
  } restore{context, context.privateValue()};
  context.set(q);
  f();
}

void PropagationDatabases::underDbBefore(const std::function<void()>& f) {
  if (currentDatabases) {
    currentDatabases->underBefore(f);
  } else {
    f();
  }
}

}  // namespace quill::kernel::rete::impl
