#pragma once
// PrefetchDirectories: the entries of the requested directories and of every directory below them,
// each with its attributes, breadth-first, one directory's entries in batches of at most about
// 3.5 MiB encoded. Failures travel as messages: a directory that cannot be opened is one error
// message, an entry whose attributes cannot be read carries its failure.
//
// Failure kinds, in their oneofs' order: not found, permission denied, other (the text).
// Links below a requested directory are reported, never followed; a directory that is requested and
// also lies below another requested one is read twice.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "ombrix/protocol/ombrix_messages.h"
#include "ombrix/service/files/file_info.h"
#include "ombrix/service/handlers/response_channel.h"

namespace ombrix::service::tree {

inline constexpr std::size_t kPrefetchChannelCapacity = 64;
inline constexpr std::size_t kPrefetchBatchThreshold = 3670015;  // a batch is sent once it is larger

// The requested paths in path order (component by component, as bytes), each path once: paths that
// differ only in repeated or trailing separators or inner "." components are one, the first kept.
std::vector<std::string> PrefetchRoots(std::vector<std::string> paths);

// Walks `roots` (taken as they are) and sends its messages; ends when the walk is done or the
// receiver is gone. Each directory is read on the blocking pool, one batch per step.
boost::asio::awaitable<void> PrefetchDirectories(std::vector<std::string> roots,
                                                 std::shared_ptr<handlers::ResponseSender<protocol::WalkDirectoryEvent>> sender,
                                                 std::shared_ptr<files::TimeLogThrottles> throttles);

}  // namespace ombrix::service::tree
