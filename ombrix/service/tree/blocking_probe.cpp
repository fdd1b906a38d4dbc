#include "ombrix/service/tree/blocking_probe.h"

namespace ombrix::service::tree {

void BeforeBlockingTask() {}

}  // namespace ombrix::service::tree
