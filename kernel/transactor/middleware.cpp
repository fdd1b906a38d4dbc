/*
 * Builds the do-nothing middleware and interceptor and chains middlewares by nesting. A combined
 * middleware passes its right side to the left as the body to run, so control goes inwards through
 * both to the change and back out.
 */
#include "kernel/transactor/middleware.h"

#include "kernel/runtime/task.h"

namespace quill::kernel {

namespace {

class IdentityMiddleware final : public TransactorMiddleware {
 public:
  void initDb(const tendrildb::ChangeScope&) const override {}
  void performChange(const tendrildb::ChangeScope& scope, const tendrildb::ChangeBody& next) const override { next(scope); }
};

}  // namespace

std::shared_ptr<const TransactorMiddleware> TransactorMiddleware::Identity() {
  static const auto identity = std::make_shared<const IdentityMiddleware>();
  return identity;
}

void CombinedMiddleware::initDb(const tendrildb::ChangeScope& scope) const {
  left_->initDb(scope);
  right_->initDb(scope);
}

void CombinedMiddleware::performChange(const tendrildb::ChangeScope& scope, const tendrildb::ChangeBody& next) const {
  const TransactorMiddleware& inner = *right_;
  // The order is left before, right before, next, right after, left after. Right gets the scope
  // that left hands on, and if left does not call its body, neither right nor next runs. The
  // lambda holds references, so left must not keep it beyond this call.
  left_->performChange(scope, [&](const tendrildb::ChangeScope& handed) { inner.performChange(handed, next); });
}

MiddlewarePtr operator+(MiddlewarePtr left, MiddlewarePtr right) {
  return std::make_shared<const CombinedMiddleware>(std::move(left), std::move(right));
}

runtime::Task<tendrildb::Change> ChangeInterceptor::intercept(tendrildb::ChangeBody f, ChangeNext next) const {
  return intercept_(std::move(f), std::move(next));
}

const std::shared_ptr<ChangeInterceptor>& ChangeInterceptor::Identity() {
  static const auto identity = std::make_shared<ChangeInterceptor>(
      "identity", [](tendrildb::ChangeBody f, ChangeNext next) -> runtime::Task<tendrildb::Change> {
        co_return co_await next(std::move(f));
      });
  return identity;
}

}  // namespace quill::kernel
