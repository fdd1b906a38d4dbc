/*
 * Turns JSON text into nlohmann values and back under the settings of a JsonConfig. Strict text
 * goes straight to nlohmann's parser, while lenient text first passes through Normalize, a single
 * left-to-right scan that rewrites what the parser would refuse. CheckKeys and ReadBool act later,
 * on values already parsed. The two presets are built on first use and then shared.
 */
#include "kernel/util/serialization.h"

#include <cctype>
#include <cstdlib>

namespace quill::util::serialization {

namespace {

bool IsStructural(char c) { return c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':'; }

// Skips whitespace and comments from `i`; returns the index of the next significant character.
size_t SkipInsignificant(std::string_view text, size_t i) {
  while (i < text.size()) {
    if (std::isspace(static_cast<unsigned char>(text[i]))) {
      ++i;
    } else if (text.compare(i, 2, "//") == 0) {
      while (i < text.size() && text[i] != '\n') ++i;
    } else if (text.compare(i, 2, "/*") == 0) {
      const size_t end = text.find("*/", i + 2);
      // An unclosed comment swallows the rest of the text.
      i = end == std::string_view::npos ? text.size() : end + 2;
    } else {
      break;
    }
  }
  return i;
}

bool IsLiteral(std::string_view token) {
  if (token == "true" || token == "false" || token == "null") return true;
  // strtod needs a terminated string, which a view into the text is not. It must consume the whole
  // token, so -1.5 is a literal and 1.5x is not; the first-character test turns away inf and nan,
  // which strtod would also read.
  const std::string copy(token);
  char* end = nullptr;
  std::strtod(copy.c_str(), &end);
  return end == copy.c_str() + copy.size() && !copy.empty() &&
         (std::isdigit(static_cast<unsigned char>(copy[0])) || copy[0] == '-');
}

// Rewrites lenient input as strict JSON (comments are left for the parser to skip): drops commas
// before a closing bracket and quotes bare words.
std::string Normalize(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      // Quoted strings are copied untouched, so a comma or bracket inside one is never rewritten.
      // A backslash skips two characters, which keeps an escaped quote from ending the string.
      const size_t start = i++;
      while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
      // The bound matters for an unterminated string, where i is already at or past the end.
      out.append(text.substr(start, std::min(i + 1, text.size()) - start));
      ++i;
    } else if (c == ',') {
      const size_t next = SkipInsignificant(text, i + 1);
      if (next >= text.size() || (text[next] != ']' && text[next] != '}')) out += ',';
      ++i;
    } else if (IsStructural(c) || std::isspace(static_cast<unsigned char>(c)) || text.compare(i, 2, "//") == 0 ||
               text.compare(i, 2, "/*") == 0) {
      const size_t next = (IsStructural(c)) ? i + 1 : std::max(SkipInsignificant(text, i), i + 1);
      out.append(text.substr(i, next - i));
      i = next;
    } else {
      const size_t start = i;
      while (i < text.size() && !IsStructural(text[i]) && text[i] != '"' &&
             !std::isspace(static_cast<unsigned char>(text[i])) && text.compare(i, 2, "//") != 0 &&
             text.compare(i, 2, "/*") != 0) {
        ++i;
      }
      const std::string_view token = text.substr(start, i - start);
      if (IsLiteral(token)) {
        out.append(token);
      } else {
        // dump adds the quotes and any escapes, for keys and values alike.
        out += nlohmann::json(std::string(token)).dump();
      }
    }
  }
  return out;
}

}  // namespace

nlohmann::json JsonConfig::Parse(std::string_view text) const {
  if (isLenient || allowTrailingComma) {
    // The true makes bad input throw instead of giving a discarded value.
    return nlohmann::json::parse(Normalize(text), nullptr, true, allowComments);
  }
  return nlohmann::json::parse(text, nullptr, true, allowComments);
}

std::string JsonConfig::Encode(const nlohmann::json& value) const {
  if (!prettyPrint) return value.dump();
  // nlohmann takes a count and one fill character, so the default indent becomes dump(4, ' '). An
  // empty indent gives line breaks without indentation.
  return value.dump(static_cast<int>(prettyPrintIndent.size()), prettyPrintIndent.empty() ? ' ' : prettyPrintIndent[0]);
}

void JsonConfig::CheckKeys(const nlohmann::json& object, std::initializer_list<std::string_view> known) const {
  if (ignoreUnknownKeys || !object.is_object()) return;
  for (const auto& [key, value] : object.items()) {
    bool found = false;
    for (const auto name : known) found = found || name == key;
    if (!found) {
      throw nlohmann::json::other_error::create(501, "Encountered an unknown key '" + key + "'", &object);
    }
  }
}

bool JsonConfig::ReadBool(const nlohmann::json& value) const {
  if (isLenient && value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (text == "true") return true;
    if (text == "false") return false;
  }
  // Other strings end here and throw, even when lenient: "yes" is not a boolean.
  return value.get<bool>();
}

const JsonConfig& SerializationFuncs::DefaultJson() {
  static const JsonConfig config = [] {
    JsonConfig c;
    c.encodeDefaults = true;
    c.ignoreUnknownKeys = true;
    return c;
  }();
  return config;
}

const JsonConfig& SerializationFuncs::LenientJson() {
  static const JsonConfig config = [] {
    JsonConfig c;
    c.encodeDefaults = true;
    c.ignoreUnknownKeys = true;
    c.isLenient = true;
    c.allowTrailingComma = true;
    c.allowComments = true;
    return c;
  }();
  return config;
}

}  // namespace quill::util::serialization
