/*
 * Turns header text into numbers or refusals. The field found in the metadata goes through one
 * shared parser, which checks the characters first and the digits second, so a malformed value
 * becomes INVALID_ARGUMENT naming the header. Absence is handled per header: the request id
 * reports an error, the resume position an empty result.
 */
#include "ombrix/service/caching/request_metadata.h"

namespace ombrix::service::caching {

namespace {

using transport::Status;
using transport::StatusCode;

bool IsVisibleAscii(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 32 || c > 126)) return false;
  return true;
}

std::optional<std::uint64_t> ParseU64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // An empty value or a lone '+' has no digits; without this test it would parse as 0.
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, because unsigned overflow would wrap silently. With value
    // 1844674407370955161, digit 5 passes and gives exactly UINT64_MAX, while digit 6 lowers the
    // bound to 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The number in a present header, or the status naming `name`.
transport::StatusOr<std::uint64_t> ParseHeaderNumber(std::string_view value, std::string_view name) {
  if (!IsVisibleAscii(value)) return Status(StatusCode::kInvalidArgument, std::string(name) + " must be valid UTF-8");
  auto number = ParseU64(value);
  if (!number) return Status(StatusCode::kInvalidArgument, std::string(name) + " must be a valid u64");
  return *number;
}

}  // namespace

std::string DebugText(RequestId id) { return "RequestId(" + std::to_string(id.value) + ")"; }

transport::StatusOr<RequestId> RequestIdFromMetadata(const transport::Metadata& metadata) {
  const std::string* value = transport::FindField(metadata, kRequestIdHeader);
  if (!value) return Status(StatusCode::kInvalidArgument, "x-request-id header required for idempotency");
  auto number = ParseHeaderNumber(*value, kRequestIdHeader);
  if (!number.ok()) return number.status();
  return RequestId{number.value()};
}

std::optional<RequestId> OptionalRequestId(const transport::Metadata& metadata) {
  auto id = RequestIdFromMetadata(metadata);
  if (!id.ok()) return std::nullopt;
  return id.value();
}

transport::StatusOr<std::optional<std::uint64_t>> StreamResumeFromMetadata(const transport::Metadata& metadata) {
  const std::string* value = transport::FindField(metadata, kStreamResumeFromHeader);
  // Absence is a success holding an empty optional, which keeps it distinct from a malformed
  // value.
  if (!value) return std::optional<std::uint64_t>();
  auto number = ParseHeaderNumber(*value, kStreamResumeFromHeader);
  if (!number.ok()) return number.status();
  return std::optional<std::uint64_t>(number.value());
}

bool HasHeader(const transport::Metadata& metadata, std::string_view name) {
  return transport::FindField(metadata, name) != nullptr;
}

transport::Status MissingArgument(std::string_view name) {
  return Status(StatusCode::kInvalidArgument, "Required argument: " + std::string(name));
}

}  // namespace ombrix::service::caching
