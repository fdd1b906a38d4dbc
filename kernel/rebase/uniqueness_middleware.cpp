/*
 * Swaps the private value of a change's context for one that enforces uniqueness over all parts,
 * runs the next step, and puts the old value back on both ways out.
 */
#include "kernel/rebase/uniqueness_middleware.h"

#include "kernel/tendrildb/mutable_db.h"

namespace quill::kernel::rebase {

void UniquenessEnforcingMiddleware::performChange(const tendrildb::ChangeScope& scope, const tendrildb::ChangeBody& next) const {
  tendrildb::DbContext& context = scope.context();
  // Taken before set, which replaces the value that has to come back.
  auto previous = context.privateValue();
  context.set(tendrildb::MutableDbFuncs::enforcingUniquenessConstraints(tendrildb::MutOf(context), tendrildb::AllParts()));
  try {
    next(scope);
  } catch (...) {
    context.restore(std::move(previous));
    throw;
  }
  context.restore(std::move(previous));
}

const std::shared_ptr<const UniquenessEnforcingMiddleware>& UniquenessEnforcingMiddleware::Instance() {
  static const auto instance = std::make_shared<const UniquenessEnforcingMiddleware>();
  return instance;
}

}  // namespace quill::kernel::rebase
