#include "daemon/apps/larkspur/cleanup.h"

#include "applib/logger/logger.h"
#include "applib/worker/worker.h"
#include "daemon/apps/larkspur/ide_log.h"
#include "daemon/apps/larkspur/larkspur_ide.h"
#include "kernel/base/native_text.h"
#include "kernel/runtime/runtime.h"
#include "kernel/transactor/change_funcs.h"
#include "kernel/tendrildb/entity_access.h"

namespace app::daemon::applications::larkspur {

namespace rt = quill::runtime;
using namespace std::chrono_literals;

namespace {

rt::Task<void> remove(const LarkspurIdePtr& ide) {
  auto deleteIt = [&ide](const tendrildb::ChangeScope& scope) { scope.delete_(*ide); };
  co_await quill::kernel::ChangeFuncs::change(deleteIt);
}

// The product information, or none when it cannot be read; a cancellation passes.
rt::Task<std::optional<ProductInfo>> readOrNone(const LarkspurIdePtr& ide, const std::string& directory) {
  try {
    co_return co_await LarkspurIde::readProductInfo(ide);
  } catch (...) {
    if (rt::IsCancellation(std::current_exception())) throw;
    ideLog()->warn("Failed to read product info from '" + directory + "'", std::current_exception());
  }
  co_return std::nullopt;
}

}  // namespace

rt::JobPtr LarkspurIdeCleanupFuncs::larkspurIdeCleanupWorker(const rt::Scope& scope) {
  auto tick = [](rt::Scope) -> rt::Task<void> { co_await larkspurIdeCleanupTick(); };
  return app::worker::periodicWorker(scope, "Lark IDE cleanup", 0ms, 10min, tick);
}

rt::Task<void> LarkspurIdeCleanupFuncs::larkspurIdeCleanupTick() {
  for (const auto& ide : LarkspurIde::all()) {
    const std::string directory = ide->installDirectory();
    if (!existsFollowingLinks(quill::util::PathOfUtf8(directory))) {
      ideLog()->info("The IDE at '" + directory + "' does not exist, removing it from the database");
      co_await remove(ide);
      continue;
    }
    const auto info = co_await readOrNone(ide, directory);
    if (!info && tendrildb::EntityFuncs::exists(*ide)) {
      ideLog()->info("The IDE at '" + directory + "' has non-readable product info, removing it from the database");
      co_await remove(ide);
    }
  }
}

}  // namespace app::daemon::applications::larkspur
