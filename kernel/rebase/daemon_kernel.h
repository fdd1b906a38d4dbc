#pragma once
// The daemon's kernel: its transactor runs every change through the leader middleware over the
// default instruction set, then the uniqueness middleware, then the change body; the first change
// after start-up creates the workspace clock entity.
//
//   co_await RebaseKernelFuncs::withDaemonTransactor(options, [](Scope scope, TransactorPtr kernel) -> Task<void> {
//     co_await ChangeFuncs::change([](const ChangeScope& s) { s.register_(MyType::get()); });  // the daemon's types
//     ...
//   });

#include "kernel/rebase/leader_middleware.h"
#include "kernel/rebase/rebase_entities.h"
#include "kernel/rebase/uniqueness_middleware.h"
#include "kernel/transactor/change_funcs.h"
#include "kernel/transactor/transactor.h"

#include <type_traits>

namespace quill::kernel::rebase {

struct RebaseKernelFuncs {
  // LeaderTransactorMiddleware(DefaultInstructionSet().encoder()) + UniquenessEnforcingMiddleware, made once.
  static const MiddlewarePtr& daemonMiddleware();

  // `options` with the daemon's middleware chain (whatever middleware it held is replaced).
  static TransactorOptions daemonTransactorOptions(TransactorOptions options) {
    options.middleware = daemonMiddleware();
    return options;
  }

  // The workspace clock entity, created in a change of its own when there is none yet.
  static runtime::Task<tendrildb::EntityPtr> initWorkspaceClock() {
    co_return co_await ChangeFuncs::change(
        [](const tendrildb::ChangeScope& scope) { return WorkspaceClockEntityFuncs::initWorkspaceClock(scope); });
  }

  // TransactorFuncs::withTransactor with the daemon's middleware chain; body runs once the workspace
  // clock entity exists.
  template <class F>
  static auto withDaemonTransactor(TransactorOptions options, F body)
      -> std::invoke_result_t<F&, runtime::Scope, TransactorPtr> {
    using R = typename std::invoke_result_t<F&, runtime::Scope, TransactorPtr>::value_type;
    auto run = TransactorFuncs::withTransactor(
        daemonTransactorOptions(std::move(options)), [&body](runtime::Scope scope, TransactorPtr kernel) -> runtime::Task<R> {
          co_await initWorkspaceClock();
          co_return co_await body(scope, kernel);
        });
    co_return co_await std::move(run);
  }
};

}  // namespace quill::kernel::rebase
