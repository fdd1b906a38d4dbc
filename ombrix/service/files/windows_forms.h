#pragma once
// The Windows build's forms of the service's records: the failure of a call of the Windows layer, and
// the attributes of its metadata.

#include "ombrix/service/files/file_info.h"
#include "ombrix/service/files/fs_error.h"
#include "ombrix/windows/file_metadata.h"
#include "ombrix/windows/windows_error.h"

namespace ombrix::service::files {

// Its Win32 code, or its own text when it has none.
IoFailure IoFailureOf(const windows::WindowsFailure& failure);
Stat StatOf(windows::WinFileInfo info);

}  // namespace ombrix::service::files
