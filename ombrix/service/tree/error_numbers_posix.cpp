#include "ombrix/service/tree/error_numbers.h"

namespace ombrix::service::tree {

int ErrorNumberOf(const files::IoFailure& cause) { return cause.code; }

}  // namespace ombrix::service::tree
