#pragma once
// One directory of the prefetch walk, open for reading: its entries with their attributes, links
// reported and never followed. The system calls are the platform's (prefetch_directory_posix.cpp,
// prefetch_directory_windows.cpp).

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "ombrix/protocol/ombrix_messages.h"
#include "ombrix/service/files/file_info.h"
#include "ombrix/service/files/fs_error.h"

namespace ombrix::service::tree {

// What one walk keeps between its directories (the time-log throttles, what it learned of file systems).
struct PrefetchContext;
std::shared_ptr<PrefetchContext> MakePrefetchContext(std::shared_ptr<files::TimeLogThrottles> throttles);

class PrefetchDirectory {
 public:
  virtual ~PrefetchDirectory() = default;
  // The next entry, none at the end; the path of an entry that is a directory goes to `below`. A
  // failing reader would fail again: its failure is the directory's last entry.
  virtual std::optional<protocol::WalkDirectoryEntry> Next(std::deque<std::string>& below) = 0;
};

std::variant<std::unique_ptr<PrefetchDirectory>, files::IoFailure> OpenPrefetchDirectory(const std::string& path,
                                                                                        PrefetchContext& context);

// The failure kind of an entry: not found, permission denied, or other with the failure's text.
protocol::EntryFailure EntryFailureOf(const files::IoFailure& cause);

}  // namespace ombrix::service::tree
