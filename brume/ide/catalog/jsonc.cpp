/*
 * Turns JSON with comments into strict JSON text. One scan over the raw bytes overwrites comments
 * and trailing commas with spaces in a copy that is made on the first change, so offsets are the
 * same in both texts. The strict reader then checks the result, and a recursive rewrite merges
 * repeated keys; its output is used only when some key did repeat. Reader faults leave the
 * preparation as CatalogError. A separate decoder turns arbitrary bytes into valid UTF-8.
 */
#include "brume/ide/catalog/jsonc.h"

#include <map>
#include <vector>

#include "brume/ide/catalog/error.h"
#include "brume/ide/json/reader.h"

namespace brume::catalog {
namespace {

// Both the scan and the recursive merge use this limit: 128 open brackets pass and the 129th
// fails. It bounds the recursion of merge().
constexpr size_t kMaxDepth = 128;

std::string position(std::string_view text, size_t at) {
  size_t line = 1, column = 1;
  for (size_t i = 0; i < at && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      ++column;
    }
  }
  return "line " + std::to_string(line) + " column " + std::to_string(column);
}

// Copies the text only at the first change, so an empty `copy` tells the caller that nothing was
// blanked. Bytes are overwritten, not removed, which lets offsets found in `text` be used on the
// copy.
void blank(std::optional<std::string>& copy, std::string_view text, size_t from, size_t to) {
  if (!copy) copy.emplace(text);
  for (size_t i = from; i < to; ++i)
    if ((*copy)[i] != '\n' && (*copy)[i] != '\r') (*copy)[i] = ' ';
}

// Appends one value to `out` without the whitespace between tokens. Scalars are taken over as raw
// text, so numbers keep their spelling. `dup` is only ever set here, never cleared, and so covers
// all nested objects.
void merge(json::Reader& r, std::string& out, bool& dup, size_t depth) {
  r.skip_whitespace();
  if (r.at_end()) r.fail_eof("EOF while parsing a value");
  const char c = r.peek();
  if (c != '[' && c != '{') {
    out += json::raw_value(r);
    return;
  }
  // The outermost bracket has depth 0, so depths 0 to 127 give the 128 levels that the scan also
  // admits.
  if (depth >= kMaxDepth) r.fail_here("recursion limit exceeded");
  r.advance();
  r.skip_whitespace();
  if (c == '[') {
    out += '[';
    bool first = true;
    while (!r.at_end() && r.peek() != ']') {
      if (!first) {
        if (r.peek() != ',') r.fail_here("expected `,` or `]`");
        r.advance();
        out += ',';
      }
      first = false;
      merge(r, out, dup, depth + 1);
      r.skip_whitespace();
    }
    if (r.at_end()) r.fail_eof("EOF while parsing a list");
    r.advance();
    out += ']';
    return;
  }
  // The vector keeps the order in which keys first appear, and the map finds a key's slot in it.
  // {"a":1,"b":2,"a":3} becomes {"a":3,"b":2}.
  std::vector<std::pair<std::string, std::string>> members;
  std::map<std::string, size_t, std::less<>> index;
  bool first = true;
  while (!r.at_end() && r.peek() != '}') {
    if (!first) {
      if (r.peek() != ',') r.fail_here("expected `,` or `}`");
      r.advance();
      r.skip_whitespace();
    }
    first = false;
    if (r.at_end() || r.peek() != '"') r.fail_here("key must be a string");
    std::string key = r.parse_string();
    r.expect_colon();
    std::string value;
    merge(r, value, dup, depth + 1);
    // The key is copied into the map here because it is moved into `members` just below.
    auto [it, inserted] = index.emplace(key, members.size());
    if (inserted) {
      members.emplace_back(std::move(key), std::move(value));
    } else {
      dup = true;
      members[it->second].second = std::move(value);
    }
    r.skip_whitespace();
  }
  if (r.at_end()) r.fail_eof("EOF while parsing an object");
  r.advance();
  out += '{';
  for (size_t i = 0; i < members.size(); ++i) {
    if (i) out += ',';
    json::write_string_to(out, members[i].first);
    out += ':';
    out += members[i].second;
  }
  out += '}';
}

}  // namespace

std::optional<std::string> jsonc_to_json(std::string_view text) {
  std::optional<std::string> copy;
  size_t depth = 0;
  // The offset of a comma after which only whitespace and comments have come so far. Any other
  // token clears it, so a closing bracket that still finds it set has met a trailing comma.
  std::optional<size_t> pending_comma;
  char before_comma = 0, last = 0;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
    } else if (c == '"') {
      // Skips the whole string, so comment marks, commas and brackets inside it are ignored. An
      // escape counts as two bytes, which can carry j past the end of an unfinished string; the
      // min() below corrects that.
      size_t j = i + 1;
      while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
      i = std::min(j + 1, text.size());
      pending_comma.reset();
      last = '"';
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      size_t end = text.find('\n', i);
      if (end == std::string_view::npos) end = text.size();
      blank(copy, text, i, end);
      i = end;
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      const size_t close = i + 2 < text.size() ? text.find("*/", i + 2) : std::string_view::npos;
      if (close == std::string_view::npos)
        throw CatalogError("the block comment at " + position(text, i) + " has no end");
      blank(copy, text, i, close + 2);
      i = close + 2;
    } else if (c == ',') {
      pending_comma = i;
      before_comma = last;
      last = ',';
      ++i;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) throw CatalogError("the JSON nests deeper than 128 levels at " + position(text, i));
      pending_comma.reset();
      last = c;
      ++i;
    } else if (c == ']' || c == '}') {
      if (depth) --depth;
      // Only a comma that follows a value is blanked. [1,] becomes [1 ], while [,] and [1,,] keep
      // their commas and are left for the strict reader to judge.
      if (pending_comma && before_comma != ',' && before_comma != '[' && before_comma != '{')
        blank(copy, text, *pending_comma, *pending_comma + 1);
      pending_comma.reset();
      last = c;
      ++i;
    } else {
      pending_comma.reset();
      last = c;
      ++i;
    }
  }
  return copy;
}

std::string prepare_jsonc_text(std::string_view text) {
  std::optional<std::string> blanked = jsonc_to_json(text);
  // This view may point into `blanked`, which must therefore live until the return.
  std::string_view strict = blanked ? std::string_view(*blanked) : text;
  try {
    // The whole document is checked first, because the merge reads one value and does not look at
    // what follows it.
    json::Reader(strict).check_document();
    bool dup = false;
    std::string merged = merge_duplicate_keys(strict, dup);
    if (dup) return merged;
  } catch (const json::Fault& f) {
    throw CatalogError(f.text());
  }
  // Without repeated keys the text keeps its original line layout.
  return std::string(strict);
}

std::string merge_duplicate_keys(std::string_view value_text, bool& had_duplicates) {
  json::Reader r(value_text);
  std::string out;
  had_duplicates = false;
  merge(r, out, had_duplicates, 0);
  return out;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  for (size_t i = 0; i < bytes.size();) {
    const unsigned char b = byte(i);
    size_t need = 0;
    // The range allowed for the second byte. It is narrowed after E0 and F0 to refuse overlong
    // forms, after ED to refuse surrogates, and after F4 to stop at U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    if (b >= 0xC2 && b <= 0xDF) need = 1;
    else if (b >= 0xE0 && b <= 0xEF) need = 2, lo = b == 0xE0 ? 0xA0 : 0x80, hi = b == 0xED ? 0x9F : 0xBF;
    else if (b >= 0xF0 && b <= 0xF4) need = 3, lo = b == 0xF0 ? 0x90 : 0x80, hi = b == 0xF4 ? 0x8F : 0xBF;
    // The longest valid start of a sequence becomes one replacement character.
    size_t good = 1;
    while (need && good <= need && i + good < bytes.size()) {
      const unsigned char c = byte(i + good);
      if (c < (good == 1 ? lo : 0x80) || c > (good == 1 ? hi : 0xBF)) break;
      ++good;
    }
    // E2 82 41 stops with good at 2, giving one U+FFFD for the first two bytes and then "A". A
    // byte that cannot start a sequence leaves need at 0 and is replaced alone.
    if (need && good == need + 1) {
      out.append(bytes.substr(i, good));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += good;
  }
  return out;
}

}  // namespace brume::catalog
