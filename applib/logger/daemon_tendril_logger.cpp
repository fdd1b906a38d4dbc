#include "applib/logger/daemon_tendril_logger.h"

#include "kernel/util/async/service_registry.h"

namespace app::logger {

void registerDaemonTendrilLogger() {
  quill::util::ServiceRegistry::Register<quill::util::logging::KLoggerFactory>(std::make_shared<DaemonTendrilLogger>());
}

}  // namespace app::logger
