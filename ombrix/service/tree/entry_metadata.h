#pragma once
// EntryMetadata, the per-entry record of walks and searches: kind as a FileType number (2 regular,
// 1 directory, 3 link, 0 other), owner, group and mode, time1 the access and time2 the modification
// time (time3, the creation time, stat never gives), link the link's target, value8 the size, value9
// the device, value10 the inode and value11 the XXH3 hash of a regular file's contents.

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "ombrix/protocol/ombrix_messages.h"
#include "ombrix/service/files/file_info.h"

namespace ombrix::service::tree {

std::int32_t FileTypeNumber(mode_t mode);

// The kind and, from `info` (the status of `path`), every attribute but the link target and hash.
protocol::EntryMetadata EntryMetadataOf(const struct stat& info, const std::string& path,
                                        files::TimeLogThrottles& throttles);

}  // namespace ombrix::service::tree
