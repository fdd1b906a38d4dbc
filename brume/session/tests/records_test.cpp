#include <gtest/gtest.h>

#include "brume/session/session_records.h"

namespace brume::session {
namespace {

const char* kExample =
    R"({"id":"kx3m7qa2zz4b","protocol_version":1,"cmd":["node","agent.js","--verbose"],"cwd":"C:\\work\\demo","created_at_ms":1765900000000,"child_pid":4242,"owner":"ide","launch_session":null,"hooks":true})";

std::string with(const std::string& key_and_value) {
  return R"({"id":"kx3m7qa2zz4b","protocol_version":1,"cmd":[],"cwd":"/w","created_at_ms":5)" +
         (key_and_value.empty() ? std::string() : "," + key_and_value) + "}";
}

TEST(Records, ExampleRoundTripsByteForByte) {
  auto info = info_from_json(kExample);
  ASSERT_TRUE(info.ok()) << info.error();
  EXPECT_EQ(info->child_pid, 4242);
  EXPECT_FALSE(info->launch_session.has_value());
  EXPECT_EQ(info_to_json(info.value()), kExample);
}

TEST(Records, WriterEscapesExactlyTheControlCharacters) {
  Info info;
  info.id = "abcdefghij23";
  info.cwd = std::string("q\"b\\/\x7f\x01\b\t\n\f\r") + "\xc3\xa9";
  std::string json = info_to_json(info);
  EXPECT_NE(json.find(R"("cwd":"q\"b\\/)" "\x7f" R"(\u0001\b\t\n\f\r)" "\xc3\xa9" R"(")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("child_pid":null,"owner":null,"launch_session":null,"hooks":false})"), std::string::npos);
}

TEST(Records, InfoFieldRules) {
  struct Case {
    std::string text;
    bool reads;
  };
  std::vector<Case> cases = {
      {with(""), true},
      {with(R"("hooks":null)"), false},
      {with(R"("child_pid":null)"), true},
      {with(R"("child_pid":-5)"), true},
      {with(R"("child_pid":2147483648)"), false},
      {R"({"id":"kx3m7qa2zz4b","protocol_version":4294967296,"cmd":[],"cwd":"/","created_at_ms":1})", false},
      {R"({"id":"kx3m7qa2zz4b","protocol_version":-1,"cmd":[],"cwd":"/","created_at_ms":1})", false},
      {R"({"id":"kx3m7qa2zz4b","protocol_version":1.0,"cmd":[],"cwd":"/","created_at_ms":1})", false},
      {R"({"id":"kx3m7qa2zz4b","protocol_version":4294967295,"cmd":[],"cwd":"/","created_at_ms":1})", true},
      {R"({"id":"kx3m7qa2zz4b","protocol_version":1,"cmd":[],"cwd":"/"})", false},
      {with(R"("extra":{"a":[1,{"b":null}]})"), true},
      {with(R"("cwd":"/again")"), false},
      {with(R"("owner":7)"), false},
      {R"("just text")", false},
      {"null", false},
  };
  for (const auto& c : cases) EXPECT_EQ(info_from_json(c.text).ok(), c.reads) << c.text;
  EXPECT_FALSE(info_from_json(with(""))->hooks);
  EXPECT_EQ(info_from_json(with(R"("child_pid":-5)"))->child_pid, -5);
}

TEST(Records, IdRuleMessage) {
  for (std::string id : {"KX3M7QA2ZZ4B", "kx3m7qa2zz4", "kx3m7qa2zz40", "kx3m7qa2zz41", "kx3m7qa2zz48", "kx3m7qa2zz49"}) {
    std::string text = R"({"id":")" + id + R"(","protocol_version":1,"cmd":[],"cwd":"/","created_at_ms":1})";
    auto info = info_from_json(text);
    ASSERT_FALSE(info.ok()) << id;
    EXPECT_EQ(info.error(), "`" + id + "` is not a session id: 12 characters of a-z and 2-7");
  }
}

std::string nested(int depth) { return std::string(size_t(depth), '[') + std::string(size_t(depth), ']'); }

TEST(Records, QueryParseTakesAtMost127Levels) {
  std::string deep = with(R"("extra":)" + nested(127));
  EXPECT_TRUE(info_from_json(deep).ok());
  EXPECT_FALSE(info_from_json_limited(deep).ok());
  std::string shallower = with(R"("extra":)" + nested(126));
  EXPECT_TRUE(info_from_json_limited(shallower).ok());
  // The tree form keeps the last of a repeated key.
  auto repeated = info_from_json_limited(with(R"("cwd":"/again")"));
  ASSERT_TRUE(repeated.ok());
  EXPECT_EQ(repeated->cwd, "/again");
}

TEST(Records, PositionalForms) {
  auto object = info_from_json(kExample);
  auto nine = info_from_json(
      R"(["kx3m7qa2zz4b",1,["node","agent.js","--verbose"],"C:\\work\\demo",1765900000000,4242,"ide",null,true])");
  ASSERT_TRUE(nine.ok()) << nine.error();
  EXPECT_EQ(nine.value(), object.value());
  auto eight = info_from_json(R"(["kx3m7qa2zz4b",1,[],"/",1,null,null,null])");
  ASSERT_TRUE(eight.ok());
  EXPECT_FALSE(eight->hooks);
  EXPECT_FALSE(info_from_json(R"(["kx3m7qa2zz4b",1,[],"/",1,null,null])").ok());
  EXPECT_FALSE(info_from_json(R"(["kx3m7qa2zz4b",1,[],"/",1,null,null,null,true,1])").ok());

  EXPECT_TRUE(hook_target_from_json(R"(["Bearer x","/h","/tmp/p",800])").ok());
  EXPECT_FALSE(hook_target_from_json(R"(["Bearer x","/h","/tmp/p"])").ok());
}

TEST(Records, HookTargetRules) {
  EXPECT_FALSE(hook_target_from_json(R"({"authorization":"a","endpoint":"/","port_file":"/p"})").ok());
  auto extra = hook_target_from_json(R"({"authorization":"a","endpoint":"/","port_file":"/p","wait_ms":3,"x":[]})");
  ASSERT_TRUE(extra.ok());
  EXPECT_EQ(extra->wait_ms, 3u);
  EXPECT_FALSE(
      hook_target_from_json(R"({"authorization":"a","authorization":"b","endpoint":"/","port_file":"/p","wait_ms":3})").ok());
  HookTarget target{"Bearer z", "/brume/hook", "/run/p", 800};
  EXPECT_EQ(*hook_target_to_json(target),
            R"({"authorization":"Bearer z","endpoint":"/brume/hook","port_file":"/run/p","wait_ms":800})");
  target.port_file = "/tmp/\xff";
  EXPECT_FALSE(hook_target_to_json(target).ok());
}

}  // namespace
}  // namespace brume::session
