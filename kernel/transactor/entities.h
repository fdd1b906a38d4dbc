#pragma once
// Work bound to entities: useEntity runs the work an entity stands for and retracts the entity when
// the work is over, however it ends.

#include "kernel/rete/matches/context_matches.h"
#include "kernel/transactor/change_funcs.h"

namespace quill::kernel {

struct EntitiesFuncs {
  // body(scope, entity) runs in a child scope; then, not cancellable, the entity is retracted and the
  // caller's source catches up. A failed retraction replaces body's outcome. The retraction runs with
  // no context matches, so a match of the caller that has gone cannot poison its reads.
  template <class F>
  static auto useEntity(tendrildb::EntityPtr entity, F body) -> std::invoke_result_t<F&, runtime::Scope, tendrildb::EntityPtr>;

  // NonCancellable, plus an empty ContextMatches and an unguarded source in place of present ones.
  static runtime::Context cleanUpContext(const runtime::Context& context);
  // useEntity's end: retracts the entity in the clean-up context of the caller's.
  static runtime::Task<void> retract(tendrildb::EntityPtr entity);
};

template <class F>
auto EntitiesFuncs::useEntity(tendrildb::EntityPtr entity, F body)
    -> std::invoke_result_t<F&, runtime::Scope, tendrildb::EntityPtr> {
  using R = typename std::invoke_result_t<F&, runtime::Scope, tendrildb::EntityPtr>::value_type;
  std::exception_ptr failure;
  std::optional<std::conditional_t<std::is_void_v<R>, std::monostate, R>> result;
  try {
    if constexpr (std::is_void_v<R>) {
      co_await runtime::CoroutineScope([&](runtime::Scope scope) -> runtime::Task<void> { co_await body(scope, entity); });
      result.emplace();
    } else {
      result.emplace(co_await runtime::CoroutineScope(
          [&](runtime::Scope scope) -> runtime::Task<R> { co_return co_await body(scope, entity); }));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  co_await retract(entity);
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

}  // namespace quill::kernel
