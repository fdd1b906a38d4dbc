/*
 * Checks the JSON text, reading rules, equality and printed form of the message families exchanged
 * around launching a remote backend. Pairs of a value and its exact text go to a round-trip
 * helper, while two local templates cover texts that must survive as UnknownData and texts that
 * must throw. Families differ on two points that the cases pin down: where the "type" member is
 * written, and whether an unlisted "type" is kept or refused. Nested families keep their own rules
 * inside an outer message, so one text can mix both behaviours. A sample prompt and a sample
 * answer are shared by several tests, and otherwise each test builds its own data.
 */
#include "daemon/remdev/records/session_messages.h"

#include "daemon/endpoints/runtime/json/serializers.h"

#include "daemon/remdev/records/tests/records_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

namespace shared = app::daemon::endpoints::runtime::shared;
using namespace remdev_records_test;  // NOLINT: the shared test helpers
namespace sws = app::daemon::endpoints::ssh::ws;
using namespace app::daemon::endpoints::remDev::ws;  // NOLINT: the messages under test
using shared::Json;
using shared::JsonFuncs;
using shared::JsonTree;
using shared::UnknownData;





// For families with a catch-all: every text must be read as UnknownData that holds the whole
// parsed object, yet encoding the family value must fail with a fixed message. A message of an
// unlisted kind can therefore be received and inspected, but not sent on through its family.
template <class Family>
void expectKeptAsUnknown(const std::vector<std::string>& texts) {
  for (const auto& text : texts) {
    const auto value = read<Family>(text);
    // A fatal check, because std::get on the next line would throw if another alternative were
    // held. It returns from this helper only, so later texts in the list are skipped while the
    // calling test goes on.
    ASSERT_TRUE(std::holds_alternative<UnknownData>(value)) << text;
    EXPECT_EQ(std::get<UnknownData>(value).data, JsonTree::parse(text));
    EXPECT_EQ(failureOf([&] { api().encode(value); }), "Cannot serialize Unknown");
  }
}

// For texts that must be refused outright rather than kept. The check is non-fatal, so all texts
// are tried, and the streamed text tells which one was wrongly accepted.
template <class Family>
void expectDecodingFails(const std::vector<std::string>& texts) {
  for (const auto& text : texts) EXPECT_THROW(read<Family>(text), shared::JsonDecodingException) << text;
}

// This value and the text below describe the same prompt and must change together. The text is
// spliced into the expected output of the launch answers, the daemon messages and the control
// events, so a changed member shows up in all three.
const sws::PromptEvent kPrompt =
    sws::prompt_event::PromptRequestEvent{sws::prompt_request::PasswordPrompt{"p1", "Password:", "example.org"}};
const std::string kPromptText =
    R"({"type":"prompt_request","request":{"type":"password","promptId":"p1","originalPrompt":"Password:","host":"example.org"}})";
// The answer's value "hunter2" doubles as a marker: the text-form test searches printed messages
// for it, so it must stay a string that no type or member name contains.
const sws::PromptResponse kAnswer{"p1", sws::prompt_answer::AuthAnswer{"submit", "hunter2"}};
const std::string kAnswerText = R"({"promptId":"p1","answer":{"type":"auth","action":"submit","value":"hunter2"}})";

// ---- launch targets and light-launch decisions ----

TEST(LaunchTargets, MembersThenTheTagAndUnknownKindsKept) {
  // Here the tag comes after the members, and an absent projectPath is written as null instead of
  // being left out. The timeouts of plus and minus 5000000000 lie outside the 32-bit range, whose
  // upper end is 2147483647, so narrowing the field would break the round trip.
  expectWritesAndReadsBack<RemDevLaunchTarget>({
      {launch_target::SshTarget{"h", std::nullopt}, R"({"connectionHandle":"h","projectPath":null,"type":"ssh"})"},
      {launch_target::SshTarget{"h", "/p"}, R"({"connectionHandle":"h","projectPath":"/p","type":"ssh"})"},
      {launch_target::WorkspaceTarget{"w", 5000000000}, R"({"workspaceId":"w","connectionTimeoutMillis":5000000000,"type":"workspace"})"},
      {launch_target::WorkspaceTarget{"w", -5000000000}, R"({"workspaceId":"w","connectionTimeoutMillis":-5000000000,"type":"workspace"})"},
  });
  // Member order is free on input: the tag leads here although it is written last.
  EXPECT_EQ(read<RemDevLaunchTarget>(R"({"type":"ssh","connectionHandle":"h","projectPath":"/p"})"),
            RemDevLaunchTarget(launch_target::SshTarget{"h", "/p"}));
  // An extra member such as x is ignored when the kind is known, even when it stands before the
  // tag.
  EXPECT_EQ(read<RemDevLaunchTarget>(R"({"workspaceId":"w","connectionTimeoutMillis":null,"x":1,"type":"workspace"})"),
            RemDevLaunchTarget(launch_target::WorkspaceTarget{"w", std::nullopt}));
  // Tags match exactly, so a change of case or a stray space makes the kind unknown. A missing,
  // null or numeric tag also falls back to UnknownData instead of failing.
  expectKeptAsUnknown<RemDevLaunchTarget>({R"({"type":"SSH","connectionHandle":"h","projectPath":null})", R"({"type":" ssh"})",
                                           R"({"type":"workspace "})", R"({"connectionHandle":"h"})", R"({"type":null})",
                                           R"({"type":5})"});
  // Once the tag is known, its members are checked strictly and there is no fallback. A nullable
  // member must still be present: ssh without projectPath fails, while projectPath null is fine. A
  // tag that is itself an object fails too, unlike the null and numeric tags above.
  expectDecodingFails<RemDevLaunchTarget>({R"({"type":"ssh","connectionHandle":"h"})", R"({"type":"ssh","connectionHandle":null,"projectPath":null})",
                                           R"({"type":"workspace","workspaceId":"w"})", R"({"type":{},"connectionHandle":"h"})"});
  // The fallback covers objects only. Null or a bare string is refused, and the message repeats
  // the offending JSON, quotes included.
  EXPECT_EQ(failureOf([] { read<RemDevLaunchTarget>("null"); }), "null can be deserialized only from a JSON object");
  EXPECT_EQ(failureOf([] { read<RemDevLaunchTarget>(R"("ssh")"); }), R"("ssh" can be deserialized only from a JSON object)");
  // The catch-all's own codec reproduces the received object.
  const auto kept = std::get<UnknownData>(read<RemDevLaunchTarget>(R"({"type":"container","id":"c"})"));
  // Encoding works here because kept has the static type UnknownData. The same data wrapped in
  // RemDevLaunchTarget is refused, as expectKeptAsUnknown checks.
  EXPECT_EQ(api().encode(kept), R"({"type":"container","id":"c"})");
  // Kept objects compare as JSON trees, so the order in which their members arrived does not
  // affect equality.
  EXPECT_EQ(kept, std::get<UnknownData>(read<RemDevLaunchTarget>(R"({"id":"c","type":"container"})")));
  EXPECT_EQ(quill::records::ValueText(RemDevLaunchTarget(launch_target::SshTarget{"h", {}})), "SshTarget(connectionHandle=h, projectPath=null)");
  EXPECT_EQ(quill::records::ValueText(RemDevLaunchTarget(launch_target::WorkspaceTarget{"w", 10})),
            "WorkspaceTarget(workspaceId=w, connectionTimeoutMillis=10)");
}

// The three decisions have no members, so the tag is the whole message. With no catch-all in this
// family, a wrong case, a missing tag or a null tag throws where a launch target would become
// UnknownData.
TEST(LightLaunchDecisions, OneTypeMemberAndNoCatchAll) {
  expectWritesAndReadsBack<LarkLightLaunchDecision>({
      {light_launch_decision::ForceLaunch{}, R"({"type":"ForceLaunch"})"},
      {light_launch_decision::ForceSkip{}, R"({"type":"ForceSkip"})"},
      {light_launch_decision::Undecided{}, R"({"type":"Undecided"})"},
  });
  EXPECT_EQ(read<LarkLightLaunchDecision>(R"({"x":1,"type":"ForceSkip"})"), LarkLightLaunchDecision(light_launch_decision::ForceSkip{}));
  expectDecodingFails<LarkLightLaunchDecision>({R"({"type":"forceSkip"})", "{}", R"({"type":null})", R"("ForceSkip")"});
  EXPECT_EQ(quill::records::ValueText(LarkLightLaunchDecision(light_launch_decision::Undecided{})), "Undecided");
}

// ---- prepare-and-launch requests ----

TEST(PrepareAndLaunchRequests, WriteTheTagFirstAndReadItAnywhere) {
  using namespace prepare_and_launch_request;  // NOLINT
  // The outer tag leads while the nested target's tag trails, since each family keeps its own
  // layout. The nested order must stay like this for the exact text comparison to hold.
  const std::string start =
      R"({"type":"start","toolId":"IU","buildNumber":"243.1","frontendEelRoot":"/eel","larkLightMode":{"type":"ForceLaunch"},)"
      R"("target":{"connectionHandle":"h","projectPath":"/p","type":"ssh"},"forceRequestedBuild":true})";
  // The second start request leaves its optional members empty and expects each as an explicit
  // null. The decision is free text at this level: an empty string passes through unchanged.
  expectWritesAndReadsBack<RemDevPrepareAndLaunchIdeRequest>({
      {RemDevPrepareAndLaunchIdeStartRequest{"IU", "243.1", "/eel", light_launch_decision::ForceLaunch{},
                                             launch_target::SshTarget{"h", "/p"}, true},
       start},
      {RemDevPrepareAndLaunchIdeStartRequest{"IU", "1", {}, {}, launch_target::WorkspaceTarget{"w", {}}, {}},
       R"({"type":"start","toolId":"IU","buildNumber":"1","frontendEelRoot":null,"larkLightMode":null,"target":{"workspaceId":"w","connectionTimeoutMillis":null,"type":"workspace"},"forceRequestedBuild":null})"},
      {RemDevPrepareAndLaunchAuthResponse{kAnswer}, R"({"type":"authResponse","response":)" + kAnswerText + "}"},
      {RemDevPrepareAndLaunchIdeDecision{"update"}, R"({"type":"decision","decision":"update"})"},
      {RemDevPrepareAndLaunchIdeDecision{""}, R"({"type":"decision","decision":""})"},
      {RemDevPrepareAndLaunchStopBackendRequest{"c"}, R"({"type":"stopBackend","channelId":"c"})"},
  });
  // The reference value is read from the canonical text. The two reads after it move the outer tag
  // to the middle and then to the end, and both must give an equal value.
  const auto expected = read<RemDevPrepareAndLaunchIdeRequest>(start);
  EXPECT_EQ(read<RemDevPrepareAndLaunchIdeRequest>(
                R"({"toolId":"IU","buildNumber":"243.1","type":"start","frontendEelRoot":"/eel","larkLightMode":{"type":"ForceLaunch"},)"
                R"("target":{"type":"ssh","connectionHandle":"h","projectPath":"/p"},"forceRequestedBuild":true})"),
            expected);
  // With the tag last, every member comes before the reader can know which kind of request it is,
  // so the choice of kind cannot depend on order.
  EXPECT_EQ(read<RemDevPrepareAndLaunchIdeRequest>(
                R"({"toolId":"IU","buildNumber":"243.1","frontendEelRoot":"/eel","larkLightMode":{"type":"ForceLaunch"},)"
                R"("target":{"connectionHandle":"h","projectPath":"/p","type":"ssh"},"forceRequestedBuild":true,"type":"start"})"),
            expected);
}

// Varies one part of a start request at a time to separate three cases: a member that may be null,
// a member that may not be left out, and a nested family that applies its own fallback.
TEST(PrepareAndLaunchRequests, RequiredMembersAndNestedFamilies) {
  using namespace prepare_and_launch_request;  // NOLINT
  // The force argument carries its own leading comma and key, unlike the other two, which are bare
  // values. Passing an empty string therefore drops forceRequestedBuild altogether, while
  // ,"forceRequestedBuild":null keeps it present and null.
  const auto startWith = [](const std::string& larkLightMode, const std::string& target, const std::string& force) {
    return R"({"type":"start","toolId":"IU","buildNumber":"1","frontendEelRoot":null,"larkLightMode":)" + larkLightMode +
           R"(,"target":)" + target + force + "}";
  };
  const std::string ssh = R"({"type":"ssh","connectionHandle":"h","projectPath":null})";
  const auto startOf = [](const std::string& text) {
    return std::get<RemDevPrepareAndLaunchIdeStartRequest>(read<RemDevPrepareAndLaunchIdeRequest>(text));
  };
  EXPECT_EQ(startOf(startWith("null", ssh, R"(,"forceRequestedBuild":null)")).forceRequestedBuild, std::nullopt);
  EXPECT_EQ(startOf(startWith("null", ssh, R"(,"forceRequestedBuild":null)")).larkLightMode, std::nullopt);
  EXPECT_EQ(startOf(startWith(R"({"type":"ForceLaunch"})", ssh, R"(,"forceRequestedBuild":false)")).larkLightMode,
            LarkLightLaunchDecision(light_launch_decision::ForceLaunch{}));
  // An unlisted target kind does not spoil the request around it: the start request is read and
  // only its target is UnknownData.
  EXPECT_TRUE(std::holds_alternative<UnknownData>(
      startOf(startWith("null", R"({"type":"container"})", R"(,"forceRequestedBuild":null)")).target));
  // The outer family has no catch-all, so "Start", "stop", a missing tag and a null tag all throw.
  // Faults inside nested values surface as well: a light mode given as a bare string, an ssh
  // target without projectPath, or a response whose answer has an unlisted type fails the whole
  // request.
  expectDecodingFails<RemDevPrepareAndLaunchIdeRequest>({
      startWith("null", ssh, ""),
      startWith(R"("ForceLaunch")", ssh, R"(,"forceRequestedBuild":null)"),
      startWith(R"({"type":"forceLaunch"})", ssh, R"(,"forceRequestedBuild":null)"),
      startWith("null", R"({"type":"ssh","connectionHandle":"h"})", R"(,"forceRequestedBuild":null)"),
      R"({"type":"Start","toolId":"IU"})",
      R"({"type":"stop","channelId":"c"})",
      R"({"decision":"update"})",
      R"({"type":null,"decision":"update"})",
      R"({"type":"decision","decision":null})",
      R"({"type":"stopBackend"})",
      R"({"type":"authResponse","response":{"answer":{"type":"auth","action":"submit","value":null}}})",
      R"({"type":"authResponse","response":{"promptId":"p","answer":{"type":"password"}}})",
  });
  // Unlike larkLightMode, target does not accept null. The null reaches the target's own reader,
  // which is why the message is the one a top-level null gives.
  EXPECT_EQ(failureOf([&] { read<RemDevPrepareAndLaunchIdeRequest>(startWith("null", "null", R"(,"forceRequestedBuild":null)")); }),
            "null can be deserialized only from a JSON object");
  EXPECT_EQ(read<RemDevPrepareAndLaunchIdeRequest>(R"({"type":"stopBackend","channelId":"c","x":1})"),
            RemDevPrepareAndLaunchIdeRequest(RemDevPrepareAndLaunchStopBackendRequest{"c"}));
}

// The printed form of a message must not reveal what was typed at a prompt. This is checked for
// each of the three wrappers that carry a prompt answer, because each is a separate type with its
// own text.
TEST(PrepareAndLaunchRequests, TextFormsMaskPromptAnswers) {
  using namespace prepare_and_launch_request;  // NOLINT
  using quill::records::ValueText;
  EXPECT_EQ(ValueText(RemDevPrepareAndLaunchIdeRequest(RemDevPrepareAndLaunchIdeDecision{"install"})),
            "RemDevPrepareAndLaunchIdeDecision(decision=install)");
  EXPECT_EQ(ValueText(RemDevPrepareAndLaunchIdeRequest(RemDevPrepareAndLaunchIdeStartRequest{
                "IU", "1", {}, light_launch_decision::ForceSkip{}, launch_target::SshTarget{"h", {}}, false})),
            "RemDevPrepareAndLaunchIdeStartRequest(toolId=IU, buildNumber=1, frontendEelRoot=null, larkLightMode=ForceSkip, "
            "target=SshTarget(connectionHandle=h, projectPath=null), forceRequestedBuild=false)");
  const std::string answer = ValueText(RemDevPrepareAndLaunchIdeRequest(RemDevPrepareAndLaunchAuthResponse{kAnswer}));
  // rfind with start position 0 can match only at the beginning, so this is a prefix test. Only
  // the part before the answer is pinned, leaving the wording of the masked form open.
  EXPECT_EQ(answer.rfind("RemDevPrepareAndLaunchAuthResponse(response=PromptResponse(promptId=p1, answer=", 0), 0u) << answer;
  EXPECT_EQ(answer.find("hunter2"), std::string::npos) << answer;
  EXPECT_EQ(ValueText(client_to_daemon::AuthResponse{kAnswer}).find("hunter2"), std::string::npos);
  EXPECT_EQ(ValueText(deployment_control_command::ControlAuthResponse{kAnswer}).find("hunter2"), std::string::npos);
}

// ---- prepare-and-launch answers ----

TEST(PrepareAndLaunchResponses, WriteTheTagFirstWithNestedFamiliesInTheirOwnForm) {
  using namespace prepare_and_launch_response;  // NOLINT
  // Shows both layouts side by side: the outer tag comes first, while a nested http-error or ssh
  // record still ends with its tag. Progress of zero is written as 0.0 and stays distinct from
  // null, which stands for no progress value.
  expectWritesAndReadsBack<RemDevPrepareAndLaunchIdeResponse>({
      {RemDevPrepareAndLaunchIdeFinished{"243.1", "c"}, R"({"type":"finished","buildNumber":"243.1","channelId":"c"})"},
      {RemDevPrepareAndLaunchIdeStateUpdate{{}, {}, {}, {}, daemon_channel_state::Installing{}, {}},
       R"({"type":"state","channelId":null,"toolId":null,"version":null,"buildNumber":null,"state":{"type":"Installing"},"progress":null})"},
      {RemDevPrepareAndLaunchIdeStateUpdate{"c", "IU", "v", "b", daemon_channel_state::Downloading{}, ProgressFraction{0.0}},
       R"({"type":"state","channelId":"c","toolId":"IU","version":"v","buildNumber":"b","state":{"type":"Downloading"},"progress":0.0})"},
      {FrontendDownloadProgress{"243.1", frontend_download_step::DownloadingArchiveStep{}, ProgressFraction{0.5}},
       R"({"type":"frontend-download-progress","buildNumber":"243.1","step":{"type":"downloading-archive"},"progress":0.5})"},
      {FrontendDownloadProgress{"243.1", frontend_download_step::ExtractingArchiveStep{}, std::nullopt},
       R"({"type":"frontend-download-progress","buildNumber":"243.1","step":{"type":"extracting-archive"},"progress":null})"},
      {FrontendDownloadError{"243.1", frontend_download_error::UnexpectedHttpStatusError{"u", 503}},
       R"({"type":"frontend-download-error","buildNumber":"243.1","error":{"url":"u","statusCode":503,"type":"http-error"}})"},
      {RemDevPrepareAndLaunchIdeError{launch_error::NoRouteToHost{}}, R"({"type":"error","error":{"type":"noRouteToHost"}})"},
      {RemDevPrepareAndLaunchIdeAsk{"", "", ""}, R"({"type":"ask","scenario":"","ideName":"","buildNumber":""})"},
      {RemDevPrepareAndLaunchIdeDeploymentKeyAssigned{"h", "IU"}, R"({"type":"deployment-key","connectionHandle":"h","toolId":"IU"})"},
      {RemDevPrepareAndLaunchEnvironmentInfo{environment_info::SshEnvironmentInfo{"me", "host", 22}},
       R"({"type":"environmentInfo","info":{"userName":"me","hostName":"host","port":22,"type":"ssh"}})"},
      {RemDevPrepareAndLaunchAuthRequest{kPrompt}, R"({"type":"authRequest","event":)" + kPromptText + "}"},
  });
}

// An unlisted kind of answer throws, but an unlisted kind of launch error inside a known answer is
// kept. The outer family's strictness does not spread to the families nested in it.
TEST(PrepareAndLaunchResponses, ReadingHasNoFallbackButNestedFamiliesKeepTheirs) {
  using namespace prepare_and_launch_response;  // NOLINT
  EXPECT_EQ(read<RemDevPrepareAndLaunchIdeResponse>(R"({"buildNumber":"1","channelId":"c","type":"finished"})"),
            RemDevPrepareAndLaunchIdeResponse(RemDevPrepareAndLaunchIdeFinished{"1", "c"}));
  // This ask has no askId member, so one in the input is ignored like any other extra. The ask of
  // the control events is a different type that does carry it.
  EXPECT_EQ(read<RemDevPrepareAndLaunchIdeResponse>(R"({"type":"ask","askId":"a","scenario":"s","ideName":"i","buildNumber":"b"})"),
            RemDevPrepareAndLaunchIdeResponse(RemDevPrepareAndLaunchIdeAsk{"s", "i", "b"}));
  const auto error = read<RemDevPrepareAndLaunchIdeResponse>(R"({"type":"error","error":{"type":"launchedElsewhere"}})");
  EXPECT_TRUE(std::holds_alternative<UnknownData>(std::get<RemDevPrepareAndLaunchIdeError>(error).error));
  // The failure of a nested UnknownData carries through the outer message, so an answer that was
  // read successfully may still be impossible to write again.
  EXPECT_EQ(failureOf([&] { api().encode(error); }), "Cannot serialize Unknown");
  // The first text lacks only progress, which may be null but not absent. Tags are compared
  // literally, so frontendDownloadError does not match frontend-download-error. The last text
  // shows that an unlisted prompt event throws, in contrast to the unlisted launch error above.
  expectDecodingFails<RemDevPrepareAndLaunchIdeResponse>({
      R"({"type":"state","channelId":null,"toolId":null,"version":null,"buildNumber":null,"state":{"type":"Installing"}})",
      R"({"type":"frontend-download-progress","buildNumber":null,"step":{"type":"downloading-archive"},"progress":null})",
      R"({"type":"Finished","buildNumber":"1","channelId":"c"})",
      R"({"type":"frontendDownloadError","buildNumber":"1","error":{"type":"unexpected-error"}})",
      R"({"type":"progress","buildNumber":"1"})",
      R"({"buildNumber":"1","channelId":"c"})",
      R"({"type":"authRequest","event":{"type":"prompt_later"}})",
  });
  EXPECT_EQ(failureOf([] {
              read<RemDevPrepareAndLaunchIdeResponse>(
                  R"({"type":"state","channelId":null,"toolId":null,"version":null,"buildNumber":null,"state":null,"progress":null})");
            }),
            "null can be deserialized only from a JSON object");
}

// Progress values do not follow the usual floating-point comparison, and they may hold numbers
// that JSON cannot express. Equality and hashing must cope with such values in memory; encoding is
// the step that refuses them.
TEST(PrepareAndLaunchResponses, ProgressComparesByBitsAndMustBeFinite) {
  using namespace prepare_and_launch_response;  // NOLINT
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const auto state = [](std::optional<ProgressFraction> progress) {
    return RemDevPrepareAndLaunchIdeResponse(
        RemDevPrepareAndLaunchIdeStateUpdate{{}, {}, {}, {}, daemon_channel_state::Installing{}, progress});
  };
  // The == operator on doubles treats 0.0 and -0.0 as equal; here their differing sign bit keeps
  // them apart.
  EXPECT_NE(state(ProgressFraction{0.0}), state(ProgressFraction{-0.0}));
  // An ordinary comparison makes NaN unequal even to itself. Here NaNs are equal whatever their
  // sign, so a state with NaN progress still equals its copy.
  EXPECT_EQ(state(ProgressFraction{nan}), state(ProgressFraction{-nan}));
  // Equal values must have equal hashes, so the hash has to ignore the NaN's sign just as equality
  // does; otherwise hashed lookups would miss equal entries.
  EXPECT_EQ(quill::records::ValueHash(state(ProgressFraction{nan})), quill::records::ValueHash(state(ProgressFraction{-nan})));
  EXPECT_NE(state(ProgressFraction{nan}), state(std::nullopt));
  // JSON has no notation for NaN or the infinities. Both messages that carry a progress are tried,
  // since each writes the field through its own record.
  for (double bad : {nan, std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    EXPECT_THROW(api().encode(state(ProgressFraction{bad})), shared::JsonEncodingException);
    EXPECT_THROW(api().encode(RemDevPrepareAndLaunchIdeResponse(
                     FrontendDownloadProgress{"1", frontend_download_step::DownloadingArchiveStep{}, ProgressFraction{bad}})),
                 shared::JsonEncodingException);
  }
  // A whole number keeps its fraction part, 1.0 and not 1, so the field reads as a floating-point
  // number at every value.
  EXPECT_EQ(api().encode(state(ProgressFraction{1.0})),
            R"({"type":"state","channelId":null,"toolId":null,"version":null,"buildNumber":null,"state":{"type":"Installing"},"progress":1.0})");
  EXPECT_EQ(quill::records::ValueText(RemDevPrepareAndLaunchIdeFinished{"1", "c"}), "RemDevPrepareAndLaunchIdeFinished(buildNumber=1, channelId=c)");
}

// ---- environment information ----

TEST(EnvironmentInformation, SshInfoAndOpenProjects) {
  // The port is an optional integer without a range check at this level: -1 round-trips like 2222.
  // An empty host name is accepted too, but null is not, as the failing cases below show.
  expectWritesAndReadsBack<EnvironmentInfo>({
      {environment_info::SshEnvironmentInfo{"me", "host", 2222}, R"({"userName":"me","hostName":"host","port":2222,"type":"ssh"})"},
      {environment_info::SshEnvironmentInfo{std::nullopt, "", std::nullopt}, R"({"userName":null,"hostName":"","port":null,"type":"ssh"})"},
      {environment_info::SshEnvironmentInfo{"me", "host", -1}, R"({"userName":"me","hostName":"host","port":-1,"type":"ssh"})"},
  });
  // Members that a known kind does not declare are lost on the way through: os is read past and
  // does not reappear. Only an object of an unlisted kind is kept whole.
  EXPECT_EQ(api().encode(read<EnvironmentInfo>(R"({"type":"ssh","userName":null,"hostName":"h","port":null,"os":"Linux"})")),
            R"({"userName":null,"hostName":"h","port":null,"type":"ssh"})");
  expectKeptAsUnknown<EnvironmentInfo>({R"({"type":"SSH","hostName":"h"})", R"({"type":"ssh ","hostName":"h"})", R"({"type":null})",
                                        R"({"hostName":"h"})", R"({"type":5})"});
  // 2147483648 is one past the largest 32-bit signed value, so it must be refused rather than
  // wrapped, and 22.5 must not be truncated to 22. The first two texts each leave out one nullable
  // member, which is still an error.
  expectDecodingFails<EnvironmentInfo>({R"({"type":"ssh","hostName":"h","port":null})", R"({"type":"ssh","userName":null,"hostName":"h"})",
                                        R"({"type":"ssh","userName":null,"hostName":"h","port":2147483648})",
                                        R"({"type":"ssh","userName":null,"hostName":"h","port":22.5})",
                                        R"({"type":"ssh","userName":null,"hostName":null,"port":null})"});
  EXPECT_EQ(quill::records::ValueText(EnvironmentInfo(environment_info::SshEnvironmentInfo{"me", "host", std::nullopt})),
            "SshEnvironmentInfo(userName=me, hostName=host, port=null)");

  const EnvironmentOpenProjects projects{"2b4c5e8a-1111-4222-8333-444455556666", {"/a", "/b"}};
  EXPECT_EQ(api().encode(projects), R"({"environmentId":"2b4c5e8a-1111-4222-8333-444455556666","openProjects":["/a","/b"]})");
  EXPECT_EQ(quill::records::ValueText(projects),
            "EnvironmentOpenProjects(environmentId=2b4c5e8a-1111-4222-8333-444455556666, openProjects=[/a, /b])");
  // The list of projects is ordered: the same paths in another order make a different value.
  EXPECT_NE(projects, (EnvironmentOpenProjects{projects.environmentId, {"/b", "/a"}}));
  // The frame is a JSON array of records, so having nothing to report gives [] and not null. An
  // environment without open projects likewise still appears, with an empty list.
  const shared::OutSerializers<std::vector<EnvironmentOpenProjects>> frames;
  EXPECT_EQ(frames.serialize({}), "[]");
  EXPECT_EQ(frames.serialize({EnvironmentOpenProjects{"e", {}}}), R"([{"environmentId":"e","openProjects":[]}])");
  // An absent list is not taken as empty, and a null entry is not skipped; both reject the record.
  EXPECT_THROW(read<EnvironmentOpenProjects>(R"({"environmentId":"e","openProjects":[null]})"), shared::JsonDecodingException);
  EXPECT_THROW(read<EnvironmentOpenProjects>(R"({"environmentId":"e"})"), shared::JsonDecodingException);
}

// ---- client connection messages ----

TEST(ClientConnection, ClientMessages) {
  // The tag is written last here, so authResponse has the reverse member order of the launch
  // request with the same tag. The two texts are not interchangeable where output is compared
  // exactly.
  expectWritesAndReadsBack<ClientToDaemonMessage>({
      {client_to_daemon::LaunchBackend{}, R"({"type":"launchBackend"})"},
      {client_to_daemon::AuthResponse{kAnswer}, R"({"response":)" + kAnswerText + R"(,"type":"authResponse"})"},
  });
  EXPECT_EQ(read<ClientToDaemonMessage>(R"({"type":"launchBackend","now":true})"), ClientToDaemonMessage(client_to_daemon::LaunchBackend{}));
  expectKeptAsUnknown<ClientToDaemonMessage>({"{}", R"({"type":null})", R"({"type":"LaunchBackend"})", R"({"type":5})"});
  // A recognised tag commits the reader to that kind, so a missing or null response throws instead
  // of falling back to UnknownData.
  expectDecodingFails<ClientToDaemonMessage>({R"({"type":"authResponse"})", R"({"type":"authResponse","response":null})"});
  EXPECT_EQ(failureOf([] { read<ClientToDaemonMessage>(R"(["launchBackend"])"); }),
            R"(["launchBackend"] can be deserialized only from a JSON object)");
  EXPECT_EQ(quill::records::ValueText(ClientToDaemonMessage(client_to_daemon::LaunchBackend{})), "LaunchBackend");
}

TEST(ClientConnection, DaemonMessages) {
  using namespace daemon_to_client;  // NOLINT
  // Deploy stages without any timestamps still list every one as null, because the reader needs
  // each key to be present. Messages without members shrink to the tag alone.
  expectWritesAndReadsBack<DaemonToClientMessage>({
      {DeploymentInfo{"h", "t"}, R"({"connectionHandle":"h","toolId":"t","type":"deploymentInfo"})"},
      {StatusReport{status_event::NoProblem{}}, R"({"event":{"type":"no_problem"},"type":"status"})"},
      {HostEnvironmentInfo{"env", environment_info::SshEnvironmentInfo{{}, "h", {}}},
       R"({"environmentName":"env","environmentInfo":{"userName":null,"hostName":"h","port":null,"type":"ssh"},"type":"hostEnvironmentInfo"})"},
      {JoinLink{"tcp://x"}, R"({"link":"tcp://x","type":"joinLink"})"},
      {BackendDeployStages{},
       R"({"downloadStartedAtMs":null,"downloadFinishedAtMs":null,"verifyingUnpackingStartedAtMs":null,"verifyingUnpackingFinishedAtMs":null,"installingConfiguringStartedAtMs":null,"installingConfiguringFinishedAtMs":null,"launchStartedAtMs":null,"launchFinishedAtMs":null,"type":"backendDeployStages"})"},
      {FocusRequest{}, R"({"type":"focusRequest"})"},
      {Disconnect{}, R"({"type":"disconnect"})"},
      {AuthRequest{kPrompt}, R"({"event":)" + kPromptText + R"(,"type":"authRequest"})"},
  });
  // The tag is not the type's name: StatusReport travels as "status", and focusRequest has no
  // underscore. Near misses are kept as unknown kinds.
  expectKeptAsUnknown<DaemonToClientMessage>({R"({"type":"StatusReport","event":{"type":"no_problem"}})", R"({"type":"focus_request"})"});
  // Seven of the eight timestamps are given, and launchFinishedAtMs is absent. That is enough to
  // reject the message although the value could have been null.
  expectDecodingFails<DaemonToClientMessage>({
      R"({"type":"backendDeployStages","downloadStartedAtMs":1,"downloadFinishedAtMs":null,"verifyingUnpackingStartedAtMs":null,"verifyingUnpackingFinishedAtMs":null,"installingConfiguringStartedAtMs":null,"installingConfiguringFinishedAtMs":null,"launchStartedAtMs":null})",
      R"({"type":"deploymentInfo","connectionHandle":"h"})",
  });
  // The values 1, 2 and 3 sit in different phases, so two swapped fields would change the printed
  // text below.
  const auto stages = read<DaemonToClientMessage>(
      R"({"type":"backendDeployStages","downloadStartedAtMs":1,"downloadFinishedAtMs":2,"verifyingUnpackingStartedAtMs":null,"verifyingUnpackingFinishedAtMs":null,"installingConfiguringStartedAtMs":null,"installingConfiguringFinishedAtMs":null,"launchStartedAtMs":3,"launchFinishedAtMs":null})");
  EXPECT_EQ(quill::records::ValueText(stages),
            "BackendDeployStages(downloadStartedAtMs=1, downloadFinishedAtMs=2, verifyingUnpackingStartedAtMs=null, "
            "verifyingUnpackingFinishedAtMs=null, installingConfiguringStartedAtMs=null, installingConfiguringFinishedAtMs=null, "
            "launchStartedAtMs=3, launchFinishedAtMs=null)");
  EXPECT_EQ(quill::records::ValueText(DaemonToClientMessage(StatusReport{status_event::ConnectionFailed{"Session not found"}})),
            "StatusReport(event=ConnectionFailed(details=Session not found))");
  EXPECT_EQ(quill::records::ValueText(DaemonToClientMessage(Disconnect{})), "Disconnect");
}

// ---- deployment control messages ----

TEST(DeploymentControl, CommandsAndEvents) {
  using namespace deployment_control_command;  // NOLINT
  using namespace deployment_control_event;    // NOLINT
  // Commands and events are separate families although both write the tag last and both have a
  // catch-all. Each kind belongs to one direction, and the cases further down feed kinds of one
  // family to the other.
  expectWritesAndReadsBack<DeploymentControlCommand>({
      {ControlDecision{"a1", "update"}, R"({"askId":"a1","decision":"update","type":"decision"})"},
      {ControlStopBackend{"c"}, R"({"channelId":"c","type":"stopBackend"})"},
      {ControlCancel{}, R"({"type":"cancel"})"},
      {ControlAuthResponse{kAnswer}, R"({"response":)" + kAnswerText + R"(,"type":"authResponse"})"},
  });
  expectWritesAndReadsBack<DeploymentControlEvent>({
      {ControlAsk{"a1", "only_stop", "IDE", "243.1"}, R"({"askId":"a1","scenario":"only_stop","ideName":"IDE","buildNumber":"243.1","type":"ask"})"},
      {ControlAsk{"", "", "", ""}, R"({"askId":"","scenario":"","ideName":"","buildNumber":"","type":"ask"})"},
      {ControlAskWithdrawn{"a1"}, R"({"askId":"a1","type":"askWithdrawn"})"},
      {ControlAuthRequest{kPrompt}, R"({"event":)" + kPromptText + R"(,"type":"authRequest"})"},
  });
  EXPECT_EQ(read<DeploymentControlCommand>(R"({"type":"decision","decision":"install","askId":"a"})"),
            DeploymentControlCommand(ControlDecision{"a", "install"}));
  EXPECT_EQ(read<DeploymentControlCommand>(R"({"type":"cancel","why":1})"), DeploymentControlCommand(ControlCancel{}));
  // The tags ask and authRequest are valid for events but unlisted among commands, so a message
  // sent the wrong way becomes UnknownData and is not mistaken for a command.
  expectKeptAsUnknown<DeploymentControlCommand>({R"({"type":"Cancel"})", R"({"type":"ask","askId":"a"})", R"({"type":"authRequest"})",
                                                 R"({"type":5})", R"({"type":null})", "{}"});
  expectKeptAsUnknown<DeploymentControlEvent>({R"({"type":"decision","askId":"a","decision":"d"})"});
  expectDecodingFails<DeploymentControlCommand>({R"({"type":"decision","decision":"d"})", R"({"type":"decision","askId":null,"decision":"d"})",
                                                 R"({"type":"stopBackend","channelId":3})"});
  // The catch-all needs an object to keep, so an array or a string throws even when the string
  // spells a valid tag.
  for (const char* text : {"[]", R"("cancel")"}) {
    EXPECT_THROW(read<DeploymentControlCommand>(text), quill::util::IllegalStateException) << text;
  }
  EXPECT_EQ(quill::records::ValueText(DeploymentControlCommand(ControlDecision{"a", "d"})), "ControlDecision(askId=a, decision=d)");
  EXPECT_EQ(quill::records::ValueText(DeploymentControlCommand(ControlCancel{})), "ControlCancel");
  // The bundle of the control route: commands in, events out.
  const shared::InOutSerializers<DeploymentControlCommand, DeploymentControlEvent> route;
  EXPECT_EQ(route.deserialize(R"({"type":"cancel"})"), DeploymentControlCommand(ControlCancel{}));
  // A bare ControlAskWithdrawn is passed, and it is still written as a member of the event family,
  // with its type. Without that tag the receiver could not tell which event it got.
  EXPECT_EQ(route.serialize(ControlAskWithdrawn{"a"}), R"({"askId":"a","type":"askWithdrawn"})");
}

}  // namespace
