#include "brume/ide/catalog/text_fields.h"

namespace brume::catalog {
namespace {

void expect_value(json::Reader& r) {
  r.skip_whitespace();
  if (r.at_end()) r.fail_eof("EOF while parsing a value");
}

[[noreturn]] void fail_type_here(json::Reader& r, std::string_view expected) {
  json::Value found = r.parse_value(json::kDefaultDepthLimit);
  json::fail_invalid_type(found, expected);
}

constexpr std::string_view kLenientExpected = "a boolean, or \"true\" or \"false\" in quotes";

}  // namespace

std::string read_text(json::Reader& r) {
  expect_value(r);
  if (r.peek() != '"') fail_type_here(r, "a string");
  return r.parse_string();
}

std::vector<std::string> read_text_list(json::Reader& r) {
  expect_value(r);
  if (r.peek() != '[') fail_type_here(r, "a sequence");
  r.advance();
  std::vector<std::string> list;
  r.skip_whitespace();
  if (r.at_end()) r.fail_eof("EOF while parsing a list");
  if (r.peek() == ']') {
    r.advance();
    return list;
  }
  for (;;) {
    list.push_back(read_text(r));
    r.skip_whitespace();
    if (r.at_end()) r.fail_eof("EOF while parsing a list");
    if (r.peek() == ']') break;
    if (r.peek() != ',') r.fail_here("expected `,` or `]`");
    r.advance();
    r.skip_whitespace();
    if (!r.at_end() && r.peek() == ']') r.fail_here("trailing comma");
  }
  r.advance();
  return list;
}

bool read_null(json::Reader& r) {
  expect_value(r);
  if (r.peek() != 'n') return false;
  r.parse_value(1);
  return true;
}

bool read_bool(json::Reader& r) {
  expect_value(r);
  json::Value v = r.parse_value(json::kDefaultDepthLimit);
  if (!v.is_bool()) json::fail_invalid_type(v, "a boolean");
  return v.as_bool();
}

bool parse_lenient_bool(json::Reader& r) {
  expect_value(r);
  json::Value v = r.parse_value(json::kDefaultDepthLimit);
  if (v.is_bool()) return v.as_bool();
  if (!v.is_string()) json::fail_invalid_type(v, kLenientExpected);
  std::string lower = v.as_string();
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower == "true") return true;
  if (lower == "false") return false;
  json::fail_invalid_value(v, kLenientExpected);
}

void read_map_entries(json::Reader& r, const std::function<void(std::string key)>& value) {
  expect_value(r);
  if (r.peek() != '{') fail_type_here(r, "a map");
  r.advance();
  r.skip_whitespace();
  if (r.at_end()) r.fail_eof("EOF while parsing an object");
  if (r.peek() == '}') {
    r.advance();
    return;
  }
  for (;;) {
    r.skip_whitespace();
    if (r.at_end()) r.fail_eof("EOF while parsing an object");
    if (r.peek() != '"') r.fail_here("key must be a string");
    std::string key = r.parse_string();
    r.expect_colon();
    value(std::move(key));
    r.skip_whitespace();
    if (r.at_end()) r.fail_eof("EOF while parsing an object");
    if (r.peek() == '}') break;
    if (r.peek() != ',') r.fail_here("expected `,` or `}`");
    r.advance();
    r.skip_whitespace();
    if (!r.at_end() && r.peek() == '}') r.fail_here("trailing comma");
  }
  r.advance();
}

void write_text_list(std::string& out, const std::vector<std::string>& list) {
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    json::write_string_to(out, list[i]);
  }
  out += ']';
}

void write_text_map(std::string& out, const TextMap& map) {
  out += '{';
  bool first = true;
  for (const auto& [k, v] : map) {
    write_key(out, first, k);
    json::write_string_to(out, v);
  }
  out += '}';
}

void write_key(std::string& out, bool& first, std::string_view key) {
  if (!first) out += ',';
  first = false;
  json::write_string_to(out, key);
  out += ':';
}

json::Value text_map_value(const TextMap& map) {
  json::Object o;
  for (const auto& [k, v] : map) o[k] = v;
  return o;
}

}  // namespace brume::catalog
