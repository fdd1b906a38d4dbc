#pragma once
// Makes every change refuse a unique value held by a second entity.

#include "kernel/transactor/middleware.h"

namespace quill::kernel::rebase {

class UniquenessEnforcingMiddleware final : public TransactorMiddleware {
 public:
  // Runs next with the change's context enforcing unique attributes; the previous context comes back
  // afterwards, also when next fails.
  void performChange(const tendrildb::ChangeScope& scope, const tendrildb::ChangeBody& next) const override;
  void initDb(const tendrildb::ChangeScope&) const override {}

  static const std::shared_ptr<const UniquenessEnforcingMiddleware>& Instance();
};

}  // namespace quill::kernel::rebase
