#pragma once
// The kernel: the single writer of the entity database. It applies every change one at a time on its
// own thread, publishes each new database through its DB source and broadcasts an event per change.
// Callers hand it change functions (changeSuspend, or `change` in change_funcs.h).

#include "kernel/runtime/runtime.h"
#include "kernel/transactor/broadcast.h"
#include "kernel/transactor/db_source.h"
#include "kernel/transactor/interfaces.h"
#include "kernel/transactor/subscription.h"
#include "kernel/util/async/logging.h"
#include "kernel/util/async/resource.h"
#include "kernel/util/uid.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quill::kernel {

// Change meta values: the request's result handle, the kernel thread's span, and the actions to run
// after the change is published.
// The result handle is held by its job, weakly: the change that completes the deferred carries this
// meta, so a strong handle would keep the deferred, its result and that change's databases alive.
struct DeferredChange {
  explicit DeferredChange(const runtime::JobPtr& of) : job(of), identity(of.get()) {}
  std::weak_ptr<runtime::Job> job;
  const runtime::Job* identity;  // stays the key for hashing and equality once the job is gone
  bool operator==(const DeferredChange& o) const { return identity == o.identity; }
};
int32_t QuillHash(const DeferredChange& value);
void QuillText(std::string& out, const DeferredChange& value);

struct OnCompleteActions {
  std::vector<std::function<void(const TransactorPtr&)>> actions;
  bool operator==(const OnCompleteActions& o) const { return this == &o; }
};
int32_t QuillHash(const OnCompleteActions& value);
void QuillText(std::string& out, const OnCompleteActions& value);

const openmap::Key<DeferredChange, tendrildb::ChangeScope>& DeferredChangeKey();
const openmap::Key<std::shared_ptr<tracing::Span>, tendrildb::ChangeScope>& SpanChangeKey();
const openmap::Key<OnCompleteActions, tendrildb::ChangeScope>& OnCompleteKey();
// Registers an action run, with the kernel, after the change of `scope` is published.
void OnComplete(const tendrildb::ChangeScope& scope, std::function<void(const TransactorPtr&)> action);

// Called after every change over 50 ms with (loop context, whole milliseconds, cause span text).
using SlowChangeReporter = std::function<void(const runtime::Context&, int64_t, const std::string&)>;
struct SlowChangeReporterHolder {
  SlowChangeReporter report;
  bool operator==(const SlowChangeReporterHolder& o) const { return this == &o; }
};
int32_t QuillHash(const SlowChangeReporterHolder& value);
void QuillText(std::string& out, const SlowChangeReporterHolder& value);
const KernelMetaKey<SlowChangeReporterHolder>& SlowChangeReporterKernelKey();

struct TransactorOptions {
  MiddlewarePtr middleware = TransactorMiddleware::Identity();
  bool registerEntityTypeOnEntityCreation = false;
  int32_t defaultPart = 4;
  int32_t logBufferSize = 1000;
  // Mixins registered in the initial database before the retraction relation; the daemon passes the
  // durable mixin, which lives in a library that builds on this one.
  std::vector<const tendrildb::Mixin*> initialMixins;
};

class Kernel;

struct TransactorFuncs {
  // The kernel's logger, "Transactor".
  static const util::logging::KLogger& Log();

  // A kernel per use: started when used, handed to the user's block, shut down (its thread joined)
  // before the use returns.
  static util::async::Resource<TransactorPtr> transactor(TransactorOptions options);

  // Runs body(scope, kernel) with the kernel and a DB source element over its source (keeping
  // explicit contexts) added to the task's context; returns once the kernel has shut down.
  template <class F>
  static auto withTransactor(TransactorOptions options, F body) -> std::invoke_result_t<F&, runtime::Scope, TransactorPtr>;
  // withTransactor's two forms: a copyable body that gives no value runs as a function, so that every
  // such body shares one compiled form of the machinery around it; any other body as itself.
  using KernelBody = std::function<runtime::Task<void>(runtime::Scope, TransactorPtr)>;
  static runtime::Task<void> withTransactorRunning(TransactorOptions options, KernelBody body);
  template <class R, class F>
  static runtime::Task<R> withTransactorGiving(TransactorOptions options, F body);

  // The kernel of the calling task's context.
  static runtime::Task<TransactorPtr> transactor();

  // True on the thread of `kernel`'s loop.
  static bool isKernelThread(const Transactor& kernel);
  // The kernel's "Kernel@<id>", thread name and id.
  static std::string text(const Transactor& kernel);
  static std::string threadName(const Transactor& kernel);
  static const util::UID& kernelId(const Transactor& kernel);

  // Test hooks: the request channels.
  static runtime::Channel<ChangeTaskPtr> priorityDispatchChannel(const Transactor& kernel);
  static runtime::Channel<ChangeTaskPtr> backgroundDispatchChannel(const Transactor& kernel);
  // The job of the kernel's loop, which the shutdown cancels.
  static runtime::JobPtr loopJob(const Transactor& kernel);
  // The broadcast of the raw events.
  static runtime::Flow<TransactorEvent> changeFlow(const Transactor& kernel);
  static std::optional<TransactorEvent> newestEvent(const Transactor& kernel);
};

template <class F>
auto TransactorFuncs::withTransactor(TransactorOptions options, F body)
    -> std::invoke_result_t<F&, runtime::Scope, TransactorPtr> {
  using R = typename std::invoke_result_t<F&, runtime::Scope, TransactorPtr>::value_type;
  if constexpr (std::is_void_v<R> && std::is_copy_constructible_v<F>) {
    return withTransactorRunning(std::move(options), KernelBody(std::move(body)));
  } else {
    return withTransactorGiving<R>(std::move(options), std::move(body));
  }
}

template <class R, class F>
runtime::Task<R> TransactorFuncs::withTransactorGiving(TransactorOptions options, F body) {
  auto resource = transactor(std::move(options));
  co_return co_await resource.Use([&](runtime::Scope, TransactorPtr& kernel) -> runtime::Task<R> {
    runtime::Context extra = runtime::Context(std::const_pointer_cast<Transactor>(kernel)) +
                             runtime::Context(std::make_shared<DbSourceContextElement>(kernel->dbSource(), true));
    TransactorPtr t = kernel;
    co_return co_await runtime::WithContext(extra, [&](runtime::Scope scope) -> runtime::Task<R> {
      co_return co_await body(scope, t);
    });
  });
}

}  // namespace quill::kernel
