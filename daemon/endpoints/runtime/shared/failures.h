#pragma once
// Failures shared by the server and client sides of the local API.

#include "kernel/base/errors.h"
#include "kernel/runtime/errors.h"

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

namespace app::daemon::endpoints::runtime::shared {

using quill::util::IOException;

// Transport failures that a new attempt may get past.
QUILL_DECLARE_ERROR(SocketException, IOException);            // refused, reset, unreachable, bind
QUILL_DECLARE_ERROR(SocketTimeoutException, IOException);     // connect or read time-out
QUILL_DECLARE_ERROR(ClosedStreamException, IOException);      // the byte stream is closed
QUILL_DECLARE_ERROR(EndOfStreamException, IOException);       // the stream ended unexpectedly

// A WebSocket close reason (RFC 6455).
struct CloseReason {
  uint16_t code = 1000;
  std::string message;
  bool operator==(const CloseReason&) const = default;
};
// "CloseReason(reason=1001, message=bye)"
std::string CloseReasonText(const CloseReason& reason);

// The peer closed the connection other than normally; a cancellation.
class IncomingChannelClosed : public quill::runtime::CancellationException {
 public:
  explicit IncomingChannelClosed(std::optional<CloseReason> reason);
  const std::optional<CloseReason>& reason() const { return reason_; }

 private:
  std::optional<CloseReason> reason_;
};

// The one failure type of a client call to the local API. Deliberately not an invalid-argument,
// invalid-state or input/output error, so that handlers of those let it pass.
class DaemonRequestException : public quill::util::Error {
 public:
  DaemonRequestException(std::optional<int32_t> status, std::optional<std::string> body, std::exception_ptr cause = nullptr);
  const std::optional<int32_t>& status() const { return status_; }
  const std::optional<std::string>& body() const { return body_; }

 private:
  std::optional<int32_t> status_;
  std::optional<std::string> body_;
};

// The demangled type name of a failure without its namespace ("IllegalStateException").
std::string ShortTypeName(const std::exception_ptr& failure);

// Whether the failure or any of its causes is a socket failure, a read time-out, a closed stream or an
// unexpected end of stream.
bool IsConnectionError(const std::exception_ptr& failure);

}  // namespace app::daemon::endpoints::runtime::shared
