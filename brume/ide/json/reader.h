#pragma once
// The bridge's own JSON reader. It reports faults in the words the IDE sees ("expected `,` or `]` at
// line 1 column 7"), hands out the exact source text of a value, and checks a text of any nesting
// depth without recursion and without a node per bracket; trees are built only up to a depth limit.

#include <cstddef>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "brume/ide/json/value.h"

namespace brume::json {

// A reading fault; `what()` is the description, with " at line L column C" for faults of a text.
class Fault : public std::exception {
 public:
  explicit Fault(std::string text) : text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

inline constexpr size_t kDefaultDepthLimit = 128;

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // The whole text must be one value with only JSON white space after it. No depth limit, no tree.
  void check_document();

  void skip_whitespace();
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  size_t offset() const { return pos_; }
  void advance() { ++pos_; }
  std::string_view text() const { return text_; }

  // Checks and steps over one value of any depth.
  void skip_value();
  // Builds the tree of one value. `remaining_depth` counts down on every array or object entered;
  // reaching 0 fails with "recursion limit exceeded".
  Value parse_value(size_t remaining_depth);
  // Reads the string that starts at the current double quote.
  std::string parse_string();
  // Steps over the string that starts at the current double quote.
  void skip_string();
  // After an object key: white space, then the colon.
  void expect_colon();

  // A fault whose position counts the bytes of its line up to `end`.
  [[noreturn]] void fail_at(std::string_view code, size_t end) const;
  // A fault at the byte under the cursor (or at the end of the text).
  [[noreturn]] void fail_here(std::string_view code) const;
  [[noreturn]] void fail_eof(std::string_view code) const { fail_at(code, text_.size()); }

 private:
  template <bool Build>
  void scan_string(std::string* out);
  Value parse_number(bool build);
  void expect_ident(std::string_view rest);
  Value parse_scalar(bool build);
  uint32_t read_hex4();

  std::string_view text_;
  size_t pos_ = 0;
};

// Reads a whole text as one tree (depth limit 128); trailing white space only.
Value parse(std::string_view text, size_t depth_limit = kDefaultDepthLimit);

// Faults of reading a record out of a tree (no position).
[[noreturn]] void fail_invalid_type(const Value& found, std::string_view expected);
[[noreturn]] void fail_invalid_value(const Value& found, std::string_view expected);

std::string_view read_string_member(const Value& v);
uint64_t read_u64_member(const Value& v);
int64_t read_i64_member(const Value& v);
uint32_t read_u32_member(const Value& v);

// One member of a record read from a tree.
struct Field {
  std::string_view name;
  bool required;
  // Called with the member's value, in the order the members stand.
  std::function<void(const Value&)> read;
};

// Reads a record from an object (members in its order, unknown ones skipped, required ones checked
// in declaration order afterwards) or from an array holding the members in declaration order.
// `record` names it: "struct DispatchParams".
void read_record(const Value& value, std::string_view record, const std::vector<Field>& fields);

// The exact source text of the next value (no surrounding white space), stepped over.
std::string_view raw_value(Reader& reader);

// One member of a record read straight from text, members in text order.
struct TextField {
  std::string_view name;
  bool required;
  // Called with the reader at the member's value; it must step over the value.
  std::function<void(Reader&)> read;
};

// Reads a record from the object at the reader's position. Faults carry the position: a member given
// twice "duplicate field `x` at line L column C", a missing one "missing field `x` ..." at the
// closing brace, and a member reader's fault (without a position of its own) at the value's end.
// `depth_limit` bounds the trees that member readers build.
void read_record_text(Reader& reader, std::string_view record, const std::vector<TextField>& fields);

}  // namespace brume::json
