#pragma once
// The streams of ListDirectory and ListDirectoryWithAttrs: the directory's outcome, read by the
// file-system service, sent in batches below 3.5 MiB of encoded entries, or as one message that
// carries the listing error.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ombrix/protocol/ombrix_messages.h"
#include "ombrix/service/handlers/response_channel.h"

namespace ombrix::service::handlers {

inline constexpr std::size_t kListingBatchThreshold = 3670015;  // a batch is sent once it is larger
inline constexpr std::size_t kListingChannelCapacity = 2;

struct ListingError {
  enum class Kind { kFirst, kSecond, kThird, kWithDetail };
  std::string path;  // the operating system's bytes
  std::optional<std::string> message;
  Kind kind = Kind::kFirst;
  std::string detail;  // for kWithDetail
};

template <class Entry>
using ListingOutcome = std::variant<std::vector<Entry>, ListingError>;

// The error fields of the message that reports `error`; both lists stay empty.
protocol::DirectoryListing ListingErrorMessage(const ListingError& error);

// ListDirectory: entry names as the operating system gave them; a name that is not UTF-8 is left out.
boost::asio::awaitable<void> StreamDirectoryNames(ListingOutcome<std::string> outcome,
                                                  std::shared_ptr<ResponseSender<protocol::DirectoryListing>> sender);
// ListDirectoryWithAttrs: entry records whose names are the operating system's bytes.
boost::asio::awaitable<void> StreamDirectoryEntries(ListingOutcome<protocol::DirectoryListingEntry> outcome,
                                                    std::shared_ptr<ResponseSender<protocol::DirectoryListing>> sender);

}  // namespace ombrix::service::handlers
