/*
 * Reads JSON text with one forward cursor, in two ways that share the string, number and keyword
 * code: skip_value checks a value against an explicit bracket stack and builds nothing, while
 * parse_value recurses and returns a tree. A successful read leaves the cursor just past what it
 * took; a fault throws from where it is found and does not put the cursor back. The record readers
 * sit on top and pass members to callbacks, either from a finished tree or straight from the text.
 * Lines and columns are worked out only when a fault is raised.
 */
#include "brume/ide/json/reader.h"

#include "kernel/base/utf8.h"

#include <charconv>
#include <cstring>

namespace brume::json {
namespace {

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One bit per open bracket: objects are 1, arrays 0. 16 Mi brackets take 2 MiB.
class BracketStack {
 public:
  // A new word starts at every 64th bracket and begins as zero, so an array needs no write: its
  // bit is already 0.
  void push(bool object) {
    if (size_ % 64 == 0) words_.push_back(0);
    if (object) words_[size_ / 64] |= uint64_t{1} << (size_ % 64);
    ++size_;
  }
  // Clearing the bit keeps the rule that bits at and above size_ are 0, which push relies on for
  // arrays. Going from 65 to 64 brackets also drops the second word. The stack must not be empty.
  void pop() {
    --size_;
    words_[size_ / 64] &= ~(uint64_t{1} << (size_ % 64));
    if (size_ % 64 == 0) words_.pop_back();
  }
  bool empty() const { return size_ == 0; }
  bool top_is_object() const { return (words_[(size_ - 1) / 64] >> ((size_ - 1) % 64)) & 1; }

 private:
  std::vector<uint64_t> words_;
  size_t size_ = 0;
};

}  // namespace

// Rescans the text from its start, so the cursor needs no line bookkeeping. The column is the
// number of bytes, not characters, between the line's start and `end`. If the last byte counted is
// a newline, the result is column 0 of the next line.
void Reader::fail_at(std::string_view code, size_t end) const {
  size_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < end && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  throw Fault(std::string(code) + " at line " + std::to_string(line) + " column " +
              std::to_string(end - line_start));
}

// Counts the byte under the cursor as well: in `[1 2]` the cursor stands at offset 3 on the `2`,
// which gives column 4. The minimum keeps the end of the text from counting one byte too many.
void Reader::fail_here(std::string_view code) const { fail_at(code, std::min(pos_ + 1, text_.size())); }

void Reader::skip_whitespace() {
  while (pos_ < text_.size() && is_json_space(text_[pos_])) ++pos_;
}

void Reader::check_document() {
  skip_value();
  skip_whitespace();
  if (!at_end()) fail_here("trailing characters");
}

uint32_t Reader::read_hex4() {
  uint32_t n = 0;
  for (int i = 0; i < 4; ++i) {
    if (at_end()) fail_eof("EOF while parsing a string");
    const char c = text_[pos_++];
    uint32_t d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else fail_at("invalid escape", pos_);
    n = n * 16 + d;
  }
  return n;
}

// One body serves both building and skipping, so the two accept the same strings and report the
// same faults. `out` is touched only when Build is true, which is why skip_string may pass null.
// Bytes from 0x80 up count as ordinary text and are copied unchanged.
template <bool Build>
void Reader::scan_string(std::string* out) {
  ++pos_;  // the opening quote
  for (;;) {
    const size_t start = pos_;
    while (pos_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    // Plain text is appended a whole run at a time, before the byte that ended the run is looked
    // at.
    if constexpr (Build) out->append(text_.substr(start, pos_ - start));
    if (at_end()) fail_eof("EOF while parsing a string");
    const char c = text_[pos_++];
    if (c == '"') return;
    if (c != '\\') fail_at("control character (\\u0000-\\u001F) found while parsing a string", pos_);
    if (at_end()) fail_eof("EOF while parsing a string");
    const char e = text_[pos_++];
    char plain = 0;
    switch (e) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': {
        uint32_t cp = read_hex4();
        if (cp >= 0xDC00 && cp <= 0xDFFF) fail_at("lone leading surrogate in hex escape", pos_);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (at_end()) fail_eof("EOF while parsing a string");
          if (text_[pos_] != '\\') fail_at("lone leading surrogate in hex escape", pos_);
          ++pos_;
          if (at_end()) fail_eof("EOF while parsing a string");
          if (text_[pos_] != 'u') fail_at("unexpected end of hex escape", pos_ + 1);
          ++pos_;
          const uint32_t low = read_hex4();
          if (low < 0xDC00 || low > 0xDFFF) fail_at("lone leading surrogate in hex escape", pos_);
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        if constexpr (Build) quill::util::AppendUtf8(*out, cp);
        // Goes on with the outer loop, past the append of `plain`, which is still 0 here and would
        // add a stray zero byte.
        continue;
      }
      default: fail_at("invalid escape", pos_);
    }
    if constexpr (Build) *out += plain;
  }
}

std::string Reader::parse_string() {
  std::string out;
  scan_string<true>(&out);
  return out;
}

void Reader::skip_string() { scan_string<false>(nullptr); }

void Reader::expect_colon() {
  skip_whitespace();
  if (at_end()) fail_eof("EOF while parsing an object");
  if (peek() != ':') fail_here("expected `:`");
  ++pos_;
}

// The caller has already stepped over the first letter. Only the given letters are compared: in
// `nullx` the `x` is left for whoever reads what comes next.
void Reader::expect_ident(std::string_view rest) {
  for (char want : rest) {
    if (at_end()) fail_eof("EOF while parsing a value");
    if (text_[pos_++] != want) fail_at("expected ident", pos_);
  }
}

// Checks the JSON grammar by hand first and converts afterwards, because from_chars alone would
// accept forms JSON forbids, such as `01` or `1.`. The cursor must be on a minus sign or a digit.
Value Reader::parse_number(bool build) {
  const size_t start = pos_;
  const bool negative = peek() == '-';
  if (negative) {
    ++pos_;
    if (at_end()) fail_eof("EOF while parsing a value");
  }
  const char first = text_[pos_++];
  if (!is_digit(first)) fail_at("invalid number", pos_);
  if (first == '0') {
    if (!at_end() && is_digit(peek())) fail_here("invalid number");
  } else {
    while (!at_end() && is_digit(peek())) ++pos_;
  }
  bool is_float = false;
  if (!at_end() && peek() == '.') {
    is_float = true;
    ++pos_;
    if (at_end()) fail_eof("EOF while parsing a value");
    if (!is_digit(peek())) fail_here("invalid number");
    while (!at_end() && is_digit(peek())) ++pos_;
  }
  bool negative_exponent = false;
  if (!at_end() && (peek() == 'e' || peek() == 'E')) {
    is_float = true;
    ++pos_;
    if (!at_end() && (peek() == '+' || peek() == '-')) negative_exponent = text_[pos_++] == '-';
    if (at_end()) fail_eof("EOF while parsing a value");
    if (!is_digit(peek())) fail_here("invalid number");
    while (!at_end() && is_digit(peek())) ++pos_;
  }
  const std::string_view digits = text_.substr(start, pos_ - start);
  // Text without a fraction or exponent stays an integer: signed with a minus sign, unsigned
  // without one. If it does not fit 64 bits, as 18446744073709551616 does not, it falls through
  // and becomes a double.
  if (!is_float) {
    if (negative) {
      int64_t i;
      if (std::from_chars(digits.data(), digits.data() + digits.size(), i).ec == std::errc()) return Value(i);
    } else {
      uint64_t u;
      if (std::from_chars(digits.data(), digits.data() + digits.size(), u).ec == std::errc()) return Value(u);
    }
  }
  double d = 0;
  const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), d);
  // With a negative exponent an unrepresentable result becomes a zero that keeps its sign, so
  // `-1e-400` reads as -0.0. Otherwise it is a fault, as for `1e400`.
  if (result.ec == std::errc::result_out_of_range) {
    if (!negative_exponent) fail_at("number out of range", pos_);
    d = negative ? -0.0 : 0.0;
  }
  (void)build;
  return Value(d);
}

// The cursor must be on a byte, not at the end. With `build` false a string gives an empty Value,
// but numbers are still converted, so a number out of range fails in a skipped value too.
Value Reader::parse_scalar(bool build) {
  const char c = peek();
  switch (c) {
    case 'n': ++pos_; expect_ident("ull"); return Value(nullptr);
    case 't': ++pos_; expect_ident("rue"); return Value(true);
    case 'f': ++pos_; expect_ident("alse"); return Value(false);
    case '"': {
      if (!build) {
        skip_string();
        return Value();
      }
      return Value(parse_string());
    }
    default:
      if (c == '-' || is_digit(c)) return parse_number(build);
      fail_here("expected value");
  }
}

// The outer loop starts wherever a value must come next, and the inner loop runs after each
// finished value. Nesting lives in the bracket stack rather than the call stack, so deep input
// costs one bit per open bracket. For `[[1]]` two brackets are pushed, `1` is read, and the inner
// loop pops twice and returns.
void Reader::skip_value() {
  BracketStack stack;
  for (;;) {
    // A value is expected here.
    skip_whitespace();
    if (at_end()) fail_eof("EOF while parsing a value");
    const char c = peek();
    bool closed_at_once = false;
    if (c == '[') {
      ++pos_;
      skip_whitespace();
      if (at_end()) fail_eof("EOF while parsing a list");
      if (peek() == ']') {
        ++pos_;
        closed_at_once = true;
      } else {
        stack.push(false);
        continue;
      }
    } else if (c == '{') {
      ++pos_;
      skip_whitespace();
      if (at_end()) fail_eof("EOF while parsing an object");
      if (peek() == '}') {
        ++pos_;
        closed_at_once = true;
      } else {
        // The first key and its colon are consumed before the push, so that the outer loop finds
        // the member's value next, just as it does for an array element.
        if (peek() != '"') fail_here("key must be a string");
        skip_string();
        expect_colon();
        stack.push(true);
        continue;
      }
    }
    // An empty array or object is already a finished value and was never pushed, so it goes
    // straight to the closing step.
    if (!closed_at_once) parse_scalar(false);
    // After a value: close brackets or go on after a comma.
    for (;;) {
      // With no bracket open, the value just finished was the one asked for. What follows it is
      // the caller's concern.
      if (stack.empty()) return;
      const bool object = stack.top_is_object();
      skip_whitespace();
      if (at_end()) fail_eof(object ? "EOF while parsing an object" : "EOF while parsing a list");
      const char n = peek();
      if (n == (object ? '}' : ']')) {
        ++pos_;
        stack.pop();
        continue;
      }
      if (n != ',') fail_here(object ? "expected `,` or `}`" : "expected `,` or `]`");
      ++pos_;
      skip_whitespace();
      if (at_end()) fail_eof("EOF while parsing a value");
      if (peek() == (object ? '}' : ']')) fail_here("trailing comma");
      if (object) {
        if (peek() != '"') fail_here("key must be a string");
        skip_string();
        expect_colon();
      }
      // Leaves only the inner loop: the comma, and for an object the next key, are behind the
      // cursor and a value is due.
      break;
    }
  }
}

Value Reader::parse_value(size_t remaining_depth) {
  skip_whitespace();
  if (at_end()) fail_eof("EOF while parsing a value");
  const char c = peek();
  if (c != '[' && c != '{') return parse_scalar(true);
  // Scalars never reach this test. A limit of 2 accepts `[1]` and refuses `[[1]]`; the default of
  // 128 allows 127 nested brackets. This also bounds the recursion.
  if (remaining_depth <= 1) fail_here("recursion limit exceeded");
  ++pos_;
  skip_whitespace();
  if (c == '[') {
    Array items;
    if (at_end()) fail_eof("EOF while parsing a list");
    if (peek() == ']') {
      ++pos_;
      return Value(std::move(items));
    }
    for (;;) {
      items.push_back(parse_value(remaining_depth - 1));
      skip_whitespace();
      if (at_end()) fail_eof("EOF while parsing a list");
      if (peek() == ']') {
        ++pos_;
        return Value(std::move(items));
      }
      if (peek() != ',') fail_here("expected `,` or `]`");
      ++pos_;
      skip_whitespace();
      if (at_end()) fail_eof("EOF while parsing a value");
      if (peek() == ']') fail_here("trailing comma");
    }
  }
  Object members;
  if (at_end()) fail_eof("EOF while parsing an object");
  if (peek() == '}') {
    ++pos_;
    return Value(std::move(members));
  }
  for (;;) {
    if (peek() != '"') fail_here("key must be a string");
    std::string key = parse_string();
    expect_colon();
    // A key given twice keeps its last value, unlike read_record_text, which treats a repeated
    // known field as a fault.
    members.insert_or_assign(std::move(key), parse_value(remaining_depth - 1));
    skip_whitespace();
    if (at_end()) fail_eof("EOF while parsing an object");
    if (peek() == '}') {
      ++pos_;
      return Value(std::move(members));
    }
    if (peek() != ',') fail_here("expected `,` or `}`");
    ++pos_;
    skip_whitespace();
    if (at_end()) fail_eof("EOF while parsing a value");
    if (peek() == '}') fail_here("trailing comma");
  }
}

Value parse(std::string_view text, size_t depth_limit) {
  Reader reader(text);
  Value v = reader.parse_value(depth_limit);
  reader.skip_whitespace();
  if (!reader.at_end()) reader.fail_here("trailing characters");
  return v;
}

void fail_invalid_type(const Value& found, std::string_view expected) {
  throw Fault("invalid type: " + found_description(found) + ", expected " + std::string(expected));
}

void fail_invalid_value(const Value& found, std::string_view expected) {
  throw Fault("invalid value: " + found_description(found) + ", expected " + std::string(expected));
}

std::string_view read_string_member(const Value& v) {
  if (!v.is_string()) fail_invalid_type(v, "a string");
  return v.as_string();
}

// A signed value from the parser had a minus sign, so -1 is the right type with a wrong value. A
// double such as 1.0 is the wrong type, even when it is whole.
uint64_t read_u64_member(const Value& v) {
  if (v.is_unsigned()) return v.as_unsigned();
  if (v.is_signed()) fail_invalid_value(v, "u64");
  fail_invalid_type(v, "u64");
}

uint32_t read_u32_member(const Value& v) {
  if (v.is_unsigned() && v.as_unsigned() <= UINT32_MAX) return static_cast<uint32_t>(v.as_unsigned());
  if (v.is_unsigned() || v.is_signed()) fail_invalid_value(v, "u32");
  fail_invalid_type(v, "u32");
}

// The parser stores integers without a minus sign as unsigned, so both kinds must be accepted
// here. 9223372036854775808 is one past the largest int64_t and fails as an invalid value.
int64_t read_i64_member(const Value& v) {
  if (v.is_signed()) return v.as_signed();
  if (v.is_unsigned()) {
    if (v.as_unsigned() <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(v.as_unsigned());
    fail_invalid_value(v, "i64");
  }
  fail_invalid_type(v, "i64");
}

// Callbacks run while the members are walked, so some may already have stored their results when a
// later fault is thrown.
void read_record(const Value& value, std::string_view record, const std::vector<Field>& fields) {
  if (value.is_array()) {
    const Array& items = value.as_array();
    const std::string with = std::string(record) + " with " + std::to_string(fields.size()) +
                             (fields.size() == 1 ? " element" : " elements");
    if (items.size() > fields.size()) {
      throw Fault("invalid length " + std::to_string(items.size()) + ", expected " + with);
    }
    // A short array is accepted if only optional fields are left over; their callbacks are not
    // called. With two required fields and one item, the first is read and then the fault names
    // length 1.
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i < items.size()) {
        fields[i].read(items[i]);
      } else if (fields[i].required) {
        throw Fault("invalid length " + std::to_string(i) + ", expected " + with);
      }
    }
    return;
  }
  if (!value.is_object()) fail_invalid_type(value, record);
  std::vector<bool> seen(fields.size(), false);
  for (const auto& [key, member] : value.as_object()) {
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name == key) {
        seen[i] = true;
        fields[i].read(member);
        break;
      }
    }
  }
  // Runs after the walk because members may stand in any order. The first missing field in
  // declaration order is the one reported.
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i]) throw Fault("missing field `" + std::string(fields[i].name) + "`");
  }
}

// The result is a view into the reader's text, not a copy, so it must not outlive that text. The
// value is checked on the way, at any depth.
std::string_view raw_value(Reader& reader) {
  reader.skip_whitespace();
  const size_t start = reader.offset();
  reader.skip_value();
  return reader.text().substr(start, reader.offset() - start);
}

void read_record_text(Reader& r, std::string_view record, const std::vector<TextField>& fields) {
  r.skip_whitespace();
  if (r.at_end()) r.fail_eof("EOF while parsing a value");
  if (r.peek() != '{') {
    // The wrong value is read in full so that the fault can describe it and point at its end. A
    // syntax fault inside it is thrown from here instead, with its own position.
    Value found = r.parse_value(kDefaultDepthLimit);
    try {
      fail_invalid_type(found, record);
    } catch (const Fault& f) {
      r.fail_at(f.text(), r.offset());
    }
  }
  r.advance();
  std::vector<bool> seen(fields.size(), false);
  r.skip_whitespace();
  if (r.at_end()) r.fail_eof("EOF while parsing an object");
  if (r.peek() != '}') {
    for (;;) {
      r.skip_whitespace();
      if (r.at_end()) r.fail_eof("EOF while parsing an object");
      if (r.peek() != '"') r.fail_here("key must be a string");
      const std::string key = r.parse_string();
      // Kept from before the colon is read, so that a duplicate is reported at the end of its key.
      const size_t after_key = r.offset();
      r.expect_colon();
      size_t index = fields.size();
      for (size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].name == key) index = i;
      }
      if (index == fields.size()) {
        // An unknown member is still checked as JSON, without building a tree and without a depth
        // limit.
        r.skip_value();
      } else {
        if (seen[index]) r.fail_at("duplicate field `" + key + "`", after_key);
        seen[index] = true;
        try {
          fields[index].read(r);
        } catch (const Fault& f) {
          // A fault that already carries a position passes unchanged; adding another would give
          // two. The others, such as those of the tree member readers, get the current cursor
          // position.
          if (f.text().find(" at line ") != std::string::npos) throw;
          r.fail_at(f.text(), r.offset());
        }
      }
      r.skip_whitespace();
      if (r.at_end()) r.fail_eof("EOF while parsing an object");
      if (r.peek() == '}') break;
      if (r.peek() != ',') r.fail_here("expected `,` or `}`");
      r.advance();
      r.skip_whitespace();
      if (!r.at_end() && r.peek() == '}') r.fail_here("trailing comma");
    }
  }
  r.advance();
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i]) r.fail_at("missing field `" + std::string(fields[i].name) + "`", r.offset());
  }
}

}  // namespace brume::json
