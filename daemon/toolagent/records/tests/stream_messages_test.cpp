// The tool agent's stream messages: credential and system-connection families (tag first, closed),
// channel states, operation events and projects (open, Unknown kept), tool status and log chunks.
#include "daemon/toolagent/records/credential_messages.h"
#include "daemon/toolagent/records/system_connection_messages.h"
#include "daemon/toolagent/records/tool_stream_messages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

namespace shared = app::daemon::endpoints::runtime::shared;
namespace authn = app::daemon::agent::endpoints::authn::shared::ws;
namespace sys = app::daemon::agent::endpoints::system::shared::ws;
using namespace app::daemon::toolagent::records;
using app::daemon::endpoints::runtime::shared::SecretText;
using app::daemon::endpoints::runtime::shared::UnknownData;
using quill::records::ValueHash;
using quill::records::ValueText;

const shared::Json& api() { return shared::JsonFuncs::apiJson(); }

authn::LoggedIn SignedIn(std::optional<int64_t> expiry = 1700000000) {
  return {{"sub-1", "Ada L", "ada", "ada@example.org"},
          {{"Bearer id-secret"}, SecretText{"id-secret"}, SecretText{"access-secret"}, expiry}};
}

TEST(CredentialMessages, LoggedOutIsTheTagAlone) {
  const authn::AgentAuthState out = authn::LoggedOut{};
  EXPECT_EQ(api().encode(out), R"({"type":"logged-out"})");
  EXPECT_EQ(api().encode(out), api().encode(out));
  EXPECT_EQ(api().decode<authn::AgentAuthState>(R"({"extra":1,"type":"logged-out"})"), out);
  EXPECT_EQ(ValueText(out), "LoggedOut");
}

TEST(CredentialMessages, LoggedInWritesTypeFirstAndKeepsNullsAnd64BitExpiry) {
  const authn::AgentAuthState in = SignedIn(5000000000LL);
  const std::string text = api().encode(in);
  EXPECT_EQ(text,
            R"({"type":"logged-in","account":{"id":"sub-1","fullName":"Ada L","velmoraAccountLogin":"ada","email":"ada@example.org"},)"
            R"("token":{"header":"Bearer id-secret","idToken":"id-secret","accessToken":"access-secret","expiresAtEpochSeconds":5000000000}})");
  EXPECT_EQ(api().decode<authn::AgentAuthState>(text), in);

  const authn::AgentAuthState nulls = authn::LoggedIn{SignedIn().account, {{"Bearer x"}, std::nullopt, std::nullopt, std::nullopt}};
  const std::string nullText = api().encode(nulls);
  EXPECT_THAT(nullText, testing::HasSubstr(R"("idToken":null,"accessToken":null,"expiresAtEpochSeconds":null)"));
  EXPECT_EQ(api().decode<authn::AgentAuthState>(nullText), nulls);
}

TEST(CredentialMessages, DecodingFailures) {
  const std::string account = R"("account":{"id":"i","fullName":"f","velmoraAccountLogin":"l","email":"e"})";
  for (const std::string& text : {
           std::string(R"({"type":"Logged-Out"})"),
           std::string("{}"),
           R"({"type":"logged-in",)" + account + R"(,"token":{"header":"h","accessToken":null,"expiresAtEpochSeconds":null}})",
           R"({"type":"logged-in",)" + account + R"(,"token":{"header":null,"idToken":null,"accessToken":null,"expiresAtEpochSeconds":null}})",
           R"({"type":"logged-in",)" + account + "}",
       }) {
    EXPECT_THROW(api().decode<authn::AgentAuthState>(text), std::exception) << text;
  }
  EXPECT_EQ(api().decode<authn::TokenRefreshRequest>(R"({"accountId":"a","more":true})").accountId, "a");
  EXPECT_THROW(api().decode<authn::TokenRefreshRequest>("{}"), shared::JsonDecodingException);
}

TEST(CredentialMessages, EqualityAndTextFormsShowNoToken) {
  EXPECT_EQ(SignedIn(), SignedIn());
  auto other = SignedIn();
  other.token.accessToken = SecretText{"access-2"};
  EXPECT_NE(SignedIn(), other);
  other = SignedIn();
  other.account.email = "b@example.org";
  EXPECT_NE(SignedIn(), other);

  for (const std::string& text : {ValueText(authn::AgentAuthState(SignedIn())), ValueText(SignedIn()), ValueText(SignedIn().token),
                                  fmt::format("{}", SignedIn().token)}) {
    EXPECT_THAT(text, testing::Not(testing::HasSubstr("secret"))) << text;
    EXPECT_THAT(text, testing::Not(testing::HasSubstr("Bearer"))) << text;
  }
  EXPECT_THAT(ValueText(SignedIn()), testing::HasSubstr("ada@example.org"));
  EXPECT_THAT(ValueText(SignedIn()), testing::HasSubstr("expiresAtEpochSeconds=1700000000"));
  // The 64-bit expiry hashes as the exclusive-or of its halves.
  const int64_t expiry = 0x123456789LL;
  EXPECT_EQ(ValueHash(std::optional<int64_t>(expiry)), static_cast<int32_t>(0x23456789 ^ 0x1));
}

TEST(SystemConnectionMessages, WrittenTagFirstAndReadWithTheTagAnywhere) {
  EXPECT_EQ(api().encode(sys::SystemConnectionClientMessage(sys::UpdateNotNeeded{false})),
            R"({"type":"updateNotNeeded","dropConcurrentConnection":false})");
  EXPECT_EQ(api().encode(sys::SystemConnectionClientMessage(sys::UpdateNeeded{true})),
            R"({"type":"updateNeeded","dropConcurrentConnection":true})");
  EXPECT_NE(sys::SystemConnectionClientMessage(sys::UpdateNeeded{true}), sys::SystemConnectionClientMessage(sys::UpdateNotNeeded{true}));
  EXPECT_EQ(api().encode(sys::SystemConnectionServerMessage(sys::DropConnection{})), R"({"type":"dropConnection"})");
  EXPECT_EQ(api().decode<sys::SystemConnectionServerMessage>(R"({"x":1,"type":"dropConnection"})"),
            sys::SystemConnectionServerMessage(sys::DropConnection{}));

  const auto welcome = api().decode<sys::SystemConnectionServerMessage>(
      R"({"agentVersion":{"number":0,"date":"2024-01-01","agentVersion":null},"concurrentConnection":true,"type":"welcome"})");
  EXPECT_EQ(welcome, sys::SystemConnectionServerMessage(sys::Welcome{{0, "2024-01-01", std::nullopt}, true}));
  EXPECT_EQ(ValueText(welcome),
            "Welcome(agentVersion=AgentVersion(number=0, date=2024-01-01, agentVersion=null), concurrentConnection=true)");
  EXPECT_EQ(ValueText(sys::SystemConnectionServerMessage(sys::DropConnection{})), "DropConnection");
}

TEST(SystemConnectionMessages, DecodingFailures) {
  for (const char* text : {
           R"({"type":"Welcome","agentVersion":{"number":0,"date":"d","agentVersion":"1"},"concurrentConnection":false})",
           R"({"agentVersion":{"number":0,"date":"d","agentVersion":"1"},"concurrentConnection":false})",
           R"({"type":"welcome","agentVersion":{"number":0,"date":"d"},"concurrentConnection":false})",
           R"({"type":"welcome","agentVersion":{"number":0,"date":"d","agentVersion":"1"}})",
           R"({"type":"welcome","agentVersion":{"number":2147483648,"date":"d","agentVersion":"1"},"concurrentConnection":false})",
           R"({"type":"welcome","agentVersion":{"number":0,"date":null,"agentVersion":"1"},"concurrentConnection":false})",
       }) {
    EXPECT_THROW(api().decode<sys::SystemConnectionServerMessage>(text), std::exception) << text;
  }
}

TEST(ChannelStates, NamedStatesRoundTripAndAnythingElseIsKept) {
  const std::vector<ChannelStateModel> named = {NoMessage{}, Downloading{}, Installing{},   Restarting{}, Configuring{},  Verifying{},
                                                ApplyingPatches{}, Uninstalling{}, Unpacking{}, Cancelling{}, UpdateBlocked{}};
  for (const auto& state : named) {
    const std::string text = api().encode(state);
    EXPECT_EQ(text, R"({"type":")" + ValueText(state) + R"("})");
    EXPECT_EQ(api().decode<ChannelStateModel>(text), state);
  }
  EXPECT_EQ(api().decode<ChannelStateModel>(R"({"type":"Verifying","percent":40})"), ChannelStateModel(Verifying{}));
  for (const char* text : {R"({"type":"downloading"})", R"({"type":"Uploading"})", "{}", R"({"type":null})", R"({"type":7})"}) {
    const auto state = api().decode<ChannelStateModel>(text);
    ASSERT_TRUE(std::holds_alternative<UnknownData>(state)) << text;
    EXPECT_EQ(std::get<UnknownData>(state).data.dump(), text);
  }
  for (const char* text : {R"(["Downloading"])", R"("Downloading")", "null", R"({"type":{}})"}) {
    EXPECT_THROW(api().decode<ChannelStateModel>(text), std::exception) << text;
  }
  try {
    api().decode<ChannelStateModel>("null");
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "null can be deserialized only from a JSON object");
  }
  EXPECT_THROW(api().encode(api().decode<ChannelStateModel>(R"({"type":"Uploading"})")), quill::util::IllegalStateException);
  EXPECT_NE(ChannelStateModel(Downloading{}), ChannelStateModel(Installing{}));
  const auto ab = api().decode<ChannelStateModel>(R"({"a":1,"b":2})");
  const auto ba = api().decode<ChannelStateModel>(R"({"b":2,"a":1})");
  EXPECT_EQ(ab, ba);
  EXPECT_EQ(ValueHash(ab), ValueHash(ba));
  EXPECT_EQ(ValueText(ab), R"(Unknown(data={"a":1,"b":2}))");
  EXPECT_NE(ValueHash(Downloading{}), ValueHash(Installing{}));
}

TEST(ToolOperationEvents, MembersByTagRequiredNullableKeysAndUnknown) {
  const auto finished = api().decode<ToolOperationEvent>(
      R"({"type":"finished","channelId":"c","toolId":"IU","version":null,"buildNumber":"1"})");
  EXPECT_EQ(finished, ToolOperationEvent(ToolOperationFinished{"c", "IU", std::nullopt, "1"}));
  EXPECT_TRUE(std::holds_alternative<UnknownData>(
      api().decode<ToolOperationEvent>(R"({"type":"Finished","channelId":"c","toolId":"IU","version":null,"buildNumber":"1"})")));
  EXPECT_EQ(api().decode<ToolOperationEvent>(R"({"type":"error","error":"e","stacktrace":null,"cause":null})"),
            ToolOperationEvent(ToolOperationError{"e", std::nullopt, std::nullopt}));
  const auto update = std::get<ToolOperationStateUpdate>(api().decode<ToolOperationEvent>(
      R"({"type":"state","channelId":"c","toolId":null,"version":null,"buildNumber":null,"state":{"type":"Uploading"},"progress":null})"));
  EXPECT_TRUE(std::holds_alternative<UnknownData>(update.state));
  EXPECT_EQ(update.progress, std::nullopt);
  for (const char* text : {R"({"a":1})", R"({"type":3})"}) {
    EXPECT_TRUE(std::holds_alternative<UnknownData>(api().decode<ToolOperationEvent>(text))) << text;
  }
  for (const char* text : {
           R"({"type":"error","error":"e","stacktrace":null})",
           R"({"type":"finished","channelId":null,"toolId":null,"version":null,"buildNumber":null})",
           R"({"type":"state","channelId":"c","toolId":null,"version":null,"buildNumber":null,"state":{"type":"Installing"}})",
           R"({"type":"state","channelId":"c","toolId":null,"version":null,"buildNumber":null,"state":"Installing","progress":1})",
       }) {
    EXPECT_THROW(api().decode<ToolOperationEvent>(text), std::exception) << text;
  }
}

TEST(ToolOperationEvents, WrittenWithTheTagLastAndUnknownStatesRefused) {
  const ToolOperationEvent update = ToolOperationStateUpdate{"c", "IU", "2024.1", "241", Installing{}, 0.5};
  EXPECT_EQ(api().encode(update),
            R"({"channelId":"c","toolId":"IU","version":"2024.1","buildNumber":"241","state":{"type":"Installing"},"progress":0.5,"type":"state"})");
  EXPECT_EQ(api().decode<ToolOperationEvent>(api().encode(update)), update);
  const ToolOperationEvent unknownState =
      ToolOperationStateUpdate{"c", std::nullopt, std::nullopt, std::nullopt, UnknownData{shared::JsonTree::object()}, std::nullopt};
  EXPECT_THROW(api().encode(unknownState), quill::util::IllegalStateException);
  EXPECT_THROW(api().encode(ToolOperationEvent(UnknownData{shared::JsonTree::object()})), quill::util::IllegalStateException);
}

TEST(ToolOperationEvents, ProgressComparesByBitPattern) {
  const auto state = [](std::optional<double> progress) {
    return ToolState{"c", std::nullopt, std::nullopt, std::nullopt, Downloading{}, progress};
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(state(nan), state(-nan));
  EXPECT_NE(state(0.0), state(-0.0));
  EXPECT_NE(state(0.0), state(std::nullopt));
  EXPECT_EQ(state(0.25), state(0.25));
  EXPECT_EQ(api().decode<std::vector<ToolState>>("[]").size(), 0u);
  EXPECT_THROW(api().decode<std::vector<ToolState>>(
                   R"({"channelId":"c","toolId":null,"version":null,"buildNumber":null,"state":{"type":"Installing"},"progress":1})"),
               shared::JsonDecodingException);
}

TEST(ToolStatusMessages, ClosedFamilyTagFirst) {
  EXPECT_EQ(api().decode<ToolStatus>(R"({"openProjects":[],"link":null,"type":"running"})"),
            ToolStatus(tool_status::Running{std::nullopt, {}}));
  EXPECT_EQ(api().decode<ToolStatus>(R"({"type":"notRunning","link":"x"})"), ToolStatus(tool_status::NotRunning{}));
  EXPECT_EQ(api().encode(ToolStatus(tool_status::Running{std::nullopt, {"/p"}})), R"({"type":"running","link":null,"openProjects":["/p"]})");
  EXPECT_EQ(ValueText(ToolStatus(tool_status::NotRunning{})), "NotRunning");
  for (const char* text : {R"({"type":"running","openProjects":[]})", R"({"type":"stopped"})", R"({"link":null,"openProjects":[]})"}) {
    EXPECT_THROW(api().decode<ToolStatus>(text), shared::JsonDecodingException) << text;
  }
}

TEST(ProjectMessages, LarkspurProjectsReadOthersKept) {
  const char* larkspur =
      R"({"type":"larkspur","name":"n","icon":{"lightImageId":null,"darkImageId":null},"location":"l","path":"/p","productCodes":["IU"],"lastModified":1700000000000,"x":1})";
  const auto projects = api().decode<std::vector<Project>>(std::string("[") + larkspur + R"(,{"type":"Larkspur"},{"name":"q"}])");
  ASSERT_EQ(projects.size(), 3u);
  const auto& read = std::get<project::LarkspurProject>(projects[0]);
  EXPECT_EQ(read.lastModified, 1700000000000LL);
  EXPECT_EQ(std::get<UnknownData>(projects[1]).data.dump(), R"({"type":"Larkspur"})");
  EXPECT_TRUE(std::holds_alternative<UnknownData>(projects[2]));
  EXPECT_EQ(api().encode(Project(read)),
            R"({"name":"n","icon":{"lightImageId":null,"darkImageId":null},"location":"l","path":"/p","productCodes":["IU"],"lastModified":1700000000000,"type":"larkspur"})");
  EXPECT_THROW(api().encode(projects[1]), quill::util::IllegalStateException);
  EXPECT_THROW(api().decode<std::vector<Project>>(R"([{"type":"larkspur","name":"n","location":"l","path":"/p","productCodes":[],"lastModified":1}])"),
               shared::JsonDecodingException);
  EXPECT_THROW(api().decode<std::vector<Project>>(
                   R"([{"type":"larkspur","name":"n","icon":{},"location":"l","path":"/p","productCodes":[],"lastModified":1}])"),
               shared::JsonDecodingException);
  EXPECT_EQ(api().decode<std::vector<Project>>("[]").size(), 0u);
}

TEST(LogArchiveChunks, ClosedFamilyTagFirst) {
  EXPECT_EQ(api().decode<LogArchiveChunk>(R"({"type":"begin","totalSize":5000000000,"parts":0})"),
            LogArchiveChunk(log_archive::Begin{5000000000LL, 0}));
  EXPECT_EQ(api().decode<LogArchiveChunk>(R"({"type":"end","more":1})"), LogArchiveChunk(log_archive::End{}));
  EXPECT_EQ(api().encode(LogArchiveChunk(log_archive::End{})), R"({"type":"end"})");
  EXPECT_EQ(api().encode(LogArchiveChunk(log_archive::Begin{1, 2})), R"({"type":"begin","totalSize":1,"parts":2})");
  EXPECT_EQ(api().encode(LogArchiveChunk(log_archive::Part{""})), R"({"type":"part","base64Content":""})");
  EXPECT_EQ(api().encode(LogArchiveChunk(log_archive::Error{"no logs"})), R"({"type":"error","reason":"no logs"})");
  for (const char* text : {R"({"type":"begin","totalSize":1})", R"({"type":"End"})", R"({"totalSize":1,"parts":1})",
                           R"({"type":"begin","totalSize":9223372036854775808,"parts":1})"}) {
    EXPECT_THROW(api().decode<LogArchiveChunk>(text), shared::JsonDecodingException) << text;
  }
  EXPECT_EQ(ValueText(LogArchiveChunk(log_archive::End{})), "End");
}

}  // namespace
