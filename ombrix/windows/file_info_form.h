#pragma once
// The protocol's FileInfo of Windows metadata: kind, size, times, Windows permissions and identity.

#include "ombrix/protocol/ombrix_messages.h"
#include "ombrix/windows/file_metadata.h"

namespace ombrix::windows {

protocol::FileInfo FileInfoOf(const WinFileInfo& info);

}  // namespace ombrix::windows
