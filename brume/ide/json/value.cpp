/*
 * Turns value trees into text: JSON for output and short descriptions for fault messages. Both
 * visit the value's storage with one overload per kind and share the number and string formatting.
 * Writing appends to a single string and recurses for nested arrays and objects, so the call depth
 * follows the tree's depth.
 */
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "brume/ide/json/value.h"

namespace brume::json {

// Gives null both for a missing key and for a value that is no object. The pointer leads into this
// value, so it must not outlive it.
const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const Object& members = as_object();
  auto it = members.find(key);
  return it == members.end() ? nullptr : &it->second;
}

// Takes the shortest digits that read back as the same double and places the decimal point itself.
// The result has a point or an exponent, so the parser reads it as a double again. JSON has no
// infinity or NaN, hence null.
std::string format_double(double d) {
  if (!std::isfinite(d)) return "null";
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  char buf[64];
  auto end = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific).ptr;
  std::string_view sci(buf, end - buf);
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at)) {
    if (c != '.') digits += c;
  }
  const int exponent = std::atoi(std::string(sci.substr(e_at + 1)).c_str());
  const int length = static_cast<int>(digits.size());
  // 1500 arrives as `1.5e+03`: digits `15`, point 4, so two zeros and `.0` are added. 12.5 has
  // point 2 and splits its digits `125` there. 0.00012 has point -3 and gets three zeros after
  // `0.`. 1e16 has point 17 and keeps an exponent.
  const int point = exponent + 1;  // digits before the decimal point
  if (length <= point && point <= 16) {
    out += digits;
    out.append(point - length, '0');
    out += ".0";
  } else if (0 < point && point <= 16) {
    out += digits.substr(0, point);
    out += '.';
    out += digits.substr(point);
  } else if (-5 < point && point <= 0) {
    out += "0.";
    out.append(-point, '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(point - 1);
  }
  return out;
}

// Copies stretches that need no escape in one go; `run` marks where the pending stretch begins.
// Bytes from 0x80 up pass through as they are.
void write_string_to(std::string& out, std::string_view text) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 15];
    }
  }
  out.append(text.substr(run));
  out += '"';
}

std::string quoted(std::string_view text) {
  std::string out;
  write_string_to(out, text);
  return out;
}

namespace {

struct Writer {
  std::string& out;
  void operator()(std::nullptr_t) { out += "null"; }
  void operator()(bool b) { out += b ? "true" : "false"; }
  void operator()(int64_t i) { out += std::to_string(i); }
  void operator()(uint64_t u) { out += std::to_string(u); }
  void operator()(double d) { out += format_double(d); }
  void operator()(const std::string& s) { write_string_to(out, s); }
  void operator()(const Array& a) {
    out += '[';
    for (size_t i = 0; i < a.size(); ++i) {
      if (i) out += ',';
      write_to(out, a[i]);
    }
    out += ']';
  }
  void operator()(const Object& o) {
    out += '{';
    bool first = true;
    for (const auto& [k, v] : o) {
      if (!first) out += ',';
      first = false;
      write_string_to(out, k);
      out += ':';
      write_to(out, v);
    }
    out += '}';
  }
};

}  // namespace

void write_to(std::string& out, const Value& value) { std::visit(Writer{out}, value.storage()); }

std::string write(const Value& value) {
  std::string out;
  write_to(out, value);
  return out;
}

// Scalars are shown with their value, strings with quotes and escapes. Arrays and objects are only
// named, which keeps messages short however large they are.
std::string found_description(const Value& value) {
  struct Describe {
    std::string operator()(std::nullptr_t) { return "null"; }
    std::string operator()(bool b) { return std::string("boolean `") + (b ? "true" : "false") + "`"; }
    std::string operator()(int64_t i) { return "integer `" + std::to_string(i) + "`"; }
    std::string operator()(uint64_t u) { return "integer `" + std::to_string(u) + "`"; }
    std::string operator()(double d) { return "floating point `" + format_double(d) + "`"; }
    std::string operator()(const std::string& s) { return "string " + quoted(s); }
    std::string operator()(const Array&) { return "sequence"; }
    std::string operator()(const Object&) { return "map"; }
  };
  return std::visit(Describe{}, value.storage());
}

}  // namespace brume::json
