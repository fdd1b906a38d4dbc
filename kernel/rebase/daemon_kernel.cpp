/*
 * Joins the leader middleware and the uniqueness middleware into one chain, built at first call
 * and shared afterwards.
 */
#include "kernel/rebase/daemon_kernel.h"

namespace quill::kernel::rebase {

const MiddlewarePtr& RebaseKernelFuncs::daemonMiddleware() {
  static const MiddlewarePtr chain =
      std::make_shared<const LeaderTransactorMiddleware>(DefaultInstructionSet().encoder()) +
      UniquenessEnforcingMiddleware::Instance();
  return chain;
}

}  // namespace quill::kernel::rebase
