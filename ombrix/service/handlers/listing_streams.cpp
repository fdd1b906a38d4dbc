#include "ombrix/service/handlers/listing_streams.h"

#include "ombrix/logging/log.h"
#include "ombrix/logging/text_forms.h"
#include "ombrix/protocol/codec.h"
#include "ombrix/service/handlers/method_frame.h"

namespace ombrix::service::handlers {

namespace {

using protocol::DirectoryListing;

// The encoded size of one element of a repeated length-delimited field with a one-byte key.
std::size_t ElementSize(std::size_t length) { return length + protocol::wire::VarintLength(length) + 1; }

std::size_t EncodedSize(const std::string& name) { return ElementSize(name.size()); }
std::size_t EncodedSize(const protocol::DirectoryListingEntry& entry) {
  return ElementSize(protocol::EncodedLength(entry));
}

void Append(DirectoryListing& batch, std::string name) { batch.names.push_back(std::move(name)); }
void Append(DirectoryListing& batch, protocol::DirectoryListingEntry entry) { batch.entries.push_back(std::move(entry)); }

std::string& NameOf(std::string& name) { return name; }
std::string& NameOf(protocol::DirectoryListingEntry& entry) { return entry.name; }

template <class Entry>
boost::asio::awaitable<void> StreamListing(ListingOutcome<Entry> outcome,
                                           std::shared_ptr<ResponseSender<DirectoryListing>> sender) {
  if (auto* error = std::get_if<ListingError>(&outcome)) {
    const bool sent = co_await sender->Send(ListingErrorMessage(*error));
    if (!sent)
      OMBRIX_TRACE(kHandlerTarget, "Channel is closed, cannot send error on list directory");
    co_return;
  }
  DirectoryListing batch;
  std::size_t size = 0;
  for (Entry& entry : std::get<0>(outcome)) {
    if (!logging::IsValidUtf8(NameOf(entry))) continue;
    size += EncodedSize(entry);
    Append(batch, std::move(entry));
    if (size <= kListingBatchThreshold) continue;
    DirectoryListing full = std::exchange(batch, DirectoryListing{});
    const bool sent = co_await sender->Send(std::move(full));
    if (!sent) {
      OMBRIX_TRACE(kHandlerTarget, "Channel is closed, cannot send list dir batch");
      co_return;
    }
    size = 0;
  }
  if (size == 0) co_return;
  const bool sent = co_await sender->Send(std::move(batch));
  if (!sent)
    OMBRIX_TRACE(kHandlerTarget, "Channel is closed, cannot send list dir batch");
}

}  // namespace

DirectoryListing ListingErrorMessage(const ListingError& error) {
  DirectoryListing message;
  message.path = protocol::Path{logging::LossyUtf8(error.path)};
  std::string text = error.message.value_or("");
  switch (error.kind) {
    case ListingError::Kind::kFirst:
      message.outcome = DirectoryListing::Case5{true};
      break;
    case ListingError::Kind::kSecond:
      message.outcome = DirectoryListing::Case6{true};
      break;
    case ListingError::Kind::kThird:
      message.outcome = DirectoryListing::Case7{true};
      break;
    case ListingError::Kind::kWithDetail:
      text = error.message ? *error.message + ": " + error.detail : error.detail;
      break;
  }
  message.text = std::move(text);
  return message;
}

boost::asio::awaitable<void> StreamDirectoryNames(ListingOutcome<std::string> outcome,
                                                  std::shared_ptr<ResponseSender<DirectoryListing>> sender) {
  return StreamListing(std::move(outcome), std::move(sender));
}

boost::asio::awaitable<void> StreamDirectoryEntries(ListingOutcome<protocol::DirectoryListingEntry> outcome,
                                                    std::shared_ptr<ResponseSender<DirectoryListing>> sender) {
  return StreamListing(std::move(outcome), std::move(sender));
}

}  // namespace ombrix::service::handlers
