/*
 * Turns one line of JSON-RPC text into a classified message, and builds the lines and error values
 * that go the other way. classify_line first checks the whole text as JSON, then read_frame picks
 * out the six known members, and their presence and types decide between request, notification,
 * response and the failure kinds. Failures of the input come back as a MessageClass and do not
 * leave classify_line as a Fault. Ids travel as raw JSON text from the incoming line to
 * reply_line. The functions share no state.
 */
#include "brume/ide/host/jsonrpc.h"

#include "brume/ide/json/reader.h"

namespace brume::host {

using json::Fault;
using json::Object;
using json::Reader;

// The reason is a fixed word that tells apart errors sharing a code: -32008 stands for both
// unknownChannel and notSubscribed. The message is prose for people.
Value rpc_error(int64_t code, std::string_view reason, std::string message) {
  return json::object({{"code", code}, {"data", json::object({{"reason", std::string(reason)}})},
                       {"message", std::move(message)}});
}

Value rpc_error_host_panicked(std::string_view text) {
  return rpc_error(-32603, "panic", "the host panicked: " + std::string(text));
}
Value rpc_error_unknown_channel(std::string_view uri) {
  return rpc_error(-32008, "unknownChannel", "no channel is named " + std::string(uri));
}
Value rpc_error_not_subscribed(std::string_view uri) {
  return rpc_error(-32008, "notSubscribed", "the connection does not subscribe to " + std::string(uri));
}
Value rpc_error_already_subscribed(std::string_view uri) {
  return rpc_error(-32011, "alreadySubscribed", "the connection subscribes to " + std::string(uri) + " already");
}
Value rpc_error_unknown_method(std::string_view method) {
  return rpc_error(-32601, "unknownMethod", "no request has the method " + std::string(method));
}
Value rpc_error_bad_params(std::string message) { return rpc_error(-32602, "badParams", std::move(message)); }

namespace {

// The six members of a message as they stand in the text.
struct Frame {
  // Views into the caller's line, valid only as long as it lives. Keeping the id as written lets a
  // reply echo it exactly, so 1.0 does not become 1.
  std::optional<std::string_view> jsonrpc;
  std::optional<std::string_view> id;
  // A member given as null still counts as present, so "result":null makes a complete response.
  std::optional<Value> method, params, result, error;
};

// The message object's own level counts, so member values may open 126 more.
constexpr size_t kMemberDepth = json::kDefaultDepthLimit - 1;

// Needs a line that has passed check_document and whose first character after whitespace is '{'.
// The bare advance calls rely on that syntax check. Throws a Fault when a known member appears
// twice; unknown members are skipped, repeated or not.
Frame read_frame(std::string_view line) {
  Frame frame;
  Reader r(line);
  r.skip_whitespace();
  r.advance();  // '{', checked by the caller
  r.skip_whitespace();
  if (r.peek() == '}') return frame;
  for (;;) {
    r.skip_whitespace();
    const std::string key = r.parse_string();
    const size_t after_key = r.offset();
    r.expect_colon();
    auto duplicate = [&](bool seen) {
      if (seen) r.fail_at("duplicate field `" + key + "`", after_key);
    };
    auto raw = [&](std::optional<std::string_view>& slot) {
      duplicate(slot.has_value());
      r.skip_whitespace();
      // Taken after the whitespace, so that the slice starts at the value itself: "id" : 7 gives
      // 7. Both id_is_valid and the version comparison look at the first character.
      const size_t start = r.offset();
      r.skip_value();
      slot = line.substr(start, r.offset() - start);
    };
    auto tree = [&](std::optional<Value>& slot) {
      duplicate(slot.has_value());
      slot = r.parse_value(kMemberDepth);
    };
    if (key == "jsonrpc") raw(frame.jsonrpc);
    else if (key == "id") raw(frame.id);
    else if (key == "method") tree(frame.method);
    else if (key == "params") tree(frame.params);
    else if (key == "result") tree(frame.result);
    else if (key == "error") tree(frame.error);
    else r.skip_value();
    r.skip_whitespace();
    if (r.peek() == '}') return frame;
    r.advance();  // ','
  }
}

// One character is enough because the text is already known to be a JSON value: null, true, arrays
// and objects all start differently. The view must not be empty.
bool id_is_valid(std::string_view id) {
  const char c = id.front();
  return c == '"' || c == '-' || (c >= '0' && c <= '9');
}

// Without an id, reply_line writes "id":null.
MessageClass error_reply(Value error, std::optional<std::string> id = std::nullopt) {
  MessageClass m;
  m.kind = MessageClass::Kind::ErrorReply;
  m.payload = std::move(error);
  m.id = std::move(id);
  return m;
}

MessageClass with_text(MessageClass::Kind kind, std::string text, std::optional<std::string> id = std::nullopt) {
  MessageClass m;
  m.kind = kind;
  m.text = std::move(text);
  m.id = std::move(id);
  return m;
}

Value invalid(std::string message) { return rpc_error(-32600, "invalidRequest", std::move(message)); }

}  // namespace

MessageClass classify_line(std::string_view line) {
  try {
    Reader(line).check_document();
  } catch (const Fault& fault) {
    return error_reply(rpc_error(-32700, "parse", "the message is not JSON: " + fault.text()));
  }
  // Indexing with this position relies on the check above having refused a blank line, which would
  // give npos.
  const size_t first = line.find_first_not_of(" \t\r\n");
  if (line[first] == '[') return error_reply(invalid("a batch array is not served: send one message per line"));
  if (line[first] != '{') return error_reply(invalid("the message is not a JSON-RPC object"));
  Frame f;
  try {
    f = read_frame(line);
  } catch (const Fault& fault) {
    return error_reply(invalid("the message is not a JSON-RPC object: " + fault.text()));
  }
  const bool id_valid = f.id && id_is_valid(*f.id);
  std::optional<std::string> id;
  if (id_valid) id = std::string(*f.id);
  // Compares raw text with its quotes, so the number 2.0 does not match.
  const bool jsonrpc_ok = f.jsonrpc && *f.jsonrpc == "\"2.0\"";

  // A message with a method is never taken as a response, even if it also carries a result.
  // Failures in this branch give Ignored or BrokenResponse, not an ErrorReply, so a bad response
  // is not answered with an error; BrokenResponse keeps the id.
  if (!f.method && (f.result || f.error)) {
    using K = MessageClass::Kind;
    if (!id_valid) return with_text(K::Ignored, "a response carries no id that is a string or a number");
    if (!jsonrpc_ok) return with_text(K::BrokenResponse, "a response does not carry \"jsonrpc\": \"2.0\"", id);
    if (f.result && f.error) return with_text(K::BrokenResponse, "a response carries both result and error", id);
    MessageClass m;
    m.kind = K::Response;
    m.id = id;
    if (f.result) {
      m.payload = std::move(*f.result);
      return m;
    }
    try {
      m.payload = read_rpc_error(*f.error);
      m.is_error = true;
    } catch (const Fault& fault) {
      return with_text(K::BrokenResponse, "the error of a response is no JSON-RPC error: " + fault.text(), id);
    }
    return m;
  }

  // A missing id passes here and leads to a notification, whereas "id":null is present but invalid
  // and is refused.
  if (f.id && !id_valid) return error_reply(invalid("the id is no string and no number"));
  if (!jsonrpc_ok) return error_reply(invalid("the message does not carry \"jsonrpc\": \"2.0\""), id);
  if (!f.method) return error_reply(invalid("the message carries no method, no result and no error"), id);
  if (!f.method->is_string()) return error_reply(invalid("the method is no string"), id);
  const std::string& method = f.method->as_string();
  if (f.params && !f.params->is_object()) {
    // Only a request has an id to answer under; a notification with bad params is ignored. Arrays
    // and null count as bad params too.
    if (id) return error_reply(rpc_error_bad_params("the params of " + method + " are no object"), id);
    return with_text(MessageClass::Kind::Ignored, "the params of the notification " + method + " are no object");
  }
  MessageClass m;
  m.kind = id ? MessageClass::Kind::Request : MessageClass::Kind::Notification;
  m.id = std::move(id);
  m.method = method;
  // Absent params become an empty object, so the params of a request or notification are always an
  // object.
  m.params = f.params ? std::move(*f.params) : Value(Object{});
  return m;
}

// The id is pasted in unescaped because it is already JSON text: the id "a", quotes included,
// gives "id":"a". The line has no trailing newline.
std::string reply_line(const std::optional<std::string>& id, bool is_error, const Value& payload) {
  std::string out;
  out.reserve(64);  // a short reply, as most are, in one allocation
  out += "{\"jsonrpc\":\"2.0\",\"id\":";
  out += id ? *id : "null";
  out += is_error ? ",\"error\":" : ",\"result\":";
  json::write_to(out, payload);
  out += '}';
  return out;
}

std::string notification_line(std::string_view method, const Value& params) {
  std::string out = "{\"jsonrpc\":\"2.0\",\"method\":";
  json::write_string_to(out, method);
  out += ",\"params\":";
  json::write_to(out, params);
  out += '}';
  return out;
}

// The id goes out as a decimal number; a client that echoes 7 comes back through classify_line
// with the id text 7.
std::string host_request_line(uint64_t id, std::string_view method, const Value& params) {
  std::string out = "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"method\":";
  json::write_string_to(out, method);
  out += ",\"params\":";
  json::write_to(out, params);
  out += '}';
  return out;
}

DispatchParams read_dispatch_params(const Value& value) {
  DispatchParams p;
  json::read_record(value, "struct DispatchParams",
                    {{"channel", true, [&](const Value& v) { p.channel = json::read_string_member(v); }},
                     {"clientSeq", true, [&](const Value& v) { p.client_seq = json::read_u64_member(v); }},
                     {"action", false, [&](const Value& v) { p.action = v; }}});
  return p;
}

// Returns the version as unparsed text: {"x-brume-ide":{"version":"1.2.0"}} gives 1.2.0.
std::string read_initialize_meta(const Value& value) {
  std::string version;
  json::read_record(value, "struct InitializeMeta",
                    {{"x-brume-ide", true, [&](const Value& inner) {
                        json::read_record(inner, "struct VocabularyMeta",
                                          {{"version", true, [&](const Value& v) {
                                              version = json::read_string_member(v);
                                            }}});
                      }}});
  return version;
}

// Builds a fresh object holding code, message and data at most. A Fault from here makes
// classify_line report a BrokenResponse.
Value read_rpc_error(const Value& value) {
  Object error;
  json::read_record(value, "struct RpcError",
                    {{"code", true, [&](const Value& v) { error["code"] = json::read_i64_member(v); }},
                     {"message", true, [&](const Value& v) { error["message"] = std::string(json::read_string_member(v)); }},
                     {"data", false, [&](const Value& v) {
                        // A null data is treated as absent, so the payload has no data member.
                        if (!v.is_null()) error["data"] = v;
                      }}});
  return Value(std::move(error));
}

}  // namespace brume::host
