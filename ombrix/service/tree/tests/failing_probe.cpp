// The probe of the failing-tasks agent: every blocking task of the path methods throws before its work.

#include <stdexcept>

#include "ombrix/service/tree/blocking_probe.h"

namespace ombrix::service::tree {

void BeforeBlockingTask() { throw std::runtime_error("a blocking task failed on purpose"); }

}  // namespace ombrix::service::tree
