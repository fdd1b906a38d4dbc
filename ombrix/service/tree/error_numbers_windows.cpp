#include "ombrix/service/tree/error_numbers.h"

#include <cerrno>

namespace ombrix::service::tree {

int ErrorNumberOf(const files::IoFailure& cause) {
  switch (cause.code) {
    case 2:    // ERROR_FILE_NOT_FOUND
    case 3:    // ERROR_PATH_NOT_FOUND
    case 53:   // ERROR_BAD_NETPATH
    case 67: return ENOENT;  // ERROR_BAD_NET_NAME
    case 5:    // ERROR_ACCESS_DENIED
    case 32:   // ERROR_SHARING_VIOLATION
    case 33: return EACCES;  // ERROR_LOCK_VIOLATION
    case 15:   // ERROR_INVALID_DRIVE
    case 267: return ENOTDIR;  // ERROR_DIRECTORY
    case 206: return ENAMETOOLONG;  // ERROR_FILENAME_EXCED_RANGE
    case 80:   // ERROR_FILE_EXISTS
    case 183: return EEXIST;  // ERROR_ALREADY_EXISTS
    case 145: return ENOTEMPTY;  // ERROR_DIR_NOT_EMPTY
    default: return 0;
  }
}

}  // namespace ombrix::service::tree
