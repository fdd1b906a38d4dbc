#pragma once
// What an operating-system error code means to the file service, one form per system: errno values
// on Linux (os_error_codes_posix.cpp), Win32 codes on Windows (os_error_codes_windows.cpp).

#include <cstdint>
#include <optional>
#include <string>

#include "ombrix/service/files/fs_error.h"

namespace ombrix::service::files {

// The kind of `code` in `family`; none for a code the family does not name (then kOther).
std::optional<FsKind> KindOfOsCode(Family family, int code);
// The Stat answer's error kind: 1 does not exist, 2 permission denied, 3 not a directory, 8 name
// too long, 0 anything else.
std::int32_t StatErrorOf(int code);
// The system's description of `code` with the code: "<description> (os error <code>)".
std::string OsCodeText(int code);

}  // namespace ombrix::service::files
