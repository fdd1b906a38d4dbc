#pragma once
// Kernel work that needs the rete: running a block only while some entities exist, and waiting until
// a value read from the database is present (re-read whenever the facts it read change).

#include "kernel/rete/queries.h"
#include "kernel/rete/service/rete_funcs.h"

#include <chrono>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

namespace quill::kernel {

// The kernel-wide logger of these helpers, "Logger".
struct Logger {
  static const util::logging::KLogger& logger() {
    static const util::logging::KLogger instance = util::logging::KLoggers::Logger("Logger");
    return instance;
  }
};

struct ReteExtFuncs {
  // body(scope) while every entity exists: a Failure ("condition invalidated") without running it when
  // one is missing, a Failure when one is retracted while it runs.
  template <class F>
  static auto tryWithEntities(std::vector<tendrildb::EntityPtr> entities, F body)
      -> runtime::Task<rete::WithMatchResult<rete::MatchResultValue<runtime::BodyResultOf<F>>>> {
    using V = rete::MatchResultValue<runtime::BodyResultOf<F>>;
    if (entities.empty()) {
      auto run = [&](runtime::Scope scope) -> runtime::Task<V> {
        if constexpr (std::is_void_v<runtime::BodyResultOf<F>>) {
          co_await runtime::detail::InvokeBody(body, scope);
          co_return rete::Unit{};
        } else {
          co_return co_await runtime::detail::InvokeBody(body, scope);
        }
      };
      co_return rete::WithMatchResult<V>::Success(co_await runtime::CoroutineScope(run));
    }
    const rete::Query<rete::Maybe, rete::Unit> all = allExist(entities);
    co_return co_await rete::ReteFuncs::withPredicate(all, std::move(body));
  }

  // The first present value of getter() (returning an optional), or none after `timeout`.
  template <class F>
  static auto waitForNotNullWithTimeoutOrNull(std::chrono::nanoseconds timeout, F getter)
      -> runtime::Task<std::invoke_result_t<F&>> {
    if (auto now = getter()) co_return now;
    auto watch = [&]() -> runtime::Task<std::invoke_result_t<F&>> { co_return co_await firstPresent(getter); };
    auto found = co_await runtime::WithTimeoutOrNull(timeout, watch);
    if (!found) co_return std::nullopt;
    co_return std::move(*found);
  }

  // The same; without a value in time, one error line and a cancellation naming the getter.
  template <class F>
  static auto waitForNotNullWithTimeout(std::chrono::nanoseconds timeout, F getter)
      -> runtime::Task<typename std::invoke_result_t<F&>::value_type> {
    auto found = co_await waitForNotNullWithTimeoutOrNull(timeout, getter);
    if (found) co_return std::move(*found);
    timedOut(typeid(F).name(), timeout);
  }

  // Waits as long as it takes.
  template <class F>
  static auto waitForNotNull(F getter) -> runtime::Task<typename std::invoke_result_t<F&>::value_type> {
    if (auto now = getter()) co_return std::move(*now);
    auto found = co_await firstPresent(getter);
    co_return std::move(*found);
  }

 private:
  // existence of each, joined from the left with and.
  static rete::Query<rete::Maybe, rete::Unit> allExist(const std::vector<tendrildb::EntityPtr>& entities);
  [[noreturn]] static void timedOut(const std::string& getter, std::chrono::nanoseconds timeout);

  template <class F>
  static auto firstPresent(F& getter) -> runtime::Task<std::invoke_result_t<F&>> {
    auto values = rete::ReteFuncs::asValuesFlow(rete::QueriesFuncs::query(getter));
    co_return co_await values.First([](const auto& value) { return value.has_value(); });
  }
};

}  // namespace quill::kernel
