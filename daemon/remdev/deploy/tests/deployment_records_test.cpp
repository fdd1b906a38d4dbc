// Deployment requests and resolved deployments: their stored JSON (defaults left out, missing keys
// read as defaults, the required keys named when missing), the light-frontend texts both ways, and
// their text forms.

#include "daemon/remdev/deploy/archive_upload_state.h"
#include "daemon/remdev/deploy/command_result.h"
#include "daemon/remdev/deploy/deployment_request.h"

#include <gtest/gtest.h>

#include <limits>

namespace app::daemon::endpoints::remDev::server::deploy {
namespace {

namespace json = app::daemon::endpoints::runtime::shared;
namespace decision = ws::light_launch_decision;

// The codec is a function-local static, so the reference returned stays valid and its address can
// be put in a list. With defaults left out, a null that is the default is not written either.
const json::Json& omitting() {
  static const json::Json codec(json::JsonConfiguration{.encodeDefaults = false, .explicitNulls = true, .ignoreUnknownKeys = true});
  return codec;
}
// Same reading rules as above, but every key is written, including nulls.
const json::Json& writingDefaults() {
  static const json::Json codec(json::JsonConfiguration{.encodeDefaults = true, .explicitNulls = true, .ignoreUnknownKeys = true});
  return codec;
}

// An empty string means that nothing was thrown. A search for a key name in it finds nothing, so a
// missing exception fails the test as well.
std::string failureOf(const std::function<void()>& block) {
  try {
    block();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(DeploymentRequestTest, AnObjectWithOnlyTheToolReadsDefaultsAndWritesBackAlone) {
  const auto request = omitting().decode<RemDevDeploymentRequest>(R"({"toolId":"IU"})");
  // Spelled out in the order of the fields, so a changed default or a moved field shows up here.
  EXPECT_EQ(request, (RemDevDeploymentRequest{"IU", std::nullopt, std::nullopt, "ForceSkip", false, std::nullopt, std::nullopt}));
  EXPECT_EQ(omitting().encode(request), R"({"toolId":"IU"})");

  RemDevDeploymentRequest build{"IU"};
  build.buildNumber = "243.1";
  // A field that differs from its default is written after the required key, in the order of
  // declaration.
  EXPECT_EQ(omitting().encode(build), R"({"toolId":"IU","buildNumber":"243.1"})");
  EXPECT_EQ(writingDefaults().encode(build),
            R"({"toolId":"IU","buildNumber":"243.1","frontendEelRoot":null,"larkLightMode":"ForceSkip",)"
            R"("forceRequestedBuild":false,"backendArchivePath":null,"installedChannelId":null})");
}

TEST(DeploymentRequestTest, EveryFieldSurvivesTheStoredForm) {
  // No field has its default value, so one that is forgotten in writing or reading makes the
  // comparison fail under the codec that omits defaults.
  const RemDevDeploymentRequest request{"GO", "1.2", "/eel", "Undecided", true, "/tmp/a.tar.gz", "ch-1"};
  const ResolvedDeployment resolved{request, "/src", std::numeric_limits<int64_t>::min(), "/usr/bin/ssh"};
  // Both forms must read back alike, since stored data may or may not contain the default keys.
  for (const auto* codec : {&omitting(), &writingDefaults()}) {
    EXPECT_EQ(codec->decode<ResolvedDeployment>(codec->encode(resolved)), resolved);
  }
  // The largest 64-bit value, 9223372036854775807, does not fit a double exactly and would come
  // back changed if the number passed through one.
  const ResolvedDeployment biggest{request, std::nullopt, std::numeric_limits<int64_t>::max(), std::nullopt};
  EXPECT_EQ(omitting().decode<ResolvedDeployment>(omitting().encode(biggest)), biggest);
}

TEST(DeploymentRequestTest, MissingRequiredKeysFailNamingThem) {
  // Checks only that the message contains the key, not its wording.
  EXPECT_NE(failureOf([] { omitting().decode<RemDevDeploymentRequest>(R"({"buildNumber":"1"})"); }).find("toolId"),
            std::string::npos);
  EXPECT_NE(failureOf([] { omitting().decode<ResolvedDeployment>(R"({"projectPath":"/p"})"); }).find("request"),
            std::string::npos);
  // The nested request is required, yet it may itself be as short as a tool id.
  const auto onlyRequest = omitting().decode<ResolvedDeployment>(R"({"request":{"toolId":"IU"}})");
  EXPECT_EQ(onlyRequest, ResolvedDeployment{RemDevDeploymentRequest{"IU"}});
}

TEST(DeploymentRequestTest, LightModeTextsAndDecisions) {
  struct Case {
    std::optional<LarkLightLaunchDecision> decision;
    std::string stored;
  };
  // No decision is stored like an explicit ForceSkip, so the two cannot be told apart after
  // reading.
  const std::vector<Case> cases = {{decision::ForceLaunch{}, "ForceLaunch"},
                                   {decision::Undecided{}, "Undecided"},
                                   {decision::ForceSkip{}, "ForceSkip"},
                                   {std::nullopt, "ForceSkip"}};
  for (const auto& c : cases) EXPECT_EQ(RemDevDeploymentRequestFuncs::larkLightMode(c.decision), c.stored);

  // Only the exact spellings "ForceLaunch" and "Undecided" have an effect. Other case, empty text
  // or an unknown word reads as ForceSkip instead of failing.
  const std::vector<std::pair<std::string, LarkLightLaunchDecision>> readings = {
      {"ForceLaunch", decision::ForceLaunch{}}, {"Undecided", decision::Undecided{}}, {"ForceSkip", decision::ForceSkip{}},
      {"forcelaunch", decision::ForceSkip{}},   {"UNDECIDED", decision::ForceSkip{}}, {"", decision::ForceSkip{}},
      {"Later", decision::ForceSkip{}}};
  for (const auto& [text, expected] : readings) {
    RemDevDeploymentRequest request{"IU"};
    request.larkLightMode = text;
    EXPECT_EQ(request.larkLightLaunchDecision(), expected) << text;
    // Reading the decision does not rewrite the field: "Later" counts as ForceSkip but stays
    // "Later", so it would be stored again unchanged.
    EXPECT_EQ(request.larkLightMode, text);
  }
}

TEST(DeploymentRequestTest, TextFormsNameEveryFieldInOrder) {
  RemDevDeploymentRequest request{"IU"};
  request.buildNumber = "1";
  // Missing values appear as null and strings without quotes; log and error texts built from
  // records take this form.
  EXPECT_EQ(quill::records::RecordText(request),
            "RemDevDeploymentRequest(toolId=IU, buildNumber=1, frontendEelRoot=null, larkLightMode=ForceSkip, "
            "forceRequestedBuild=false, backendArchivePath=null, installedChannelId=null)");
  // The request is nested in full, which is why the expected text is put together from its own
  // text form.
  EXPECT_EQ(quill::records::RecordText(ResolvedDeployment{request, "/p", 5, std::nullopt}),
            "ResolvedDeployment(request=" + quill::records::RecordText(request) +
                ", projectPath=/p, connectionTimeoutMillis=5, customSshExecutable=null)");
}

TEST(ArchiveUploadStateTest, OnlyThePathIsRequiredAndFlagsAreWrittenWhenSet) {
  EXPECT_EQ(omitting().decode<BackendArchiveUploadState>(R"({"path":"/h/.rd-archive-x/b.zip"})"),
            (BackendArchiveUploadState{"/h/.rd-archive-x/b.zip", false, false, std::nullopt}));
  // `complete` alone says nothing without a place, so reading fails and names the absent path.
  EXPECT_NE(failureOf([] { omitting().decode<BackendArchiveUploadState>(R"({"complete":true})"); }).find("path"), std::string::npos);
  // Both flags are false and the time is missing, so the path is all that remains.
  EXPECT_EQ(omitting().encode(BackendArchiveUploadState{"/p"}), R"({"path":"/p"})");
  // All fields are set. The time in milliseconds is beyond the range of 32 bits and must be kept
  // whole.
  const BackendArchiveUploadState dropped{"/p", true, true, 1700000000000};
  EXPECT_EQ(omitting().encode(dropped), R"({"path":"/p","complete":true,"cleanupPending":true,"cleanupPendingSinceMs":1700000000000})");
  EXPECT_EQ(omitting().decode<BackendArchiveUploadState>(omitting().encode(dropped)), dropped);
}

TEST(CommandResultTest, TextFormsAndEquality) {
  // A result without fields prints as its bare name, with no parentheses; one with a field lists
  // it by name.
  EXPECT_EQ(quill::records::ValueText(CommandResult(command_result::Accepted{})), "Accepted");
  EXPECT_EQ(quill::records::ValueText(CommandResult(command_result::NotFound{})), "NotFound");
  EXPECT_EQ(quill::records::ValueText(CommandResult(command_result::Rejected{"The deployment has finished"})),
            "Rejected(reason=The deployment has finished)");
  // Two rejections are equal only if their reasons are, not merely because both are rejections.
  EXPECT_EQ(CommandResult(command_result::Rejected{"a"}), CommandResult(command_result::Rejected{"a"}));
  EXPECT_NE(CommandResult(command_result::Rejected{"a"}), CommandResult(command_result::Rejected{"b"}));
}

}  // namespace
}  // namespace app::daemon::endpoints::remDev::server::deploy
