#pragma once
// The directory walk behind WalkDirectory: an engine that visits the tree below a root with an
// explicit queue (breadth- or depth-first, children in name order), filters by type and depth, reads
// each object's attributes and content hash on the blocking pool, and hands its items one by one to
// a bounded queue; and the forwarder that groups the items by parent directory into responses.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ombrix/entry/lifecycle/bounded_queue.h"
#include "ombrix/protocol/ombrix_messages.h"
#include "ombrix/service/files/file_info.h"
#include "ombrix/service/handlers/response_channel.h"

namespace ombrix::service::tree {

inline constexpr std::uint64_t kUnlimitedDepth = std::numeric_limits<std::uint64_t>::max();
inline constexpr std::size_t kWalkChannelCapacity = 10;
inline constexpr std::size_t kWalkBatchBudget = 3670016;

struct WalkOptions {
  bool breadth_first = false;
  bool alphabetical = false;
  bool read_metadata = false;
  bool yield_regular_files = false;
  bool yield_symlinks = false;
  bool yield_directories = false;
  bool yield_other_file_types = false;
  bool file_contents_hash = false;
  std::uint64_t max_depth = kUnlimitedDepth;

  // WalkDirectoryOptions { traversal_order: DFS, ..., max_depth: Limited(3) }
  std::string DebugForm() const;
};

// The walk's failure of one object: PermissionDenied (EPERM, EACCES), DoesNotExist (ENOENT) or Other.
struct WalkFailure {
  enum class Kind { kPermissionDenied, kDoesNotExist, kOther } kind = Kind::kOther;
  std::string text;  // of kOther
  std::string path;
  std::optional<std::string> message;

  static WalkFailure Of(const files::IoFailure& cause, std::string path, std::optional<std::string> message);
  // [DoesNotExist] "/proc": Provided path does not exist
  std::string ShortForm() const;
};

struct WalkItem {
  std::string path;
  std::variant<protocol::EntryMetadata, WalkFailure> outcome;
};

using WalkQueue = lifecycle::BoundedQueue<WalkItem>;

// The component count of `path`: "." and repeated or trailing separators are ignored, a leading
// separator counts as one.
std::size_t ComponentCount(const std::string& path);
// Byte order of the last normal components (the whole path when there is none); shorter first.
bool NameBefore(const std::string& a, const std::string& b);

// Walks `root` (which the caller found to exist) and sends each item to `items`; stops when the tree
// is exhausted or the receiver is gone, then releases `items`.
boost::asio::awaitable<void> WalkTree(std::string root, WalkOptions options, std::shared_ptr<WalkQueue::Sender> items,
                                      std::shared_ptr<files::TimeLogThrottles> throttles);

// The walk of `root`: its items as a queue that ends with the walk. A root that does not exist, or
// whose existence cannot be checked, gives one failure item.
std::shared_ptr<WalkQueue::Receiver> WalkDirectory(std::string root, WalkOptions options,
                                                    std::shared_ptr<files::TimeLogThrottles> throttles);

// Consecutive items of one parent directory become one batch of at most about 3.5 MiB of entries.
boost::asio::awaitable<void> ForwardWalkBatches(std::shared_ptr<WalkQueue::Receiver> items,
                                                std::shared_ptr<handlers::ResponseSender<protocol::WalkDirectoryEvent>> sender);

// The entry of one walk item: its last normal component (invalid UTF-8 replaced) and its metadata or
// failure kind.
protocol::WalkDirectoryEntry EntryOf(WalkItem item);

}  // namespace ombrix::service::tree
