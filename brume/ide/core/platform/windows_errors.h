#pragma once
// Windows system error codes as the bridge's I/O errors. Compiled against the Windows headers only.
#include <windows.h>

#include "brume/ide/core/io_error.h"

namespace brume::core::windows_backend {

// The system's message for `code`, then " (os error <code>)", with the kind the code stands for.
IoError io_error_from_system(DWORD code);

}  // namespace brume::core::windows_backend
