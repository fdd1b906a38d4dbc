#pragma once
// JSON-RPC 2.0 messages of the host: reading and classifying one line, the error objects, and the
// texts of replies, notifications and host requests.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "brume/ide/json/value.h"

namespace brume::host {

using json::Value;

inline constexpr std::string_view kRootChannel = "bmhp-root://";

// {"code":..,"data":{"reason":..},"message":..}
Value rpc_error(int64_t code, std::string_view reason, std::string message);
Value rpc_error_host_panicked(std::string_view text);
Value rpc_error_unknown_channel(std::string_view uri);
Value rpc_error_not_subscribed(std::string_view uri);
Value rpc_error_already_subscribed(std::string_view uri);
Value rpc_error_unknown_method(std::string_view method);
Value rpc_error_bad_params(std::string message);

struct MessageClass {
  enum class Kind { Request, Notification, Response, BrokenResponse, ErrorReply, Ignored };
  Kind kind = Kind::Ignored;
  std::optional<std::string> id;  // the id's exact source text
  std::string method;
  Value params;        // Request, Notification: an object
  bool is_error = false;  // Response: `payload` is the error object read from `error`
  Value payload;       // Response: result or error; ErrorReply: the error object
  std::string text;    // BrokenResponse, Ignored
};

MessageClass classify_line(std::string_view line);

// {"jsonrpc":"2.0","id":<id or null>,"result":..} or ..,"error":..}
std::string reply_line(const std::optional<std::string>& id, bool is_error, const Value& payload);
std::string notification_line(std::string_view method, const Value& params);
std::string host_request_line(uint64_t id, std::string_view method, const Value& params);

struct DispatchParams {
  std::string channel;
  uint64_t client_seq = 0;
  Value action;
};
// Throw json::Fault with the reader's description.
DispatchParams read_dispatch_params(const Value& value);
std::string read_initialize_meta(const Value& value);  // the vocabulary version text
Value read_rpc_error(const Value& value);               // as an error object

}  // namespace brume::host
