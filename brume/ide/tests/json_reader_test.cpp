// The bridge's JSON reader: fault texts with positions, trees in byte order, depth limits, and the
// check of a whole text without recursion.
#include <gtest/gtest.h>
#include <pthread.h>

#include <string>

#include "brume/ide/json/reader.h"

namespace brume::json {
namespace {

// Runs the check that builds no tree and turns its outcome into text, so that faults and success
// can stand in one table.
std::string fault_of(std::string_view text) {
  try {
    Reader(text).check_document();
  } catch (const Fault& f) {
    return f.text();
  }
  return "ok";
}

TEST(JsonReader, FaultsNameTheirPosition) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\"}", "expected `,` or `}` at line 1 column 8"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"]", "expected value at line 1 column 1"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"-a", "invalid number at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"\\ud800x\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[\n1,\n  x]", "expected value at line 3 column 3"},
      {" {\"a\":[1,{\"b\":null}],\"c\":\"\\u00e9\\ud83d\\ude00\"} \r\n", "ok"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(fault_of(text), expected) << text;
}

TEST(JsonReader, TreesKeepMembersInByteOrderAndNumbersInTheirKind) {
  // The member "a" occurs twice and the later value 3 wins. B (0x42) sorts before a (0x61), and é
  // comes last because its first UTF-8 byte is above all ASCII.
  Value v = parse(R"({"b":1,"a":-2,"B":1.50,"é":"x\ny","a":3})");
  EXPECT_EQ(write(v), R"({"B":1.5,"a":3,"b":1,"é":"x\ny"})");
  EXPECT_TRUE(v.find("b")->is_unsigned());
  // The largest u64 and the smallest i64 stay exact integers. One more than the largest u64 fits
  // neither kind and becomes a floating point number, so it is written as 1.8446744073709552e19.
  EXPECT_EQ(write(parse("[18446744073709551615,-9223372036854775808,18446744073709551616,1e300,0.0001]")),
            "[18446744073709551615,-9223372036854775808,1.8446744073709552e19,1e300,0.0001]");
}

TEST(JsonReader, TreesStopAtTheDepthLimitButChecksDoNot) {
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // 127 levels are the most a tree may have; the bracket that opens level 128 is the one refused,
  // hence column 128 below.
  EXPECT_NO_THROW(parse(nested(127)));
  try {
    parse(nested(128));
    FAIL();
  } catch (const Fault& f) {
    EXPECT_EQ(f.text(), "recursion limit exceeded at line 1 column 128");
  }
  // `fault_of` builds no tree, so the depth limit does not apply to it.
  EXPECT_EQ(fault_of(nested(100000)), "ok");
}

// A 16 MiB line of brackets is checked on a 2 MiB stack, as the host's workers have.
TEST(JsonReader, ChecksSixteenMebibytesOfBracketsOnASmallStack) {
  // The thread function must convert to a plain function pointer and so cannot capture; static
  // variables let it reach the text and the results.
  static std::string text;
  text = std::string(8 * 1024 * 1024, '[') + std::string(8 * 1024 * 1024, ']');
  static std::string result;
  static std::string unclosed = std::string(16 * 1024 * 1024, '{');
  static std::string unclosed_result;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // With 8388608 open brackets, 2 MiB of stack leave a quarter of a byte per level. A check that
  // called itself for each bracket would overflow.
  pthread_attr_setstacksize(&attr, 2 * 1024 * 1024);
  pthread_t thread;
  ASSERT_EQ(0, pthread_create(
                   &thread, &attr,
                   [](void*) -> void* {
                     result = fault_of(text);
                     // The `{` follows 8388608 brackets, so the text ends at column 8388609. The
                     // innermost open value is the object, and the fault names that one.
                     unclosed_result = fault_of(std::string(8 * 1024 * 1024, '[') + "{");
                     return nullptr;
                   },
                   nullptr));
  // The results are written by the thread, so they may be read only after it has been joined.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(result, "ok");
  EXPECT_EQ(unclosed_result, "EOF while parsing an object at line 1 column 8388609");
}

TEST(JsonRecords, ReadingFaultsUseTheReadersWords) {
  // Reads a record from a finished tree. Its values no longer know where they stood in the text,
  // so these faults carry no position.
  auto read = [](std::string_view text) -> std::string {
    uint64_t seq = 0;
    std::string name;
    try {
      // Each entry gives a member's name, whether it is required, and the function that takes its
      // value. An array is read by position in this order, so `["a",4]` gives name "a" and seq 4.
      // The optional third element may be absent, but neither one element nor four are accepted.
      // Unknown members of an object are skipped.
      read_record(parse(text), "struct Sample",
                  {{"name", true, [&](const Value& v) { name = read_string_member(v); }},
                   {"seq", true, [&](const Value& v) { seq = read_u64_member(v); }},
                   {"extra", false, [](const Value&) {}}});
    } catch (const Fault& f) {
      return f.text();
    }
    return name + "/" + std::to_string(seq);
  };
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"name":"a","seq":2,"other":[[[]]]})", "a/2"},
      {R"({"seq":2})", "missing field `name`"},
      {R"({"name":7,"seq":2})", "invalid type: integer `7`, expected a string"},
      {R"({"name":"a","seq":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"name":"a","seq":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"name":"a","seq":"3"})", "invalid type: string \"3\", expected u64"},
      {R"(["a",4])", "a/4"},
      {R"(["a"])", "invalid length 1, expected struct Sample with 3 elements"},
      {R"(["a",1,null,2])", "invalid length 4, expected struct Sample with 3 elements"},
      {"true", "invalid type: boolean `true`, expected struct Sample"},
      {"null", "invalid type: null, expected struct Sample"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(read(text), expected) << text;
}

}  // namespace
}  // namespace brume::json

namespace brume::json {
namespace {

// Records read straight from text keep the text's order and name positions.
TEST(JsonTextRecords, MembersInTextOrderWithPositions) {
  // Each member function appends to `out` when its member is met, so the result shows the order of
  // the text: version comes first in the first case although request is declared first.
  auto read = [](std::string_view text) -> std::string {
    std::string out;
    try {
      Reader r(text);
      // Here the member functions get the reader itself and must consume their value from it.
      // `raw_value` returns the source text unchanged, so the spaces inside `{ "b" : 1 }` survive.
      read_record_text(r, "struct Envelope",
                       {{"request", true, [&](Reader& rr) { out += "request=" + std::string(raw_value(rr)) + ";"; }},
                        {"version", true, [&](Reader& rr) {
                           out += "version=" + std::string(read_string_member(rr.parse_value(kDefaultDepthLimit))) + ";";
                         }}});
    } catch (const Fault& f) {
      return f.text();
    }
    return out;
  };
  // Unlike a parsed tree, where the later value wins, a record read from text refuses a repeated
  // member. The fault stands at the end of the second key, column 22. A missing member is noticed
  // only at the closing brace, column 13, and an array is not accepted in place of the object.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"version":"1", "x":[1], "request": { "b" : 1 }})", R"(version=1;request={ "b" : 1 };)"},
      {R"({"request":1,"request":2,"version":"1"})", "duplicate field `request` at line 1 column 22"},
      {"{\"request\":1}", "missing field `version` at line 1 column 13"},
      {"{\"request\":1,\n\"version\":7}", "invalid type: integer `7`, expected a string at line 2 column 11"},
      {"[1]", "invalid type: sequence, expected struct Envelope at line 1 column 3"},
      {R"({"request":1,})", "trailing comma at line 1 column 14"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(read(text), expected) << text;
}

}  // namespace
}  // namespace brume::json
