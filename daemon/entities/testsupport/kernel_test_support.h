#pragma once
// A kernel for tests of entities, set up as the daemon's is (the Durable mixin first, unique
// attributes enforced) unless the test says otherwise, with the entity types that a test registers;
// optionally with the rete running.

#include "applib/logger/daemon_tendril_logger.h"
#include "kernel/durable/durable.h"
#include "kernel/rebase/uniqueness_middleware.h"
#include "kernel/rete/service/rete_funcs.h"
#include "kernel/transactor/middleware.h"
#include "kernel/transactor/transactor.h"

#include <functional>
#include <memory>
#include <type_traits>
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

// What differs from the daemon's kernel.
struct KernelSetup {
  bool uniqueAttributes = true;  // unique attributes enforced
  bool durableMixin = true;      // the Durable mixin registered first
};

inline quill::kernel::TransactorOptions TestKernelOptions(std::function<void(const tendrildb::ChangeScope&)> registerTypes,
                                                          KernelSetup setup) {
  static const bool logging = [] {
    app::logger::registerDaemonTendrilLogger();
    return true;
  }();
  (void)logging;
  quill::kernel::TransactorOptions options;
  options.middleware = quill::kernel::MiddlewarePtr(std::make_shared<const RegisteringMiddleware>(std::move(registerTypes)));
  if (setup.uniqueAttributes) {
    options.middleware = options.middleware + quill::kernel::MiddlewarePtr(quill::kernel::rebase::UniquenessEnforcingMiddleware::Instance());
  }
  if (setup.durableMixin) options.initialMixins = {&quill::kernel::Durable()};
  return options;
}

// What a test runs in its kernel: body(scope, kernel).
using KernelBody = quill::kernel::TransactorFuncs::KernelBody;

// Runs body(scope, kernel) to its end in a new kernel in which `registerTypes` registered its types.
// The body is taken as a function rather than a template parameter, so that a test file compiles the
// runtime's machinery for running it once rather than once for each of its cases.
inline void InKernelWith(std::function<void(const tendrildb::ChangeScope&)> registerTypes, const KernelBody& body,
                         KernelSetup setup = {}) {
  const auto options = TestKernelOptions(std::move(registerTypes), setup);
  quill::runtime::RunBlocking(
      [&]() -> quill::runtime::Task<void> { co_await quill::kernel::TransactorFuncs::withTransactor(options, body); },
      quill::runtime::Context(quill::runtime::dispatchers::Default()));
}

// The same with the rete running: body(scope) or body(scope, kernel), the scope the rete's.
template <class F>
void InReteKernelWith(std::function<void(const tendrildb::ChangeScope&)> registerTypes, F body, KernelSetup setup = {}) {
  auto inKernel = [&](quill::runtime::Scope, quill::kernel::TransactorPtr kernel) -> quill::runtime::Task<void> {
    auto networked = [&](quill::runtime::Scope scope) -> quill::runtime::Task<void> {
      if constexpr (std::is_invocable_v<F&, quill::runtime::Scope, quill::kernel::TransactorPtr>) {
        co_await body(scope, kernel);
      } else {
        co_await body(scope);
      }
    };
    co_await quill::kernel::rete::ReteFuncs::withRete(false, false, networked);
  };
  InKernelWith(std::move(registerTypes), inKernel, setup);
}

}  // namespace app::entities::testing
