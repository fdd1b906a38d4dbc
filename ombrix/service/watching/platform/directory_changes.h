#pragma once
// The records of one completed directory read (Windows) as change events.

#include <cstddef>
#include <string>
#include <vector>

#include "ombrix/service/watching/watcher.h"

namespace ombrix::service::watching::platform {

// The chained FILE_NOTIFY_INFORMATION records of `size` bytes as events of paths below `root` (the
// root, a "\" unless it ends with a separator, the record's relative name); a rename is the removal
// of the old name and the creation of the new one. A record that runs past `size` ends the list.
std::vector<ChangeEvent> DecodeDirectoryChanges(const std::byte* records, std::size_t size, const std::string& root);

}  // namespace ombrix::service::watching::platform
