#pragma once
// What a call brings besides its message: the request id from "x-request-id", the resume position
// from "x-stream-resume-from", and the presence check of a required request field.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ombrix/transport/grpc_call.h"

namespace ombrix::service::caching {

// The id a client chooses for a call; calls repeating it are retries of one logical call.
struct RequestId {
  std::uint64_t value = 0;
  bool operator==(const RequestId&) const = default;
};
// "RequestId(42)"
std::string DebugText(RequestId id);

inline constexpr std::string_view kRequestIdHeader = "x-request-id";
inline constexpr std::string_view kStreamResumeFromHeader = "x-stream-resume-from";
inline constexpr std::string_view kResumeOpenerHeader = "x-resume-opener";
inline constexpr std::string_view kClientStreamResumeFromHeader = "x-client-stream-resume-from";

// The first "x-request-id" as a decimal u64 (one optional leading '+', digits only), or the
// INVALID_ARGUMENT status that says why not. Callers treat a failure as "no request id".
transport::StatusOr<RequestId> RequestIdFromMetadata(const transport::Metadata& metadata);
// The request id, or none when the header is missing or unusable.
std::optional<RequestId> OptionalRequestId(const transport::Metadata& metadata);

// "x-stream-resume-from": none when absent, the position, or INVALID_ARGUMENT.
transport::StatusOr<std::optional<std::uint64_t>> StreamResumeFromMetadata(const transport::Metadata& metadata);

bool HasHeader(const transport::Metadata& metadata, std::string_view name);

// INVALID_ARGUMENT "Required argument: <name>".
transport::Status MissingArgument(std::string_view name);

// The value of a set optional field, or the status naming the field.
template <class T>
transport::StatusOr<T> RequireArgument(std::optional<T> field, std::string_view name) {
  if (!field) return MissingArgument(name);
  return std::move(*field);
}

}  // namespace ombrix::service::caching
