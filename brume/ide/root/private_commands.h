#pragma once
// The root commands x-brume-ide/privateMkdir, x-brume-ide/privateWrite and x-brume-ide/peerAllocate.

#include <optional>
#include <string>
#include <vector>

#include "brume/ide/core/io_error.h"
#include "brume/ide/host/host.h"

namespace brume::root {

host::RootCommandOutcome private_mkdir(host::RootCommandContext& context);
host::RootCommandOutcome private_write(host::RootCommandContext& context);
host::RootCommandOutcome peer_allocate(host::RootCommandContext& context);

// -32009 permissionDenied for that kind, else -32603 io; `path` joins the data when given.
json::Value io_error_reply(const core::IoError& error, const std::optional<std::string>& path);

// The base directories of peerAllocate, in order, duplicates dropped: $LOCALAPPDATA/Temp, then
// $TMPDIR or /tmp.
std::vector<std::string> peer_base_directories();

}  // namespace brume::root
