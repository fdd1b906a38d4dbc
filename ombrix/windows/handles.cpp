#include "ombrix/windows/handles.h"

#include "ombrix/logging/log.h"

namespace ombrix::windows {

OwnedHandle::~OwnedHandle() {
  if (auto failure = closer_->Close(handle_))
    OMBRIX_WARN("exec::windows", "failed to close handle", {ombrix::logging::Str("err", TextOf(*failure))});
}

}  // namespace ombrix::windows
