/*
 * Retracts an entity through an ordinary change, run in a context that overrides the parts of the
 * caller's that could stop the clean-up.
 */
#include "kernel/transactor/entities.h"

namespace quill::kernel {

runtime::Context EntitiesFuncs::cleanUpContext(const runtime::Context& context) {
  runtime::Context extra(runtime::NonCancellable());
  if (context.Find(&rete::ContextMatches::kKey)) extra = extra.With(std::make_shared<rete::ContextMatches>());
  // An unguarded element needs no override. The replacement keeps the source and the flag and
  // leaves out only the guard.
  if (auto element = context.Get<DbSourceContextElement>(); element && element->guarded()) {
    extra = extra.With(std::make_shared<DbSourceContextElement>(element->dbSource(), element->keepExplicitContext()));
  }
  return extra;
}

runtime::Task<void> EntitiesFuncs::retract(tendrildb::EntityPtr entity) {
  const runtime::Context cleanUp = cleanUpContext(co_await runtime::CurrentContext());
  co_await runtime::WithContext(cleanUp, [&]() -> runtime::Task<void> {
    co_await ChangeFuncs::change([&](const tendrildb::ChangeScope& scope) { scope.delete_(*entity); });
  });
}

}  // namespace quill::kernel
