#include "applib/json/json_fields.h"

#include <gtest/gtest.h>

namespace app::libraries::ex::serialization::json {
namespace {

using quill::util::IllegalArgumentException;

const Json kDoc = Json::parse(R"({
  "a": null, "b": "text", "n": 42, "q": "42", "neg": "-7", "f": 4.2, "t": true, "big": 9223372036854775807,
  "o": {"x": 1}, "arr": [1, "skip", 3], "empty": [], "qnull": "null"
})");

std::optional<int64_t> numbersOnly(const Json& e) {
  return e.is_number_integer() ? std::optional<int64_t>(e.get<int64_t>()) : std::nullopt;
}

TEST(JsonFieldsTest, StringAccessors) {
  EXPECT_EQ(string(kDoc, "a"), "null");
  EXPECT_EQ(string(kDoc, "b"), "text");
  EXPECT_EQ(string(kDoc, "n"), "42");
  EXPECT_EQ(string(kDoc, "t"), "true");
  EXPECT_EQ(stringOrNull(kDoc, "missing"), std::nullopt);
  EXPECT_EQ(stringOrNull(kDoc, "qnull"), "null");
  EXPECT_EQ(stringOrNull(kDoc, "a"), "null");
  EXPECT_THROW(string(kDoc, "o"), IllegalArgumentException);
  EXPECT_THROW(stringOrNull(kDoc, "arr"), IllegalArgumentException);
}

TEST(JsonFieldsTest, MissingKeyNamesKeyAndKeySet) {
  const Json object = Json::parse(R"({"a": null, "b": 1})");
  try {
    string(object, "c");
    FAIL();
  } catch (const SerializationException& e) {
    EXPECT_STREQ(e.what(), "Missing required key 'c' in JSON object '[a, b]'");
  }
  // The keys are listed in the document's order, not sorted.
  try {
    string(Json::parse(R"({"token_endpoint": 1, "issuer": 2})"), "jwks_uri");
    FAIL();
  } catch (const SerializationException& e) {
    EXPECT_STREQ(e.what(), "Missing required key 'jwks_uri' in JSON object '[token_endpoint, issuer]'");
  }
  EXPECT_THROW(require(object, "c"), SerializationException);
  EXPECT_THROW(longMember(object, "c"), SerializationException);
  EXPECT_THROW(list<int64_t>(object, "c", numbersOnly), SerializationException);
  EXPECT_TRUE(require(object, "a").is_null());
}

TEST(JsonFieldsTest, LongAccessor) {
  EXPECT_EQ(longMember(kDoc, "n"), 42);
  EXPECT_EQ(longMember(kDoc, "q"), 42);
  EXPECT_EQ(longMember(kDoc, "neg"), -7);
  EXPECT_EQ(longMember(kDoc, "big"), INT64_MAX);
  for (const char* key : {"f", "t", "a", "b"}) EXPECT_THROW(longMember(kDoc, key), NumberFormatException) << key;
  EXPECT_THROW(longMember(kDoc, "o"), IllegalArgumentException);
  for (const char* text : {"+5", "007"}) EXPECT_GT(longValue(Json(text)), 0) << text;
  for (const char* text : {"", "+", "+-5", "5 ", "9223372036854775808"}) {
    EXPECT_THROW(longValue(Json(text)), NumberFormatException) << text;
  }
}

TEST(JsonFieldsTest, ListAccessors) {
  EXPECT_EQ(list<int64_t>(kDoc, "arr", numbersOnly), (std::vector<int64_t>{1, 3}));
  EXPECT_TRUE(list<int64_t>(kDoc, "empty", numbersOnly).empty());
  EXPECT_EQ(listOrNull<int64_t>(kDoc, "missing", numbersOnly), std::nullopt);
  for (const char* key : {"a", "b", "o"}) {
    EXPECT_THROW(listOrNull<int64_t>(kDoc, key, numbersOnly), IllegalArgumentException) << key;
    EXPECT_THROW(list<int64_t>(kDoc, key, numbersOnly), IllegalArgumentException) << key;
  }
}

}  // namespace
}  // namespace app::libraries::ex::serialization::json
