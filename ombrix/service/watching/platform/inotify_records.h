#pragma once
// The records of one read of an inotify descriptor as change events (Linux).

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ombrix/service/watching/watcher.h"

namespace ombrix::service::watching::platform {

// `directory_of` names each watch descriptor's path (nothing for one no longer known). Directories
// created under `recursive` watches are listed in `new_directories`.
struct DecodedEvents {
  std::vector<ChangeEvent> events;
  std::vector<std::string> new_directories;
  std::vector<int> ignored;  // watch descriptors the kernel dropped
};
DecodedEvents DecodeInotify(std::string_view buffer, const std::map<int, std::string>& directory_of);

}  // namespace ombrix::service::watching::platform
