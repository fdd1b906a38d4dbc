#include "kernel/transactor/entities.h"

namespace quill::kernel {

runtime::Context EntitiesFuncs::cleanUpContext(const runtime::Context& context) {
  runtime::Context extra(runtime::NonCancellable());
  if (context.Find(&rete::ContextMatches::kKey)) extra = extra.With(std::make_shared<rete::ContextMatches>());
  if (auto element = context.Get<DbSourceContextElement>(); element && element->guarded()) {
    extra = extra.With(std::make_shared<DbSourceContextElement>(element->dbSource(), element->keepExplicitContext()));
  }
  return extra;
}

}  // namespace quill::kernel
