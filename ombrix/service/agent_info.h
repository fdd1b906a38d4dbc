#pragma once
// OmbrixInfo: who and what the running agent is (its pid, architecture, user and group, build and
// executable).

#include <string>

#include "ombrix/protocol/handlers.h"
#include "ombrix/protocol/ombrix_messages.h"

namespace ombrix::service {

// 64 lowercase hexadecimal characters naming the revision of the protocol definition served.
const char* ProtocolHash();

class AgentInfoHandlers {
 public:
  explicit AgentInfoHandlers(std::string version) : version_(std::move(version)) {}
  protocol::UnaryResult<protocol::OmbrixInfoResponse> ombrix_info(transport::Request<protocol::Empty> request);

 private:
  std::string version_;
};

}  // namespace ombrix::service
