/*
 * Drives the JSON codec with small sample records, enums and tagged variants, and compares exact
 * output text, decoded values and failure messages. The sample types come first and are registered
 * through the QUILL macros, which give the codec their fields by name and order. The tests then
 * encode and decode through api(), or through stricter Json instances built on the spot; fromTree
 * and toTree calls enter or leave at the parsed tree instead of at text. Expected texts are
 * literal, so member order, number form and null handling are all part of what is checked. The
 * tests hand no state to each other.
 */
#include "daemon/endpoints/runtime/json/api_json.h"
#include "daemon/endpoints/runtime/json/serializers.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace sample {

using app::daemon::endpoints::runtime::shared::Unknown;

// Closed: there is no fallback enumerator, so text that is not exactly "fast" or "careful" fails
// to decode, "Fast" included.
enum class Mode { fast, careful };
QUILL_RECORD_ENUM(Mode, fast, careful)

enum class Phase { starting, running, unknown_default_open_api };
// The last enumerator makes this enum open. Text that names neither of the others, such as
// "paused" or "RUNNING", reads as unknown_default_open_api, while a JSON null still fails.
QUILL_RECORD_ENUM(Phase, starting, running, unknown_default_open_api)

struct Page {
  // Reads as 50 when absent, because the defaults macro lists it. An explicit null is still an
  // error, since the type is not optional.
  int32_t size = 50;
  // Optional in type, yet required under api(): it is not listed among the defaults, so {} fails
  // and {"cursor":null} passes. With explicitNulls off it may be absent and then reads as nullopt.
  std::optional<std::string> cursor;
  std::optional<std::string> filter = std::nullopt;
  Mode mode = Mode::fast;
  bool operator==(const Page&) const = default;
};
// The order given here is the member order of the encoded text; input may come in another order.
QUILL_RECORD(Page, size, cursor, filter, mode)
QUILL_RECORD_DEFAULTS(Page, size, filter, mode)

struct Measure {
  // Has no default, so {} fails on it. Being a double, it also keeps the record off the direct
  // text writer, as the static_asserts further down require.
  double value;
  bool operator==(const Measure&) const = default;
};
QUILL_RECORD(Measure, value)

struct Leg {
  std::string from;
  std::string to;
  bool operator==(const Leg&) const = default;
};
// The serial name registered next replaces the type name in missing-field messages. The wrong-kind
// message still says "Expected an object for Leg".
QUILL_RECORD(Leg, from, to)
QUILL_JSON_SERIAL_NAME(Leg, "com.example.trip.Leg")

struct Trip {
  std::string name;
  std::vector<Leg> legs;
  // May be absent, since it is listed among the defaults. Once an object is given, both of its
  // members are required and failures inside it carry the path $.spare.
  std::optional<Leg> spare;
  bool operator==(const Trip&) const = default;
};
QUILL_RECORD(Trip, name, legs, spare)
QUILL_RECORD_DEFAULTS(Trip, spare)

struct Started {
  // Selects this alternative when a variant is read, and is written as the "type" member when it
  // is encoded through one. A record encoded on its own carries no tag.
  static constexpr std::string_view kTag = "started";
  std::string id;
  int32_t port;
  bool operator==(const Started&) const = default;
};
QUILL_RECORD(Started, id, port)

struct Stopped {
  static constexpr std::string_view kTag = "stopped";
  std::optional<std::string> reason;
  bool operator==(const Stopped&) const = default;
};
QUILL_RECORD(Stopped, reason)

// A record that declares the tag member itself: the tag replaces its value where it stands.
struct Retyped {
  static constexpr std::string_view kTag = "retyped";
  // The held text is lost when written through a variant: Retyped{"ignored", 2} comes out with
  // "type":"retyped". A round trip gives an equal value only if this already holds the tag.
  std::string type;
  int32_t after;
  bool operator==(const Retyped&) const = default;
};
QUILL_RECORD(Retyped, type, after)

using Status = std::variant<Started, Stopped, Retyped, Unknown>;

struct Snapshot {
  std::vector<Status> history;
  // Integer keys become JSON strings, in the map's ascending order: -1 comes before 2.
  std::map<int32_t, Phase> phases;
  bool operator==(const Snapshot&) const = default;
};
QUILL_RECORD(Snapshot, history, phases)

struct Accepted {
  static constexpr std::string_view kTag = "accepted";
  int32_t id;
  bool operator==(const Accepted&) const = default;
};
QUILL_RECORD(Accepted, id)

struct SealedUnknown {
  // Decision's fallback: an object with a missing, null, non-primitive or unlisted tag reads as
  // this empty record, and its content is dropped. ClosedDecision has no such case, so an unlisted
  // tag fails there.
  static constexpr std::string_view kTag = "unknown_api_sealed_value";
  bool operator==(const SealedUnknown&) const = default;
};
QUILL_RECORD(SealedUnknown)

using Decision = std::variant<Accepted, SealedUnknown>;
using ClosedDecision = std::variant<Accepted>;

// A REST family that names itself through its catch-all, with another tag member.
struct Granted {
  static constexpr std::string_view kTag = "granted";
  std::string scope;
  bool operator==(const Granted&) const = default;
};
// The macro below supplies GrantUnknown. Its second argument is the family name that appears in
// failure messages and in the text form "Grant.Unknown".
QUILL_RECORD(Granted, scope)
QUILL_SEALED_UNKNOWN(GrantUnknown, "Grant")
using Grant = std::variant<Granted, GrantUnknown>;

// A message family that keeps what it cannot read, and one that writes its tag first.
struct Ping {
  static constexpr std::string_view kTag = "ping";
  int32_t seq = 0;
  bool operator==(const Ping&) const = default;
};
// Both families hold Ping but treat the tag differently: Signal puts an object with an unlisted
// tag into UnknownData, while Beacon refuses it and writes the tag ahead of seq through the
// kTagFirst specialization below.
QUILL_RECORD(Ping, seq)
using Signal = std::variant<Ping, app::daemon::endpoints::runtime::shared::UnknownData>;
using Beacon = std::variant<Ping, Accepted>;

// An encoder of another format than JSON.
struct LineEncoder {};
// Stands in the type's own namespace, where argument-dependent lookup can find it. The same name
// appears in Signal's refusal, "LineEncoder is not a JSON encoder".
inline void QuillText(std::string& out, const LineEncoder&) { out += "LineEncoder"; }

// A field that reading also finds under older keys.
struct Renamed {
  std::string id;
  int32_t rank = 0;
  bool operator==(const Renamed&) const = default;
};
// In the alternatives text, semicolons part the fields and commas part one field's older keys: id
// is also found under identifier and key, rank under position.
QUILL_RECORD(Renamed, id, rank)
QUILL_RECORD_DEFAULTS(Renamed, rank)
QUILL_JSON_ALTERNATIVE_NAMES(Renamed, "id=identifier,key;rank=position")

// Every integer width at its bounds.
struct Bounds {
  int64_t low = std::numeric_limits<int64_t>::min();
  // 18446744073709551615 fits neither a signed 64-bit integer nor, exactly, a double, so a detour
  // through either would change the text.
  uint64_t high = std::numeric_limits<uint64_t>::max();
  // This and octet are character types in C++. A writer that chose its overload by that would put
  // out a raw byte in place of -128 or 255.
  int8_t small = std::numeric_limits<int8_t>::min();
  uint8_t octet = std::numeric_limits<uint8_t>::max();
  uint16_t middle = 0;
  bool flag = false;
  // std::vector<bool> hands out proxies instead of bool references, so element code that binds a
  // reference to the element type does not fit it.
  std::vector<bool> flags;
  bool operator==(const Bounds&) const = default;
};
QUILL_RECORD(Bounds, low, high, small, octet, middle, flag, flags)

// A record that holds itself: no end to its depth by type.
struct Node {
  std::string name;
  // A vector of the type still being defined, which std::vector permits as long as the type is
  // complete before its members are used.
  std::vector<Node> children;
  bool operator==(const Node&) const = default;
};
QUILL_RECORD(Node, name, children)

}  // namespace sample

namespace app::daemon::endpoints::runtime::shared {
// Has to be declared before anything uses the value for Beacon: an explicit specialization after
// the first implicit instantiation makes the program ill-formed.
template <>
inline constexpr bool kTagFirst<sample::Beacon> = true;
}  // namespace app::daemon::endpoints::runtime::shared

namespace {

namespace shared = app::daemon::endpoints::runtime::shared;
using shared::JsonFuncs;
using shared::JsonTree;
using shared::Unknown;

// Returns the shared codec by reference. The expectations against it rest on its settings:
// defaults and nulls are written, unknown keys are skipped.
const shared::Json& api() { return JsonFuncs::apiJson(); }

TEST(ApiJson, WritesDefaultsAndAbsentOptionalsCompactly) {
  // Each member is written although all hold their initial values. The strict configuration at the
  // end of the file gives {} for the same Page.
  EXPECT_EQ(api().encode(sample::Page{}), R"({"size":50,"cursor":null,"filter":null,"mode":"fast"})");
  EXPECT_EQ(api().encode(sample::Page{7, "c", "f", sample::Mode::careful}),
            R"({"size":7,"cursor":"c","filter":"f","mode":"careful"})");
}

// A row with a value must decode to exactly that Page; a row without one must throw. Defaults fill
// in per field: {"cursor":"x","size":3} keeps 3 and "x" and takes nullopt and fast for the rest.
TEST(ApiJson, ReadsAbsentFieldsAsDefaultsAndRequiresTheOthers) {
  struct Case {
    const char* text;
    std::optional<sample::Page> expected;  // none: a decoding error
  };
  // Keys that match no field are skipped whatever they hold, a nested object or a "type" member
  // included. 3000000000 is well-formed JSON but exceeds 2147483647, the largest int32_t.
  const Case cases[] = {
      {R"({"cursor":null})", sample::Page{}},
      {R"({"cursor":"x","size":3})", sample::Page{3, "x", std::nullopt, sample::Mode::fast}},
      {R"({"cursor":null,"filter":null})", sample::Page{}},
      {R"({"cursor":"x","unknownMember":{"a":[1]},"type":"x"})", sample::Page{50, "x", std::nullopt, sample::Mode::fast}},
      {R"({})", std::nullopt},                                // optional without default is still required
      {R"({"cursor":null,"size":null})", std::nullopt},       // null is not the default
      {R"({"cursor":null,"mode":"Fast"})", std::nullopt},     // enum names match exactly
      {R"({"cursor":null,"mode":"slow"})", std::nullopt},     // undeclared value, closed enum
      {R"({"cursor":null,"size":"5"})", std::nullopt},        // no lenient strings
      {R"({"cursor":null,"size":4.5})", std::nullopt},        // no truncation
      {R"({"cursor":null,"size":3000000000})", std::nullopt}, // out of range
      {R"([{"cursor":null}])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.expected) {
      EXPECT_EQ(api().decode<sample::Page>(c.text), *c.expected);
    } else {
      EXPECT_THROW(api().decode<sample::Page>(c.text), shared::JsonDecodingException);
    }
  }
}

// Older keys are looked up only for a field whose declared key is absent. With both "id" and "key"
// present, "d" is taken and "other" is passed over without an error. Writing uses the declared
// names alone.
TEST(ApiJson, AlternativeNamesAreAcceptedWhenReadingOnly) {
  struct Case {
    const char* text;
    std::optional<sample::Renamed> expected;  // none: a decoding error
  };
  const Case cases[] = {
      {R"({"id":"a"})", sample::Renamed{"a", 0}},
      {R"({"identifier":"b","position":2})", sample::Renamed{"b", 2}},
      {R"({"key":"c"})", sample::Renamed{"c", 0}},
      {R"({"id":"d","key":"other"})", sample::Renamed{"d", 0}},  // the declared name first
      {R"({"name":"e"})", std::nullopt},
      {R"({"Identifier":"f"})", std::nullopt},  // exact, case included
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.expected) {
      EXPECT_EQ(api().decode<sample::Renamed>(c.text), *c.expected);
    } else {
      EXPECT_THROW(api().decode<sample::Renamed>(c.text), shared::JsonDecodingException);
    }
  }
  EXPECT_EQ(api().encode(sample::Renamed{"g", 1}), R"({"id":"g","rank":1})");
  // An alternative name is no unknown key, even where unknown keys are refused.
  const shared::Json strict(shared::JsonConfiguration{.encodeDefaults = false, .explicitNulls = false, .ignoreUnknownKeys = false});
  // With unknown keys refused, a key that matched nothing would throw here, so the result shows
  // that "key" was counted as id. The absent rank still takes its default.
  EXPECT_EQ(strict.decode<sample::Renamed>(R"({"key":"h"})"), (sample::Renamed{"h", 0}));
}

TEST(ApiJson, InputIsStrictJson) {
  // Each text departs from standard JSON in one way: trailing comma, comment, bare key, single
  // quotes, no content, blanks alone, text after the value, NaN. Otherwise they would be
  // acceptable Pages, apart from the two with no value.
  for (const char* text : {R"({"cursor":null,})", R"({"cursor":null /* c */})", R"({cursor:null})",
                           R"({'cursor':null})", "", "  ", R"({"cursor":null} x)", R"({"size":NaN,"cursor":null})"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(api().decode<sample::Page>(text), shared::JsonDecodingException);
  }
  // Decoding errors are invalid-argument errors, which the status pages answer with 400.
  EXPECT_THROW(api().decode<sample::Page>("{"), quill::util::IllegalArgumentException);
}

// One handler for the library's SerializationException sees the codec's decoding failures and the
// field readers' failures alike.
TEST(ApiJson, DecodingFailuresAreTheLibrarySerializationException) {
  namespace fields = app::libraries::ex::serialization::json;
  // Catches only SerializationException. Another exception type would escape and fail the test,
  // which is how the common base type is checked. The closing text matches none of the expected
  // starts, so a decode that succeeds fails the row too.
  const auto caught = [](const std::function<void()>& decode) {
    try {
      decode();
    } catch (const fields::SerializationException& e) {
      return std::string(e.what());
    }
    return std::string("nothing thrown");
  };
  const struct {
    const char* name;
    std::function<void()> decode;
    // Only the start is compared, which leaves out the parser's own detail and the path that may
    // follow.
    std::string_view messageStart;
  } cases[] = {
      {"invalid text", [] { api().decode<sample::Page>("{"); }, "Invalid JSON"},
      {"wrong kind", [] { api().decode<sample::Page>(R"({"size":"x","cursor":null})"); }, "Expected an integer"},
      {"missing field", [] { api().decode<sample::Measure>("{}"); }, "Field 'value' is required"},
      {"unknown tag", [] { api().decode<sample::ClosedDecision>(R"({"type":"gone"})"); }, "Serializer for subclass 'gone'"},
      {"field reader", [] { fields::require(fields::Json::object(), "size"); }, "Missing required key 'size'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The streamed part is evaluated only when the check fails, so the decode runs a second time
    // just to show its message.
    EXPECT_TRUE(caught(c.decode).starts_with(c.messageStart)) << caught(c.decode);
  }
  // The codec's tree and the library's Json are one type, so a tree passes between the two without
  // conversion.
  static_assert(std::is_same_v<JsonTree, fields::Json>);
}

TEST(ApiJson, DecodingFailuresNameEveryMissingFieldTheSerialNameAndThePath) {
  // Paths start at $ and add .member or a zero-based [index], so the second leg is $.legs[1]. One
  // missing field is quoted in the singular form; several are listed together in declaration
  // order, as in [from, to].
  const std::pair<const char*, std::string> cases[] = {
      {R"({"legs":[]})", "Field 'name' is required for type with serial name 'Trip', but it was missing at path: $"},
      {R"({"name":"a","legs":[{"from":"x","to":"y"},{"extra":1}]})",
       "Fields [from, to] are required for type with serial name 'com.example.trip.Leg', but they were missing at path: $.legs[1]"},
      {R"({"name":"a","legs":[],"spare":{"to":"y"}})",
       "Field 'from' is required for type with serial name 'com.example.trip.Leg', but it was missing at path: $.spare"},
      {R"({"name":"a","legs":[{"from":"x","to":5}]})", "Expected a string, but found 5 at path: $.legs[0].to"},
      // A value of the wrong type fails before the missing fields are counted.
      {R"({"legs":[null]})", "Expected an object for Leg, but found null at path: $.legs[0]"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    try {
      api().decode<sample::Trip>(text);
      // Without this, a decode that succeeds would skip the catch block and the row would pass
      // unnoticed.
      ADD_FAILURE() << "decoded";
    } catch (const shared::JsonDecodingException& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
}

TEST(ApiJson, RefusesNotANumberAndInfinities) {
  // JSON has no number for these three values, so encoding has to fail; there is no fallback to
  // null or to a quoted word.
  for (double v : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    EXPECT_THROW(api().encode(sample::Measure{v}), shared::JsonEncodingException);
  }
  // 1e999 lies beyond the largest double, about 1.8e308. It is refused on reading, so an infinity
  // cannot come in through text either.
  EXPECT_THROW(api().decode<sample::Measure>(R"({"value":1e999})"), shared::JsonDecodingException);
  // An integer literal is accepted for a double, although 4.5 is refused for an integer field.
  EXPECT_EQ(api().decode<sample::Measure>(R"({"value":2})"), sample::Measure{2.0});
  EXPECT_EQ(api().encode(sample::Measure{0.5}), R"({"value":0.5})");
}

// Floating-point members: the shortest text that reads back, one digit after the point at least, and
// the exponent form below 0.001 and from 10,000,000 up, in JSON and in text forms alike.
TEST(ApiJson, FloatingPointNumbersTakeTheShortestFormWithAnExponentOutsideTheMiddleRange) {
  // The rows sit on both sides of each limit: 0.001 stays plain and 5e-4 becomes 5.0E-4; 9999999.0
  // stays plain and 1e7 becomes 1.0E7. The sum 0.1 + 0.2 needs 17 significant digits to read back
  // as the same double.
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.5, "0.5"},          {1.0, "1.0"},           {0.0, "0.0"},           {-0.0, "-0.0"},
      {0.001, "0.001"},      {5e-4, "5.0E-4"},       {-2.5e-10, "-2.5E-10"}, {9999999.0, "9999999.0"},
      {1e7, "1.0E7"},        {1.2345e8, "1.2345E8"}, {1e300, "1.0E300"},     {0.1 + 0.2, "0.30000000000000004"},
      {123456.789, "123456.789"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(api().encode(sample::Measure{c.value}), std::string(R"({"value":)") + c.text + "}") << c.text;
    EXPECT_EQ(quill::records::RecordText(sample::Measure{c.value}), std::string("Measure(value=") + c.text + ")");
    // Since -0.0 == 0.0 in C++, this comparison cannot notice a lost sign; the two text
    // comparisons above do.
    EXPECT_EQ(api().decode<sample::Measure>(api().encode(sample::Measure{c.value})), sample::Measure{c.value});
  }
  // Inside arrays and beside other members, with strings that need escaping.
  EXPECT_EQ(api().encode(std::map<std::string, std::vector<double>>{{"a\"b", {5e-4, 2.0}}, {"c", {}}}),
            R"({"a\"b":[5.0E-4,2.0],"c":[]})");
}

TEST(ApiJson, InvalidUtf8FailsToEncode) {
  // The bytes 0xff and 0xfe occur nowhere in valid UTF-8. Encoding throws instead of putting a
  // replacement character in their place.
  EXPECT_THROW(api().encode(sample::Stopped{std::string("\xff\xfe")}), shared::JsonEncodingException);
  EXPECT_EQ(api().encode(sample::Stopped{std::string("é ✓")}), R"({"reason":"é ✓"})");
}

TEST(TaggedFamily, WritesOwnMembersThenTheTag) {
  struct Case {
    sample::Status value;
    const char* text;
  };
  // The tag comes after the record's own members, except in Retyped, whose declared type member
  // already fixes its place ahead of after.
  const Case cases[] = {
      {sample::Started{"a", 8080}, R"({"id":"a","port":8080,"type":"started"})"},
      {sample::Stopped{std::nullopt}, R"({"reason":null,"type":"stopped"})"},
      {sample::Retyped{"retyped", 2}, R"({"type":"retyped","after":2})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(api().encode(c.value), c.text);
    // Variant equality compares the chosen alternative as well as its value, so reading into the
    // wrong record would fail.
    EXPECT_EQ(api().decode<sample::Status>(c.text), c.value);
  }
  // Only written, not read back: decoding this text gives type "retyped", which differs from the
  // value that was encoded.
  EXPECT_EQ(api().encode(sample::Status(sample::Retyped{"ignored", 2})), R"({"type":"retyped","after":2})");
}

TEST(TaggedFamily, ReadsTagsAnywhereAndUnknownTagsAsUnknown) {
  struct Case {
    const char* text;
    sample::Status expected;
  };
  // Builds the expected value from the input text itself, so the kept tree has to hold the whole
  // object, with the tag member if there was one.
  const auto unknown = [](const char* text) { return sample::Status(Unknown{JsonTree::parse(text)}); };
  // The tag is found at any position and matched with case, so "Started" is unlisted. A missing
  // tag, a null and the number 5 are no errors here: each gives Unknown.
  const Case cases[] = {
      {R"({"type":"started","extra":true,"id":"b","port":1})", sample::Started{"b", 1}},
      {R"({"id":"b","port":1})", unknown(R"({"id":"b","port":1})")},
      {R"({"type":null,"id":"b"})", unknown(R"({"type":null,"id":"b"})")},
      {R"({"type":"Started","id":"b","port":1})", unknown(R"({"type":"Started","id":"b","port":1})")},
      {R"({"type":5})", unknown(R"({"type":5})")},
      {R"({})", unknown(R"({})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(api().decode<sample::Status>(c.text), c.expected);
  }
  // std::get throws if another alternative was chosen, so this line checks the case before the
  // text is looked at.
  const auto held = std::get<Unknown>(api().decode<sample::Status>(R"({"b":1,"type":"later"})"));
  EXPECT_EQ(held.json.dump(), R"({"b":1,"type":"later"})");  // whole object, member order kept
}

TEST(TaggedFamily, NumericTagIsLookedUpAsText) {
  // Primitives are turned into text for the lookup: 5 gives "5" and true gives "true". Null gives
  // nullopt instead of the word "null", so it cannot match a tag spelled that way.
  EXPECT_EQ(shared::SerializationFuncs::tagOf(JsonTree::parse(R"({"type":5})")), "5");
  EXPECT_EQ(shared::SerializationFuncs::tagOf(JsonTree::parse(R"({"type":true})")), "true");
  EXPECT_EQ(shared::SerializationFuncs::tagOf(JsonTree::parse(R"({"type":"x"})")), "x");
  EXPECT_EQ(shared::SerializationFuncs::tagOf(JsonTree::parse(R"({"type":null})")), std::nullopt);
}

TEST(TaggedFamily, Failures) {
  // An object or array has no text to look up, so Status refuses it and does not fall back to
  // Unknown. Decision differs and reads such tags as its fallback.
  for (const char* text : {R"({"type":{}})", R"({"type":[]})"}) {
    EXPECT_THROW(api().decode<sample::Status>(text), shared::JsonDecodingException) << text;
  }
  struct Case {
    const char* text;
    const char* message;
  };
  // A value that is no object raises IllegalStateException, not a decoding error, so a handler for
  // decoding errors alone does not see it. The message opens with the offending JSON.
  const Case notObjects[] = {
      {R"([1,2])", "[1,2] can be deserialized only from a JSON object"},
      {R"("started")", R"("started" can be deserialized only from a JSON object)"},
      {"null", "null can be deserialized only from a JSON object"},
      {"3", "3 can be deserialized only from a JSON object"},
  };
  for (const auto& c : notObjects) {
    try {
      api().decode<sample::Status>(c.text);
      ADD_FAILURE() << c.text;
    } catch (const quill::util::IllegalStateException& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  try {
    // Unknown is for reading only: the family refuses to write it whatever tree it holds, here an
    // empty object.
    api().encode(sample::Status(Unknown{JsonTree::object()}));
    ADD_FAILURE();
  } catch (const quill::util::IllegalStateException& e) {
    EXPECT_STREQ(e.what(), "Cannot serialize Unknown");
  }
  // A known tag whose members do not fit its record is a decoding error, not an Unknown.
  EXPECT_THROW(api().decode<sample::Status>(R"({"type":"started","id":"a"})"), shared::JsonDecodingException);
}

TEST(TaggedFamily, SerializeRefusesValuesThatAreNotObjects) {
  try {
    // 5 encodes to a bare number, which has no members to put the tag "five" beside. The message
    // names the C++ type, not the value.
    shared::SerializationFuncs::serialize(api(), 5, "five");
    ADD_FAILURE();
  } catch (const quill::util::IllegalStateException& e) {
    EXPECT_STREQ(e.what(), "int must be serialized to a JSON object");
  }
}

TEST(TaggedFamily, NestedFamiliesAndMapsRoundTrip) {
  // The map entries are given as 2, then -1, but come out sorted in both text forms.
  const sample::Snapshot snapshot{{sample::Started{"a", 1}, sample::Stopped{"done"}},
                                  {{2, sample::Phase::running}, {-1, sample::Phase::starting}}};
  const auto text = api().encode(snapshot);
  EXPECT_EQ(text,
            R"({"history":[{"id":"a","port":1,"type":"started"},{"reason":"done","type":"stopped"}],)"
            R"("phases":{"-1":"starting","2":"running"}})");
  EXPECT_EQ(api().decode<sample::Snapshot>(text), snapshot);
  // The text form shows record names and bare keys, and leaves out the tags that the JSON has.
  EXPECT_EQ(quill::records::RecordText(snapshot),
            "Snapshot(history=[Started(id=a, port=1), Stopped(reason=done)], phases={-1=starting, 2=running})");
}

TEST(RestFallbacks, OpenEnumReadsUndeclaredValuesAsTheFallback) {
  struct Case {
    const char* text;
    sample::Phase expected;
  };
  for (const auto& c : {Case{R"("running")", sample::Phase::running}, Case{R"("paused")", sample::Phase::unknown_default_open_api},
                        Case{R"("RUNNING")", sample::Phase::unknown_default_open_api}}) {
    // Goes in at the tree, so each case tests the enum lookup on a value that has already been
    // parsed.
    EXPECT_EQ(api().fromTree<sample::Phase>(JsonTree::parse(c.text)), c.expected) << c.text;
  }
  // The fallback covers unlisted text only; null is a value of the wrong kind.
  EXPECT_THROW(api().fromTree<sample::Phase>(JsonTree::parse("null")), shared::JsonDecodingException);
}

TEST(RestFallbacks, SealedRecordReadsUnknownTagsAsTheSealedCase) {
  // A listed tag still selects its record. Only the tag decides on the fallback, so "why" plays no
  // part in the two reads that follow.
  EXPECT_EQ(api().decode<sample::Decision>(R"({"type":"accepted","id":3})"), sample::Decision(sample::Accepted{3}));
  EXPECT_EQ(api().decode<sample::Decision>(R"({"type":"rejected","why":"x"})"), sample::Decision(sample::SealedUnknown{}));
  EXPECT_EQ(api().decode<sample::Decision>(R"({"why":"x"})"), sample::Decision(sample::SealedUnknown{}));
  // A tag that is no primitive, or null, reads as the catch-all too.
  for (const char* text : {R"({"type":{}})", R"({"type":[1]})", R"({"type":null,"id":3})", R"({"type":1})", R"({"type":true})"}) {
    EXPECT_EQ(api().decode<sample::Decision>(text), sample::Decision(sample::SealedUnknown{})) << text;
  }
  // Reading as the fallback drops the original object, so there is nothing faithful to send back.
  // The refusal here is IllegalArgumentException, where Unknown in Status gives
  // IllegalStateException.
  try {
    api().encode(sample::Decision(sample::SealedUnknown{}));
    ADD_FAILURE();
  } catch (const quill::util::IllegalArgumentException& e) {
    EXPECT_STREQ(e.what(), "SealedUnknown() should not be sent over API");
  }
  // Without either fallback an unknown tag is a decoding error.
  EXPECT_THROW(api().decode<sample::ClosedDecision>(R"({"type":"rejected"})"), shared::JsonDecodingException);
}

TEST(RestFallbacks, FamiliesNameThemselvesThroughTheirCatchAll) {
  // Catches any std::exception because the refusals come from different checks; only their
  // messages are compared.
  const auto failure = [](const std::function<void()>& action) {
    try {
      action();
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string("nothing thrown");
  };
  // The family name opens the message, where Status, which has no registered name, shows the
  // offending JSON.
  EXPECT_EQ(failure([] { api().decode<sample::Grant>("[]"); }), "Grant can be deserialized only from a JSON object");
  EXPECT_EQ(failure([] { api().encode(sample::Grant(sample::GrantUnknown{})); }), "Grant.Unknown should not be sent over API");
  // encodeWith takes the encoder as an argument, so one of another format compiles and is turned
  // away at run time.
  EXPECT_EQ(failure([] { shared::FamilyFuncs::encodeWith(sample::LineEncoder{}, sample::Grant(sample::Granted{"a"})); }),
            "Grant.Serializer can be used only with JSON format");
  // With a Json as the encoder the call returns a tree, not text, hence the dump().
  EXPECT_EQ(shared::FamilyFuncs::encodeWith(api(), sample::Grant(sample::Granted{"a"})).dump(), R"({"scope":"a","type":"granted"})");
  // The catch-all reads any object, whatever its keys, and the member's serial name is its tag.
  EXPECT_EQ(api().decode<sample::Grant>(R"({"type":"revoked","scope":5})"), sample::Grant(sample::GrantUnknown{}));
  // The message stops after "missing": entering through fromTree gives it no path, unlike decode.
  EXPECT_EQ(failure([] { api().fromTree<sample::Grant>(JsonTree::parse(R"({"type":"granted"})")); }),
            "Field 'scope' is required for type with serial name 'granted', but it was missing");
  EXPECT_EQ(quill::records::ValueText(sample::GrantUnknown{}), "Grant.Unknown");
}

TEST(TaggedFamily, UnknownDataKeepsTheObjectAndComparesMembersInAnyOrder) {
  // The same three members in two orders, so equality and hash have to ignore where a member
  // stands.
  const auto first = api().decode<sample::Signal>(R"({"type":"pong","a":1,"b":[true]})");
  const auto second = api().decode<sample::Signal>(R"({"b":[true],"a":1,"type":"pong"})");
  EXPECT_EQ(first, second);
  // Equal values must hash alike, or hashed containers would treat the two as different keys.
  EXPECT_EQ(quill::records::ValueHash(first), quill::records::ValueHash(second));
  EXPECT_NE(first, api().decode<sample::Signal>(R"({"type":"pong","a":2,"b":[true]})"));
  EXPECT_EQ(quill::records::ValueText(first), R"(Unknown(data={"type":"pong","a":1,"b":[true]}))");
  // Four ways to miss the tag "ping": no tag, null, a number, and different case. Each is kept
  // whole, even "Ping" with a seq that Ping could hold.
  for (const char* text : {"{}", R"({"type":null})", R"({"type":5})", R"({"type":"Ping","seq":1})"}) {
    const auto read = api().decode<sample::Signal>(text);
    // ASSERT ends the test here, as std::get on the next line would throw for another alternative.
    ASSERT_TRUE(std::holds_alternative<shared::UnknownData>(read)) << text;
    EXPECT_EQ(std::get<shared::UnknownData>(read).data, JsonTree::parse(text));
  }
  EXPECT_THROW(api().decode<sample::Signal>(R"({"type":[]})"), shared::JsonDecodingException);
  // The family refuses the kept object; its own codec writes it back unchanged.
  const auto& kept = std::get<shared::UnknownData>(first);
  EXPECT_THROW(api().encode(first), quill::util::IllegalStateException);
  EXPECT_EQ(api().encode(kept), R"({"type":"pong","a":1,"b":[true]})");
  try {
    // Signal turns the encoder away with an IllegalArgumentException that names it, where Grant
    // names its own serializer.
    shared::FamilyFuncs::encodeWith(sample::LineEncoder{}, sample::Signal(sample::Ping{1}));
    ADD_FAILURE();
  } catch (const quill::util::IllegalArgumentException& e) {
    EXPECT_STREQ(e.what(), "LineEncoder is not a JSON encoder");
  }
}

TEST(TaggedFamily, TagFirstFamiliesWriteTheTagFirstAndFindItAnywhere) {
  // The tag goes ahead of seq on writing only; the next check reads it from the last place.
  EXPECT_EQ(api().encode(sample::Beacon(sample::Ping{7})), R"({"type":"ping","seq":7})");
  EXPECT_EQ(api().decode<sample::Beacon>(R"({"seq":7,"type":"ping"})"), sample::Beacon(sample::Ping{7}));
  // Beacon has no fallback, so missing, null and unlisted tags all fail. Input that is no object,
  // such as "ping" or null, is a decoding error here, while Status raises IllegalStateException
  // for it.
  for (const char* text : {R"({"seq":7})", R"({"type":null,"seq":7})", R"({"type":"Ping","seq":7})", R"("ping")", "null"}) {
    EXPECT_THROW(api().decode<sample::Beacon>(text), shared::JsonDecodingException) << text;
  }
}

TEST(ApiJson, SecretTextsAreMaskedInTextFormsOnly) {
  const shared::SecretText secret{"hunter2"};
  // Masking belongs to the text form alone: encoding puts the full secret into the JSON, so the
  // encoded text must be treated as secret itself.
  EXPECT_EQ(api().encode(secret), R"("hunter2")");
  EXPECT_EQ(api().decode<shared::SecretText>(R"("hunter2")"), secret);
  EXPECT_EQ(quill::records::ValueText(secret), "****");
}

TEST(Bundles, DecodeAndEncodeOneTextEach) {
  // The first type is what comes in and the second what goes out: Status is decoded, Page is
  // encoded.
  const shared::InOutSerializers<sample::Status, sample::Page> both;
  EXPECT_EQ(both.deserialize(R"({"type":"stopped","reason":null})"), sample::Status(sample::Stopped{}));
  EXPECT_EQ(both.serialize(sample::Page{}), R"({"size":50,"cursor":null,"filter":null,"mode":"fast"})");

  // A one-way bundle still has both operations, and the unused one throws. Nothing fills the place
  // of the absent outgoing type and is named in the message.
  const shared::InSerializers<sample::Page> in;
  try {
    in.serialize(shared::Nothing{});
    ADD_FAILURE();
  } catch (const quill::util::IllegalStateException& e) {
    EXPECT_STREQ(e.what(), "Unexpected serialization: 'Nothing'");
  }

  const shared::OutSerializers<sample::Page> out;
  // All three texts get the same refusal, quoted in full. "not json" gives no parse error, so the
  // bundle refuses before it reads the text.
  for (const char* text : {"{}", R"({"size":1})", "not json"}) {
    try {
      out.deserialize(text);
      ADD_FAILURE() << text;
    } catch (const quill::util::IllegalStateException& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Unexpected deserialization: '") + text + "'");
    }
  }

  // Wraps a text bundle so that it works on Frame values: JSON goes out as a text frame and comes
  // back from one.
  const shared::WsDuplexSerializers<shared::InOutSerializers<sample::Status, sample::Status>> frames;
  const auto frame = frames.serialize(sample::Started{"z", 2});
  EXPECT_EQ(frame, shared::Frame::text(R"({"id":"z","port":2,"type":"started"})"));
  EXPECT_EQ(frames.deserialize(frame), sample::Status(sample::Started{"z", 2}));
}

// The text a value encodes to, or its failure's type and message.
template <class F>
std::string Outcome(F encode) {
  // The handler for JsonEncodingException has to come first, since std::exception would take it as
  // well. The prefix makes the kind of failure part of the result, so two routes that fail
  // differently do not compare equal.
  try {
    return encode();
  } catch (const shared::JsonEncodingException& e) {
    return std::string("JsonEncodingException: ") + e.what();
  } catch (const std::exception& e) {
    return std::string("other failure: ") + e.what();
  }
}

// Values of plain parts are written without a tree: the text, and each failure, is the tree's.
TEST(ApiJson, DirectTextIsTheTreesTextUnderEachConfiguration) {
  // The route is chosen at compile time from the member types. Strings, integers, bools, and
  // vectors or optionals of plain parts go directly to text; the double in Measure and the variant
  // and map in Snapshot call for the tree.
  static_assert(shared::detail::PlainTextAt<sample::Trip>() && shared::detail::PlainTextAt<sample::Bounds>());
  static_assert(!shared::detail::PlainTextAt<sample::Measure>() && !shared::detail::PlainTextAt<sample::Snapshot>());
  static_assert(!shared::detail::PlainTextAt<sample::Node>());  // written through the tree

  const shared::Json strict(shared::JsonConfiguration{.encodeDefaults = false, .explicitNulls = false});
  // Turns off nulls alone, so that the two settings are also tried apart from each other, beside
  // api() and strict.
  const shared::Json defaultsOnly(shared::JsonConfiguration{.encodeDefaults = true, .explicitNulls = false});
  using Encode = std::function<std::string(const shared::Json&)>;
  // Each returned function owns a copy of its value, so temporaries such as Page{} may end, and
  // rows of different types fit one table.
  const auto of = [](auto value) -> Encode { return [value](const shared::Json& json) { return json.encode(value); }; };
  // The reference route: builds the tree explicitly, then dumps it, whatever the type would allow.
  const auto viaTree = [](auto value) -> Encode {
    return [value](const shared::Json& json) { return shared::Json::dump(json.toTree(value)); };
  };
  // Mixes characters that JSON must escape (quote, backslash, newline, 0x01) with a slash and
  // 0x7f, which it may leave alone. Both routes have to choose the same form.
  const sample::Page escaped{7, "a\"b\\c\n\x01/", "\x7f", sample::Mode::careful};
  const sample::Page unicode{7, "é ✓", std::nullopt, sample::Mode::fast};
  // The bad cursor stands before the bad mode in field order, so both routes must also agree on
  // which failure is reported. The cast to 9 is well defined, since a scoped enum has int as its
  // underlying type.
  const sample::Page invalid{7, std::string("ok\xff"), std::nullopt, static_cast<sample::Mode>(9)};  // two failures
  const sample::Page undeclared{7, "c", std::nullopt, static_cast<sample::Mode>(9)};
  const sample::Trip trip{"t", {{"a", "b"}, {"c", "d"}}, sample::Leg{"x", "y"}};
  // 0xc3 opens a two-byte character that never gets its second byte. It sits in the second leg, so
  // the direct route fails after it has already written good text.
  const sample::Trip bad{"t", {{"a", "b"}, {"c", std::string("\xc3")}}, std::nullopt};
  const sample::Node tree{"root", {{"leaf", {}}, {"inner", {{"deep", {}}}}}};
  struct Case {
    const char* name;
    Encode direct;
    Encode tree;
  };
  const Case cases[] = {
      {"defaults", of(sample::Page{}), viaTree(sample::Page{})},
      {"escapes", of(escaped), viaTree(escaped)},
      {"unicode", of(unicode), viaTree(unicode)},
      {"invalid UTF-8 and an undeclared enum", of(invalid), viaTree(invalid)},
      {"undeclared enum", of(undeclared), viaTree(undeclared)},
      {"nested records and vectors", of(trip), viaTree(trip)},
      {"empty vector, absent record", of(sample::Trip{}), viaTree(sample::Trip{})},
      {"invalid UTF-8 in a vector", of(bad), viaTree(bad)},
      {"integer bounds", of(sample::Bounds{.flags = {true, false}}), viaTree(sample::Bounds{.flags = {true, false}})},
      {"a record that holds itself", of(tree), viaTree(tree)},
      {"a vector alone", of(std::vector<std::optional<int32_t>>{1, std::nullopt, -3}),
       viaTree(std::vector<std::optional<int32_t>>{1, std::nullopt, -3})},
      {"a text alone", of(std::string("plain")), viaTree(std::string("plain"))},
  };
  // Twelve rows under three configurations give 36 comparisons. They show only that the routes
  // agree; the literal texts after the loop show what they agree on.
  for (const shared::Json* json : {&api(), &strict, &defaultsOnly}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(Outcome([&] { return c.direct(*json); }), Outcome([&] { return c.tree(*json); }));
    }
  }
  EXPECT_EQ(api().encode(trip), R"({"name":"t","legs":[{"from":"a","to":"b"},{"from":"c","to":"d"}],"spare":{"from":"x","to":"y"}})");
  // spare is left out as a registered default. legs is empty too but has no registered default, so
  // it stays as [].
  EXPECT_EQ(strict.encode(sample::Trip{"t", {}, std::nullopt}), R"({"name":"t","legs":[]})");
  EXPECT_EQ(Outcome([&] { return api().encode(undeclared); }), "JsonEncodingException: Value 9 is not declared by Mode");
}

TEST(Configuration, StrictSettingsLeaveOutDefaultsAndNullsAndRefuseUnknownKeys) {
  const shared::Json strict(shared::JsonConfiguration{.encodeDefaults = false, .explicitNulls = false, .ignoreUnknownKeys = false});
  // size, filter and mode drop out as defaults. cursor has no registered default and drops out
  // because it is null.
  EXPECT_EQ(strict.encode(sample::Page{}), "{}");
  // A nullable field may be absent when nulls are not explicit, so what this configuration writes
  // can be read back; api() would refuse the same {}.
  EXPECT_EQ(strict.decode<sample::Page>("{}"), sample::Page{});
  EXPECT_THROW(strict.decode<sample::Page>(R"({"other":1})"), shared::JsonDecodingException);
}

}  // namespace
