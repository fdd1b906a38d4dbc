/*
 * Compares the two JSON presets with each other and with a plain JsonConfig, then checks a
 * DelegateSerializer that writes a wrapper type as a bare string. SettingsSerializer asks its
 * config which fields to write and which keys to refuse, so the same codec behaves differently
 * under each configuration. Accepted syntax is covered by a table of texts, each parsed under both
 * presets.
 */
#include "kernel/util/serialization.h"

#include <gtest/gtest.h>

namespace quill::util::serialization {
namespace {

struct Settings {
  std::string name;
  int retries = 3;
};

// A record codec in the way the record layer uses the presets.
class SettingsSerializer final : public Serializer<Settings> {
 public:
  explicit SettingsSerializer(const JsonConfig& config) : config_(config) {}
  SerialDescriptor GetDescriptor() const override { return {"Settings", "CLASS"}; }
  void Serialize(nlohmann::json& out, const Settings& value) const override {
    out = nlohmann::json::object();
    out["name"] = value.name;
    // The 3 has to match the member's initializer, because Deserialize falls back to that when the
    // key is missing. With a different number here, a skipped value would read back changed.
    if (config_.WritesField(value.retries == 3)) out["retries"] = value.retries;
  }
  Settings Deserialize(const nlohmann::json& in) const override {
    config_.CheckKeys(in, {"name", "retries"});
    // at throws when name is absent, so name is required while retries is optional.
    Settings s{in.at("name").get<std::string>()};
    if (in.contains("retries")) s.retries = in["retries"].get<int>();
    return s;
  }

 private:
  // Held by reference, so the config has to outlive the serializer. The presets are statics and
  // last until the program ends.
  const JsonConfig& config_;
};

TEST(PresetsTest, DefaultJsonIgnoresUnknownKeysAndWritesDefaults) {
  const JsonConfig& json = SerializationFuncs::DefaultJson();
  SettingsSerializer serializer(json);
  const Settings s = json.Decode(serializer, R"({"name":"x","extra":true})");
  EXPECT_EQ(s.name, "x");
  EXPECT_EQ(json.EncodeWith(serializer, Settings{"y"}), R"({"name":"y","retries":3})");
  JsonConfig strict;
  SettingsSerializer strict_serializer(strict);
  EXPECT_THROW(strict.Decode(strict_serializer, R"({"name":"x","extra":true})"), nlohmann::json::exception);
  EXPECT_EQ(strict.EncodeWith(strict_serializer, Settings{"y"}), R"({"name":"y"})");
}

TEST(PresetsTest, SyntaxAcceptedByEachPreset) {
  struct Case {
    const char* text;
    bool default_accepts;
    bool lenient_accepts;
  };
  const Case cases[] = {
      {R"({"a": [1, 2]})", true, true},
      {R"({"a": [1, 2,]})", false, true},
      {R"({"a": 1,})", false, true},
      {"{\"a\": 1 // note\n}", false, true},
      {R"({"a": /* c */ 1})", false, true},
      {R"({a: hello, "b": "x,}"})", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    bool default_ok = true, lenient_ok = true;
    // Only parse_error counts as a refusal; an exception of another type escapes and fails the
    // test.
    try {
      SerializationFuncs::DefaultJson().Parse(c.text);
    } catch (const nlohmann::json::parse_error&) {
      default_ok = false;
    }
    try {
      SerializationFuncs::LenientJson().Parse(c.text);
    } catch (const nlohmann::json::parse_error&) {
      lenient_ok = false;
    }
    EXPECT_EQ(default_ok, c.default_accepts);
    EXPECT_EQ(lenient_ok, c.lenient_accepts);
  }
  // One text for all the rewrites: the key a and the word hello gain quotes, the comma inside the
  // string b survives, the trailing one in c goes, and d stays a number.
  const auto parsed = SerializationFuncs::LenientJson().Parse(R"({a: hello, "b": "x,}", c: [1, 2,], d: -1.5})");
  EXPECT_EQ(parsed, nlohmann::json::parse(R"({"a":"hello","b":"x,}","c":[1,2],"d":-1.5})"));
  EXPECT_TRUE(SerializationFuncs::LenientJson().ReadBool(nlohmann::json("true")));
  EXPECT_THROW(SerializationFuncs::DefaultJson().ReadBool(nlohmann::json("true")), nlohmann::json::exception);
}

struct Uid {
  std::string text;
};

TEST(DelegateSerializerTest, WritesExactlyTheDataForm) {
  DelegateSerializer<Uid, std::string> uid(
      StringSerializer(), [](const Uid& u) { return u.text; },
      [](std::string text) {
        if (text.empty()) throw std::invalid_argument("empty uid");
        return Uid{std::move(text)};
      });
  const JsonConfig& json = SerializationFuncs::DefaultJson();
  // The result is a plain JSON string, with no object or field name around it.
  EXPECT_EQ(json.EncodeWith(uid, Uid{"abc"}), "\"abc\"");
  EXPECT_EQ(json.Decode(uid, "\"abc\"").text, "abc");
  EXPECT_EQ(uid.GetDescriptor(), StringSerializer()->GetDescriptor());
  EXPECT_THROW(json.Decode(uid, "\"\""), std::invalid_argument);  // fromData's failure passes through
}

}  // namespace
}  // namespace quill::util::serialization
