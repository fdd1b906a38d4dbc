/*
 * Adapts plain functions to the Collector and Subscription interfaces behind their static
 * factories, so a caller needs no subclass of its own, and gives queries a default hash by
 * identity.
 */
#include "kernel/rete/query.h"

#include "kernel/rete/matches/node_id.h"

namespace quill::kernel::rete {

namespace {

class FunctionCollector final : public Collector {
 public:
  explicit FunctionCollector(std::function<void(const Token&)> f) : f_(std::move(f)) {}
  void invoke(const Token& token) override { f_(token); }

 private:
  std::function<void(const Token&)> f_;
};

// Runs its action at the first close and drops it, so what the action holds is let go.
class OnClose final : public Subscription {
 public:
  explicit OnClose(std::function<void()> onClose) : onClose_(std::move(onClose)) {}
  void close() override {
    // The member is emptied before the action runs, so a close made from inside the action, or any
    // later one, finds null and does nothing.
    if (auto f = std::exchange(onClose_, nullptr)) f();
  }

 private:
  std::function<void()> onClose_;
};

class NoSubscription final : public Subscription {
 public:
  void close() override {}
};

}  // namespace

CollectorPtr Collector::of(std::function<void(const Token&)> f) { return std::make_shared<FunctionCollector>(std::move(f)); }

SubscriptionPtr Subscription::of(std::function<void()> onClose) { return std::make_shared<OnClose>(std::move(onClose)); }

SubscriptionPtr Subscription::none() { return std::make_shared<NoSubscription>(); }

// Matches the default Equals, which compares addresses. A query that overrides Equals has to
// override this as well, so that equal queries hash alike.
int32_t QueryBase::Hash() const { return impl::IdentityHash(this); }

}  // namespace quill::kernel::rete
