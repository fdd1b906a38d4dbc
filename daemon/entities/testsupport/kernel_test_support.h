#pragma once
// A kernel for tests of durable entities, set up as the daemon's is (the Durable mixin first, unique
// attributes enforced), with the entity types that a test registers.

#include "applib/logger/daemon_tendril_logger.h"
#include "kernel/rebase/uniqueness_middleware.h"
#include "kernel/transactor/middleware.h"
#include "kernel/transactor/transactor.h"

#include <functional>
#include <memory>
#include <utility>

namespace app::entities::testing {

class RegisteringMiddleware final : public quill::kernel::TransactorMiddleware {
 public:
  explicit RegisteringMiddleware(std::function<void(const tendrildb::ChangeScope&)> registerTypes)
      : registerTypes_(std::move(registerTypes)) {}
  void initDb(const tendrildb::ChangeScope& scope) const override { registerTypes_(scope); }
  void performChange(const tendrildb::ChangeScope& scope, const tendrildb::ChangeBody& next) const override { next(scope); }

 private:
  std::function<void(const tendrildb::ChangeScope&)> registerTypes_;
};

// Runs body(scope, kernel) to its end in a new kernel in which `registerTypes` registered its types.
template <class F>
void InKernelWith(std::function<void(const tendrildb::ChangeScope&)> registerTypes, F body) {
  static const bool logging = [] {
    app::logger::registerDaemonTendrilLogger();
    return true;
  }();
  (void)logging;
  quill::kernel::TransactorOptions options;
  options.middleware = quill::kernel::MiddlewarePtr(std::make_shared<const RegisteringMiddleware>(std::move(registerTypes))) +
                       quill::kernel::MiddlewarePtr(quill::kernel::rebase::UniquenessEnforcingMiddleware::Instance());
  options.initialMixins = {&quill::kernel::Durable()};
  quill::runtime::RunBlocking(
      [&]() -> quill::runtime::Task<void> { co_await quill::kernel::TransactorFuncs::withTransactor(options, body); },
      quill::runtime::Context(quill::runtime::dispatchers::Default()));
}

}  // namespace app::entities::testing
