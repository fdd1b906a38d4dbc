#pragma once
// EntryMetadata of the Windows build: kind as a FileType number, the Windows permissions (attribute
// bits and access rights), time1 the access, time2 the modification and time3 the creation time,
// value8 the size of a regular file, value9 the volume serial number and value10 the file index.

#include "ombrix/protocol/ombrix_messages.h"
#include "ombrix/windows/file_metadata.h"

namespace ombrix::service::tree {

std::int32_t FileTypeNumber(windows::WinKind kind);
protocol::EntryMetadata EntryMetadataOf(const windows::WinFileInfo& info);

}  // namespace ombrix::service::tree
