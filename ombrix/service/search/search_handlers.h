#pragma once
// The Search method: the request becomes the search's options, a refused request an
// INVALID_ARGUMENT status, and the search's items the messages of the response stream (at most
// 256 entries each, the hit-limit notice as a last message of its own).

#include <memory>

#include "ombrix/protocol/handlers.h"
#include "ombrix/protocol/ombrix_messages.h"
#include "ombrix/service/files/file_info.h"

namespace ombrix::service::search {

class SearchHandlers {
 public:
  explicit SearchHandlers(std::shared_ptr<files::TimeLogThrottles> throttles) : throttles_(std::move(throttles)) {}

  protocol::StreamResult<protocol::SearchResult> search(transport::Request<protocol::SearchRequest> request);

 private:
  std::shared_ptr<files::TimeLogThrottles> throttles_;
};

}  // namespace ombrix::service::search
