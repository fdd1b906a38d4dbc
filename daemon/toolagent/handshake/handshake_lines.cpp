#include "daemon/toolagent/handshake/handshake_lines.h"

#include <cctype>
#include <cstdlib>

namespace app::daemon::agent::handshake {

namespace shared = app::daemon::endpoints::runtime::shared;
using shared::JsonTree;

namespace {

// A recursive-descent reader of the lenient form; depth is bounded so that a hostile line cannot
// exhaust the stack.
class LenientParser {
 public:
  explicit LenientParser(std::string_view text) : text_(text) {}

  JsonTree parseWhole() {
    skipSpace();
    JsonTree value = parseValue(0);
    skipSpace();
    if (pos_ != text_.size()) fail("Unexpected text after the value");
    return value;
  }

 private:
  static constexpr int kMaxDepth = 64;

  [[noreturn]] void fail(const std::string& what) const {
    throw shared::JsonDecodingException(what + " at offset " + std::to_string(pos_));
  }
  static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  static bool endsLiteral(char c) {
    return isSpace(c) || c == ',' || c == ':' || c == '{' || c == '}' || c == '[' || c == ']' || c == '"';
  }
  void skipSpace() {
    while (pos_ < text_.size() && isSpace(text_[pos_])) ++pos_;
  }
  bool at(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  void expect(char c) {
    if (!at(c)) fail(std::string("Expected '") + c + "'");
    ++pos_;
  }

  JsonTree parseValue(int depth) {
    if (depth > kMaxDepth) fail("Nesting too deep");
    if (pos_ >= text_.size()) fail("Unexpected end of the text");
    switch (text_[pos_]) {
      case '{':
        return parseObject(depth);
      case '[':
        return parseArray(depth);
      case '"':
        return JsonTree(parseQuoted());
      default:
        return parseLiteral();
    }
  }

  JsonTree parseObject(int depth) {
    expect('{');
    JsonTree object = JsonTree::object();
    skipSpace();
    if (at('}')) {
      ++pos_;
      return object;
    }
    while (true) {
      skipSpace();
      std::string key = at('"') ? parseQuoted() : parseBareText();
      skipSpace();
      expect(':');
      skipSpace();
      object[key] = parseValue(depth + 1);
      skipSpace();
      if (at(',')) {
        ++pos_;
        skipSpace();
        if (at('}')) fail("Trailing comma");
        continue;
      }
      expect('}');
      return object;
    }
  }

  JsonTree parseArray(int depth) {
    expect('[');
    JsonTree array = JsonTree::array();
    skipSpace();
    if (at(']')) {
      ++pos_;
      return array;
    }
    while (true) {
      skipSpace();
      array.push_back(parseValue(depth + 1));
      skipSpace();
      if (at(',')) {
        ++pos_;
        skipSpace();
        if (at(']')) fail("Trailing comma");
        continue;
      }
      expect(']');
      return array;
    }
  }

  // A quoted string with JSON escapes, read by the JSON library from its exact extent.
  std::string parseQuoted() {
    const std::size_t start = pos_++;
    while (pos_ < text_.size() && text_[pos_] != '"') pos_ += text_[pos_] == '\\' ? 2 : 1;
    if (pos_ >= text_.size()) fail("Unterminated string");
    ++pos_;
    const auto token = text_.substr(start, pos_ - start);
    try {
      return JsonTree::parse(token.begin(), token.end()).get<std::string>();
    } catch (const nlohmann::json::exception& e) {
      fail(std::string("Invalid string: ") + e.what());
    }
  }

  std::string parseBareText() {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && !endsLiteral(text_[pos_])) ++pos_;
    if (pos_ == start) fail("Expected a value");
    const std::string_view bare = text_.substr(start, pos_ - start);
    if (bare.find("//") != std::string_view::npos || bare.find("/*") != std::string_view::npos) fail("Comments are not allowed");
    return std::string(bare);
  }

  // An unquoted literal: true, false, null, a number, or else a string.
  JsonTree parseLiteral() {
    const std::string bare = parseBareText();
    if (bare == "true") return true;
    if (bare == "false") return false;
    if (bare == "null") return nullptr;
    if (looksNumeric(bare)) {
      try {
        return JsonTree::parse(bare);
      } catch (const nlohmann::json::exception&) {
        // Not a JSON number after all ("1.2.3", "0x1"): the lenient form reads it as a string.
      }
    }
    return JsonTree(bare);
  }
  static bool looksNumeric(const std::string& bare) {
    return !bare.empty() && (std::isdigit(static_cast<unsigned char>(bare[0])) || bare[0] == '-');
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// The only boolean field of the messages; the lenient form may quote its value.
void UnquoteBooleans(JsonTree& tree) {
  if (tree.is_array()) {
    for (auto& element : tree) UnquoteBooleans(element);
    return;
  }
  if (!tree.is_object()) return;
  for (auto& [key, value] : tree.items()) {
    if (key == "concurrentConnectionsSupport" && value.is_string()) {
      if (value == "true") value = true;
      else if (value == "false") value = false;
    }
    UnquoteBooleans(value);
  }
}

const shared::Json& readJson() {
  static const shared::Json json(
      shared::JsonConfiguration{.encodeDefaults = false, .explicitNulls = false, .ignoreUnknownKeys = true});
  return json;
}

const shared::Json& writeJson() {
  static const shared::Json json(
      shared::JsonConfiguration{.encodeDefaults = false, .explicitNulls = true, .ignoreUnknownKeys = false});
  return json;
}

}  // namespace

JsonTree ParseLenientJson(std::string_view text) { return LenientParser(text).parseWhole(); }

AgentHandshakeMessage AgentHandshakeUtils::decodeLenient(std::string_view line) {
  JsonTree tree = ParseLenientJson(line);
  UnquoteBooleans(tree);
  return readJson().fromTree<AgentHandshakeMessage>(tree);
}

std::string AgentHandshakeUtils::encode(const AgentHandshakeMessage& message) { return writeJson().encode(message); }

AgentHandshakeMessage AgentHandshakeUtils::readAgentHandshakeMessage(HandshakeLineReader& reader) {
  std::optional<std::string> line;
  try {
    line = reader.readLine(kMaxLineBytes);
  } catch (const HandshakeLineTooLongException&) {
    throw AgentHandshakeException("Invalid handshake message", std::current_exception());
  }
  if (!line) throw AgentHandshakeException("Remote end finished connection");
  if (line->starts_with("NAUTH")) throw AgentHandshakeException("Unauthorized connection to agent");
  AgentHandshakeMessage message;
  try {
    message = decodeLenient(*line);
  } catch (const quill::util::Error&) {
    // The parser's and the codec's refusals alike (a non-object line, a tag that is not a primitive).
    throw AgentHandshakeException("Invalid handshake message", std::current_exception());
  }
  if (std::holds_alternative<Abort>(message)) throw AgentHandshakeException("Got unexpected ABORT message from remote side");
  return message;
}

void AgentHandshakeUtils::sendAgentHandshakeMessage(HandshakeLineWriter& writer, const AgentHandshakeMessage& message) {
  writer.write(encode(message) + "\n");
  writer.flush();
}

bool AgentHandshakeUtils::askUserIfNeeded(const AgentHandshakeConcurrentConnectionsCapability& capability,
                                          const std::function<bool(const std::string& identity)>& userDecision) {
  if (capability.concurrentConnections.empty() || capability.concurrentConnectionsSupport) return true;
  return userDecision(capability.concurrentConnections.front().identity);
}

}  // namespace app::daemon::agent::handshake
