#pragma once
// gRPC statuses and the header values that carry them.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ombrix::transport {

// Header or trailer fields in arrival order; names are lower case as HTTP/2 requires.
using Metadata = std::vector<std::pair<std::string, std::string>>;

enum class StatusCode : int {
  kOk = 0,
  kCancelled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

struct Status {
  Status() = default;
  Status(StatusCode code_in, std::string message_in) : code(code_in), message(std::move(message_in)) {}

  StatusCode code = StatusCode::kOk;
  std::string message;
  std::string details;  // raw bytes, sent as grpc-status-details-bin
  Metadata metadata;

  static Status Ok() { return {}; }
  bool ok() const { return code == StatusCode::kOk; }
  bool operator==(const Status&) const = default;
};

// "Status { code: Internal, message: \"...\" }": the debug form used in answer texts and logs.
std::string DebugString(const Status& status);
std::string_view CodeName(StatusCode code);

// Percent-encodes a grpc-message value: bytes outside 0x20..0x7E and '%' become %XX.
std::string PercentEncode(std::string_view text);
std::string PercentDecode(std::string_view text);

// Unpadded standard base64, as grpc-status-details-bin is written.
std::string Base64Unpadded(std::string_view bytes);

// A grpc-timeout value ("1..8 digits" and a unit of H, M, S, m, u, n); nullopt when it cannot be parsed.
std::optional<std::chrono::nanoseconds> ParseGrpcTimeout(std::string_view value);

// Whether a metadata name is one of those the gRPC layer sets itself.
bool IsReservedHeader(std::string_view name);

// The header fields that carry `status`: grpc-status, grpc-message when the text is not empty,
// grpc-status-details-bin when there are details, then the status metadata without reserved names.
Metadata StatusFields(const Status& status);

// The value of the first field named `name`, if any.
const std::string* FindField(const Metadata& fields, std::string_view name);

}  // namespace ombrix::transport
