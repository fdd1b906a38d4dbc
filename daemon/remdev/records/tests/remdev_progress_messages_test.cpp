/*
 * Pins the JSON and text forms of the remote development progress messages: which object reads as
 * which variant, the exact text written, and the failure raised for bad input. Two kinds of family
 * are told apart. The first writes its tag last and keeps an object with an unmatched tag as
 * UnknownData, which can be read but not written through the family. The second, the two event
 * families near the end, writes its tag first and throws on an unmatched tag. The tests are tables
 * run through read, failureOf and expectWritesAndReadsBack, and they share no changing state.
 */
#include "daemon/remdev/records/progress_messages.h"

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
using namespace app::daemon::endpoints::remDev::ws;  // NOLINT: the messages under test
using shared::Json;
using shared::JsonFuncs;
using shared::JsonTree;
using shared::UnknownData;




// ---- the tag-last families with a catch-all ----

struct FamilyCase {
  // Printed with a failed check, because a loop over the table reports the same source line for
  // each family.
  std::string family;
  std::string known;                   // an object of a known tag
  std::vector<std::string> nearMisses; // objects whose tag only looks like one
  // Has three outcomes: the kept tree for the catch-all, nullopt for a known variant, and an
  // exception when the read itself fails. The failure tests rely on that exception passing
  // through.
  std::function<std::optional<JsonTree>(std::string_view)> keptObject;  // the Unknown's data, if it read as one
  // Tries to encode a catch-all that holds an empty object. It returns nothing, since the expected
  // outcome is a throw.
  std::function<void()> writeUnknown;
};

// Hides Family behind std::function, so that families of different variant types fit in one
// vector. Family appears in no parameter, so callers have to spell it out.
template <class Family>
FamilyCase familyCase(std::string family, std::string known, std::vector<std::string> nearMisses) {
  // The initialisers follow the field order of FamilyCase. Swapping family and known would still
  // compile, as both are strings.
  return {std::move(family), std::move(known), std::move(nearMisses),
          [](std::string_view text) -> std::optional<JsonTree> {
            // Nothing is caught here: a failed read must not look like nullopt, which stands for a
            // known variant.
            const auto value = read<Family>(text);
            // get_if gives null for any other alternative. The tree is copied into the result, so
            // it outlives the local value.
            if (const auto* unknown = std::get_if<UnknownData>(&value)) return unknown->data;
            return std::nullopt;
          },
          [] { api().encode(Family(UnknownData{JsonTree::object()})); }};
}

// The table behind the two shared tests; a family with the same catch-all rule gets its checks by
// adding a row. Near misses are real tags in another case, with other separators or a stray space,
// or a variant's C++ name, such as AuthenticationError where the tag is authError. Some known
// objects carry an extra key, as in {"type":"cancelled","extra":1}, to show that surplus members
// do not send an object to the catch-all.
std::vector<FamilyCase> families() {
  return {
      familyCase<AgentDeploymentEvent>("AgentDeploymentEvent", R"({"type":"connecting"})",
                                       {R"({"type":"Connecting"})", R"({"type":"IDLE"})"}),
      familyCase<DaemonChannelStateModel>("DaemonChannelStateModel", R"({"type":"Uploading"})",
                                          {R"({"type":"uploading"})", R"({"type":"applying_patches"})"}),
      familyCase<FrontendDownloadErrorType>("FrontendDownloadErrorType", R"({"url":"u","type":"timeout"})",
                                            {R"({"type":"TIMEOUT","url":"u"})", R"({"type":"http_error","url":"u"})"}),
      familyCase<FrontendDownloadProgressStep>("FrontendDownloadProgressStep", R"({"type":"verifying-archive","progress":1})",
                                               {R"({"type":"VerifyingArchiveStep"})"}),
      familyCase<LaunchErrorCause>("LaunchErrorCause", R"({"type":"cancelled","extra":1})",
                                   {R"({"type":"Cancelled"})", R"({"type":" cancelled"})"}),
      familyCase<SshExecutableProblemWS>("SshExecutableProblemWS", R"({"type":"fileNotFound","x":1})",
                                         {R"({"type":"FileNotFound"})", R"({"type":"file_not_found"})", R"({"type":"generic ","message":null})"}),
      familyCase<LaunchError>("LaunchError", R"({"type":"cancelled"})", {R"({"type":"CANCELLED"})", R"({"type":"cancelled "})"}),
      familyCase<BackendDeploymentEvent>("BackendDeploymentEvent", R"({"type":"idle","buildNumber":"1"})",
                                         {R"({"type":"IDLE"})", R"({"type":"Idle"})"}),
      familyCase<StatusEvent>("StatusEvent", R"({"type":"no_problem","x":[]})",
                              {R"({"type":"noProblem"})", R"({"type":"no-problem"})", R"({"type":"backendNotRunning"})",
                               R"({"type":"AuthenticationError","deniedKeyPath":null})", R"({"type":"NO_PROBLEM"})"}),
  };
}

TEST(TaggedMessageFamilies, UnknownTagsKeepTheWholeObject) {
  for (const auto& family : families()) {
    // An empty optional counts as false, so this passes when the tag chose a known variant.
    EXPECT_FALSE(family.keptObject(family.known)) << family.family;
    // Copied because the row is const and the list grows by the shapes that are common to the
    // families.
    std::vector<std::string> unknowns = family.nearMisses;
    // No tag, a null tag, a numeric tag, and fields without a tag. The last one has url and
    // exitCode, which known variants use, yet no variant is inferred from them.
    unknowns.insert(unknowns.end(), {"{}", R"({"type":null,"a":1})", R"({"type":5})", R"({"url":"u","exitCode":1})"});
    for (const auto& text : unknowns) {
      // Trees are compared, not texts. A nullopt, meaning that a known variant was chosen, fails
      // the comparison too.
      EXPECT_EQ(family.keptObject(text), JsonTree::parse(text)) << family.family << " " << text;
    }
  }
}

// Covers input that is refused outright instead of being kept. A value that is not an object is
// named by its own text at the start of the message, and the family is not mentioned.
TEST(TaggedMessageFamilies, FailuresOfTheSharedReaderAndWriter) {
  for (const auto& family : families()) {
    EXPECT_EQ(failureOf([&] { family.keptObject("[]"); }), "[] can be deserialized only from a JSON object") << family.family;
    EXPECT_EQ(failureOf([&] { family.keptObject("null"); }), "null can be deserialized only from a JSON object");
    EXPECT_EQ(failureOf([&] { family.keptObject(R"("idle")"); }), R"("idle" can be deserialized only from a JSON object)");
    // A null or numeric tag leads to the catch-all, but an object or an array in the tag's place
    // is a decoding failure.
    EXPECT_THROW(family.keptObject(R"({"type":{}})"), shared::JsonDecodingException) << family.family;
    EXPECT_THROW(family.keptObject(R"({"type":["idle"]})"), shared::JsonDecodingException) << family.family;
    // writeUnknown is itself the action to run, so it needs no lambda around it.
    EXPECT_EQ(failureOf(family.writeUnknown), "Cannot serialize Unknown") << family.family;
    // failureOf keeps only the message, so the exception type takes a second call.
    EXPECT_THROW(family.writeUnknown(), quill::util::IllegalStateException);
  }
  // The catch-all's own codec gives back what was read, "type" included.
  const auto read_ = read<LaunchError>(R"({"type":"launched","at":3})");
  // std::get takes the UnknownData out of the family, so the family's refusal does not apply.
  // Encoding read_ itself would fail with "Cannot serialize Unknown".
  EXPECT_EQ(api().encode(std::get<UnknownData>(read_)), R"({"type":"launched","at":3})");
}

// ---- exact forms of the known variants ----


TEST(StateMessages, MemberlessVariantsAreTheTagAlone) {
  // Each row runs both ways: encode must give exactly this text, so spacing and key order count,
  // and decode must give back an equal value. The explicit template argument lets the braces
  // convert to the family.
  expectWritesAndReadsBack<AgentDeploymentEvent>({
      {agent_deployment_event::Idle{}, R"({"type":"idle"})"},
      {agent_deployment_event::Connecting{}, R"({"type":"connecting"})"},
      {agent_deployment_event::Deploying{}, R"({"type":"deploying"})"},
      {agent_deployment_event::Checking{}, R"({"type":"checking"})"},
      {agent_deployment_event::Connected{}, R"({"type":"connected"})"},
      {agent_deployment_event::Failed{}, R"({"type":"failed"})"},
  });
  // The tags of this family are spelled like the C++ names, so NoMessage stays NoMessage, whereas
  // Idle above becomes idle.
  expectWritesAndReadsBack<DaemonChannelStateModel>({
      {daemon_channel_state::NoMessage{}, R"({"type":"NoMessage"})"},
      {daemon_channel_state::Uploading{}, R"({"type":"Uploading"})"},
      {daemon_channel_state::ApplyingPatches{}, R"({"type":"ApplyingPatches"})"},
      {daemon_channel_state::UpdateBlocked{}, R"({"type":"UpdateBlocked"})"},
  });
  // The tag drops the Step ending and uses hyphens: VerifyingArchiveStep becomes
  // verifying-archive.
  expectWritesAndReadsBack<FrontendDownloadProgressStep>({
      {frontend_download_step::CheckingExistingInstallationStep{}, R"({"type":"checking-existing-installation"})"},
      {frontend_download_step::DownloadingArchiveStep{}, R"({"type":"downloading-archive"})"},
      {frontend_download_step::VerifyingArchiveStep{}, R"({"type":"verifying-archive"})"},
      {frontend_download_step::ExtractingArchiveStep{}, R"({"type":"extracting-archive"})"},
  });
  // A member that the variant does not have is dropped in silence, so reason is gone after
  // reading.
  EXPECT_EQ(read<AgentDeploymentEvent>(R"({"type":"failed","reason":"x"})"), AgentDeploymentEvent(agent_deployment_event::Failed{}));
}

TEST(ErrorMessages, RecordVariantsWriteTheirMembersThenTheTag) {
  expectWritesAndReadsBack<FrontendDownloadErrorType>({
      {frontend_download_error::FileModificationError{"/tmp/a"}, R"({"path":"/tmp/a","type":"file-modification-error"})"},
      {frontend_download_error::UnexpectedHttpStatusError{"https://x/y", 503}, R"({"url":"https://x/y","statusCode":503,"type":"http-error"})"},
      {frontend_download_error::UnexpectedError{}, R"({"type":"unexpected-error"})"},
      {frontend_download_error::ArchiveExtractionError{"/a.zip"}, R"({"archivePath":"/a.zip","type":"archive-extraction-error"})"},
      {frontend_download_error::NetworkError{"u"}, R"({"url":"u","type":"network-error"})"},
  });
  // The round trips above have the tag last; here it stands first and chooses the same variant.
  EXPECT_EQ(read<FrontendDownloadErrorType>(R"({"type":"timeout","url":"u"})"), FrontendDownloadErrorType(frontend_download_error::TimeoutError{"u"}));
  // The url belongs to other variants of the family. Under this tag it is surplus and does not
  // change the choice.
  EXPECT_EQ(read<FrontendDownloadErrorType>(R"({"type":"unexpected-error","url":"u"})"),
            FrontendDownloadErrorType(frontend_download_error::UnexpectedError{}));
  // 5000000000 does not fit in 32 bits, so the byte counts need a wider type, and -1 shows that
  // they are signed. An empty optional is written as null and not left out, which the reader
  // depends on, as it requires the key to be present.
  expectWritesAndReadsBack<LaunchErrorCause>({
      {launch_error_cause::NotEnoughDiskSpace{5000000000, -1, std::nullopt},
       R"({"requiredBytes":5000000000,"availableBytes":-1,"path":null,"type":"notEnoughDiskSpace"})"},
      {launch_error_cause::ToolRunning{}, R"({"toolName":null,"version":null,"type":"toolRunning"})"},
      {launch_error_cause::BuildNotFound{"IU", "243.1", std::nullopt}, R"({"toolId":"IU","buildNumber":"243.1","reason":null,"type":"buildNotFound"})"},
      {launch_error_cause::StopTimeout{}, R"({"type":"stopTimeout"})"},
      {launch_error_cause::ReadinessTimeout{30}, R"({"timeoutSeconds":30,"type":"readinessTimeout"})"},
  });
  // Exit codes are signed: -1 goes out and comes back as it is, beside the ordinary 255.
  expectWritesAndReadsBack<SshExecutableProblemWS>({
      {ssh_executable_problem::FailureExitCode{255}, R"({"exitCode":255,"type":"failureExitCode"})"},
      {ssh_executable_problem::FailureExitCode{-1}, R"({"exitCode":-1,"type":"failureExitCode"})"},
      {ssh_executable_problem::Generic{}, R"({"message":null,"type":"generic"})"},
      {ssh_executable_problem::UnexpectedOutput{}, R"({"type":"unexpectedOutput"})"},
  });
  // A nested family value closes with its own tag before the outer tag is written. The update
  // error holds {"status":"busy","type":"channelBusy"} as its cause and then ends with
  // "type":"update". An absent cause is a plain null.
  expectWritesAndReadsBack<LaunchError>({
      {launch_error::AuthenticationError{}, R"({"deniedKeyPath":null,"type":"authError"})"},
      {launch_error::BackendInstallError{"Install failed", std::nullopt}, R"({"reason":"Install failed","cause":null,"type":"install"})"},
      {launch_error::BackendUpdateError{"r", launch_error_cause::ChannelBusy{"busy"}},
       R"({"reason":"r","cause":{"status":"busy","type":"channelBusy"},"type":"update"})"},
      {launch_error::SshExecutableError{"/usr/bin/ssh", ssh_executable_problem::FileNotFound{}},
       R"({"path":"/usr/bin/ssh","problem":{"type":"fileNotFound"},"type":"sshExecutableError"})"},
      {launch_error::WorkspaceNotFoundError{}, R"({"type":"workspaceNotFound"})"},
  });
  // Read with the tag first, written with it last.
  EXPECT_EQ(api().encode(read<LaunchError>(R"({"type":"generic","message":"m","extra":0})")), R"({"message":"m","type":"generic"})");
  // The tags authError and sshExecutableError are also used by LaunchError, but here
  // sshExecutableError carries a path and no problem. A tag therefore has a meaning only within
  // its family.
  expectWritesAndReadsBack<StatusEvent>({
      {status_event::NoProblem{}, R"({"type":"no_problem"})"},
      {status_event::ConnectionTimedOut{}, R"({"type":"connection_timed_out"})"},
      {status_event::AuthenticationError{}, R"({"deniedKeyPath":null,"type":"authError"})"},
      {status_event::ConnectionFailed{"Session not found"}, R"({"details":"Session not found","type":"connection_failed"})"},
      {status_event::SshExecutableError{""}, R"({"path":"","type":"sshExecutableError"})"},
  });
  // An object in LaunchError's form is read by StatusEvent. The problem is surplus here, so
  // writing the value again loses it.
  EXPECT_EQ(api().encode(read<StatusEvent>(R"({"type":"sshExecutableError","path":"/s","problem":{"type":"fileNotFound"}})")),
            R"({"path":"/s","type":"sshExecutableError"})");
}

TEST(BackendDeploymentEvents, EveryKeyIsWrittenAndTheTagLast) {
  using namespace backend_deployment_event;  // NOLINT
  // Empty braces stand for absent optionals, which are written as null. In the first progress row
  // they are channelId, toolId, version and buildNumber, then the required state, then progress.
  // The finished row has buildNumber and channelId followed by eight empty timestamps. A progress
  // of 1.0 keeps its decimal point in the text.
  expectWritesAndReadsBack<BackendDeploymentEvent>({
      {DeploymentIdle{}, R"({"type":"idle"})"},
      {DeploymentPreparing{"243.1"}, R"({"buildNumber":"243.1","type":"preparing"})"},
      {DeploymentAwaitingDecision{"update_or_install", "IDE", "243.1"},
       R"({"scenario":"update_or_install","ideName":"IDE","buildNumber":"243.1","type":"awaiting-decision"})"},
      {DeploymentProgress{{}, {}, {}, {}, daemon_channel_state::Installing{}, {}},
       R"({"channelId":null,"toolId":null,"version":null,"buildNumber":null,"state":{"type":"Installing"},"progress":null,"type":"progress"})"},
      {DeploymentProgress{"c", "IU", "2024.3", "archived IDE: a.tar.gz", daemon_channel_state::Uploading{}, 0.5},
       R"({"channelId":"c","toolId":"IU","version":"2024.3","buildNumber":"archived IDE: a.tar.gz","state":{"type":"Uploading"},"progress":0.5,"type":"progress"})"},
      {DeploymentFrontendDownload{"243.1", frontend_download_step::DownloadingArchiveStep{}, 1.0},
       R"({"buildNumber":"243.1","step":{"type":"downloading-archive"},"progress":1.0,"type":"frontend-download"})"},
      {DeploymentFinished{"243.1", "c", {}, {}, {}, {}, {}, {}, {}, {}},
       R"({"buildNumber":"243.1","channelId":"c","downloadStartedAtMs":null,"downloadFinishedAtMs":null,"verifyingUnpackingStartedAtMs":null,"verifyingUnpackingFinishedAtMs":null,"installingConfiguringStartedAtMs":null,"installingConfiguringFinishedAtMs":null,"launchStartedAtMs":null,"launchFinishedAtMs":null,"type":"finished"})"},
      {DeploymentFailed{launch_error::GenericLaunchError{"Failed to download frontend"}, "243.1", frontend_download_error::TimeoutError{"u"}},
       R"({"error":{"message":"Failed to download frontend","type":"generic"},"buildNumber":"243.1","frontendDownloadError":{"url":"u","type":"timeout"},"type":"failed"})"},
  });
}

// Nullable does not mean optional in these families: the key has to be there, if only as null.
// Members that are not nullable refuse null as well.
TEST(MessageFamilies, NullableMembersMustBePresentAndOthersNotNull) {
  // Each row brings its own reader, because the tag does not tell the family: sshExecutableError
  // is tried with both LaunchError and StatusEvent. Besides missing and null members, the rows
  // hold numbers that do not fit: 1.5 for an integer, and 2147483648, one more than the largest
  // signed 32-bit value.
  const std::vector<std::pair<std::string, std::function<void(std::string_view)>>> cases = {
      {R"({"type":"buildNotFound","toolId":"IU","buildNumber":"1"})", [](auto t) { read<LaunchErrorCause>(t); }},
      {R"({"type":"notEnoughDiskSpace","requiredBytes":1.5,"availableBytes":1,"path":null})", [](auto t) { read<LaunchErrorCause>(t); }},
      {R"({"type":"authError"})", [](auto t) { read<LaunchError>(t); }},
      {R"({"type":"install","reason":"r"})", [](auto t) { read<LaunchError>(t); }},
      {R"({"type":"sshExecutableError","path":null,"problem":{"type":"fileNotFound"}})", [](auto t) { read<LaunchError>(t); }},
      {R"({"type":"sshExecutableError","path":"/s"})", [](auto t) { read<LaunchError>(t); }},
      {R"({"type":"generic"})", [](auto t) { read<SshExecutableProblemWS>(t); }},
      {R"({"type":"failureExitCode","exitCode":2147483648})", [](auto t) { read<SshExecutableProblemWS>(t); }},
      {R"({"type":"failureExitCode","exitCode":1.5})", [](auto t) { read<SshExecutableProblemWS>(t); }},
      {R"({"type":"http-error","url":"u"})", [](auto t) { read<FrontendDownloadErrorType>(t); }},
      {R"({"type":"artifact-not-found","url":null})", [](auto t) { read<FrontendDownloadErrorType>(t); }},
      {R"({"type":"preparing"})", [](auto t) { read<BackendDeploymentEvent>(t); }},
      {R"({"type":"connection_failed"})", [](auto t) { read<StatusEvent>(t); }},
      {R"({"type":"sshExecutableError","path":null})", [](auto t) { read<StatusEvent>(t); }},
  };
  for (const auto& [text, readIt] : cases) EXPECT_THROW(readIt(text), shared::JsonDecodingException) << text;
  // A nested family member that is no object fails in the shared reader, null included.
  EXPECT_EQ(failureOf([] { read<LaunchError>(R"({"type":"install","reason":"r","cause":[]})"); }),
            "[] can be deserialized only from a JSON object");
  // The other nullable members are present as null, so state is the one left to fail. Its family
  // refuses null before the holder can say anything about the member.
  EXPECT_EQ(failureOf([] {
              read<BackendDeploymentEvent>(
                  R"({"type":"progress","channelId":null,"toolId":null,"version":null,"buildNumber":null,"state":null,"progress":null})");
            }),
            "null can be deserialized only from a JSON object");
  // A missing member names itself and the variant's tag, even when its value may be null.
  std::string finished =
      R"({"type":"finished","buildNumber":"1","channelId":"c","downloadStartedAtMs":null,"downloadFinishedAtMs":null,"verifyingUnpackingStartedAtMs":null,)"
      R"("verifyingUnpackingFinishedAtMs":null,"installingConfiguringStartedAtMs":null,"installingConfiguringFinishedAtMs":null,"launchStartedAtMs":null})";
  // The text holds every key of the finished variant except launchFinishedAtMs, so exactly one
  // field can be reported.
  EXPECT_EQ(failureOf([&] { read<BackendDeploymentEvent>(finished); }),
            "Field 'launchFinishedAtMs' is required for type with serial name 'finished', but it was missing");
  // For a variant the serial name in the message is its tag, buildNotFound, and not the C++ name
  // BuildNotFound.
  EXPECT_EQ(failureOf([] { read<LaunchErrorCause>(R"({"type":"buildNotFound","toolId":"IU","buildNumber":"1"})"); }),
            "Field 'reason' is required for type with serial name 'buildNotFound', but it was missing");
  // The same object with "reason":null reads well, so the failure above came from the missing key
  // and not from the missing value.
  EXPECT_EQ(read<LaunchErrorCause>(R"({"type":"buildNotFound","toolId":"IU","buildNumber":"1","reason":null})"),
            LaunchErrorCause(launch_error_cause::BuildNotFound{"IU", "1", std::nullopt}));
}

TEST(MessageFamilies, TextFormsUseVariantNames) {
  using quill::records::ValueText;
  // The text form uses the C++ variant name, not the tag, and leaves out the family. Variants
  // without members print no parentheses, strings have no quotes, an empty optional prints as
  // null, and nested values follow the same rules, as in BackendInstallError(reason=r,
  // cause=StopTimeout). The last row is a catch-all, which prints the JSON it kept.
  const std::pair<std::string, std::string> cases[] = {
      {ValueText(AgentDeploymentEvent(agent_deployment_event::Checking{})), "Checking"},
      {ValueText(DaemonChannelStateModel(daemon_channel_state::UpdateBlocked{})), "UpdateBlocked"},
      {ValueText(FrontendDownloadProgressStep(frontend_download_step::DownloadingArchiveStep{})), "DownloadingArchiveStep"},
      {ValueText(FrontendDownloadErrorType(frontend_download_error::UnexpectedHttpStatusError{"u", 503})),
       "UnexpectedHttpStatusError(url=u, statusCode=503)"},
      {ValueText(FrontendDownloadErrorType(frontend_download_error::UnexpectedError{})), "UnexpectedError"},
      {ValueText(LaunchErrorCause(launch_error_cause::DownloadFailed{"u", std::nullopt})), "DownloadFailed(url=u, reason=null)"},
      {ValueText(LaunchErrorCause(launch_error_cause::ReadinessTimeout{30})), "ReadinessTimeout(timeoutSeconds=30)"},
      {ValueText(LaunchErrorCause(launch_error_cause::Cancelled{})), "Cancelled"},
      {ValueText(LaunchError(launch_error::GenericLaunchError{})), "GenericLaunchError(message=null)"},
      {ValueText(LaunchError(launch_error::WorkspaceNotFoundError{})), "WorkspaceNotFoundError"},
      {ValueText(LaunchError(launch_error::BackendInstallError{"r", launch_error_cause::StopTimeout{}})),
       "BackendInstallError(reason=r, cause=StopTimeout)"},
      {ValueText(LaunchError(launch_error::SshExecutableError{"/s", ssh_executable_problem::Generic{}})),
       "SshExecutableError(path=/s, problem=Generic(message=null))"},
      {ValueText(SshExecutableProblemWS(ssh_executable_problem::FailureExitCode{1})), "FailureExitCode(exitCode=1)"},
      {ValueText(SshExecutableProblemWS(ssh_executable_problem::UnexpectedOutput{})), "UnexpectedOutput"},
      {ValueText(StatusEvent(status_event::NoProblem{})), "NoProblem"},
      {ValueText(StatusEvent(status_event::AuthenticationError{})), "AuthenticationError(deniedKeyPath=null)"},
      {ValueText(StatusEvent(status_event::ConnectionFailed{"Agent deployment failure"})), "ConnectionFailed(details=Agent deployment failure)"},
      {ValueText(BackendDeploymentEvent(backend_deployment_event::DeploymentIdle{})), "DeploymentIdle"},
      {ValueText(BackendDeploymentEvent(backend_deployment_event::DeploymentPreparing{"243.1"})), "DeploymentPreparing(buildNumber=243.1)"},
      {ValueText(read<AgentDeploymentEvent>(R"({"type":"Connecting","n":[1]})")), R"(Unknown(data={"type":"Connecting","n":[1]}))"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(text, expected);
  // Two catch-alls are equal when they kept the same members, whatever the order of the keys in
  // the text.
  EXPECT_EQ(read<LaunchErrorCause>(R"({"a":1,"type":"x"})"), read<LaunchErrorCause>(R"({"type":"x","a":1})"));
}

// ---- the tag-first events ----

TEST(FrontendDownloadEvents, WriteTheTagFirstAndKnowOnlyTheirVariants) {
  using namespace internal_frontend_download_event;  // NOLINT
  // The event puts its tag first, but a nested value keeps the order of its own family, so the
  // error inside still ends with "type":"network-error". An absent progress is written as null.
  expectWritesAndReadsBack<InternalFrontendDownloadEvent>({
      {FrontendDownloadProgress{"243.1", frontend_download_step::DownloadingArchiveStep{}, 0.5},
       R"({"type":"frontend-download-progress","buildNumber":"243.1","step":{"type":"downloading-archive"},"progress":0.5})"},
      {FrontendDownloadProgress{"243.1", frontend_download_step::VerifyingArchiveStep{}, std::nullopt},
       R"({"type":"frontend-download-progress","buildNumber":"243.1","step":{"type":"verifying-archive"},"progress":null})"},
      {FrontendDownloadFinished{"243.1", "/opt/client"},
       R"({"type":"frontend-download-finished","buildNumber":"243.1","installationPath":"/opt/client"})"},
      {FrontendDownloadError{"243.1", frontend_download_error::NetworkError{"u"}},
       R"({"type":"frontend-download-error","buildNumber":"243.1","error":{"url":"u","type":"network-error"}})"},
  });
  // The fixed tag position is a rule for writing only; a tag at the end is read just as well.
  EXPECT_EQ(read<InternalFrontendDownloadEvent>(R"({"buildNumber":"1","installationPath":"/p","type":"frontend-download-finished"})"),
            InternalFrontendDownloadEvent(FrontendDownloadFinished{"1", "/p"}));
  // The inner family has a catch-all although the event has none. An unfamiliar error kind is kept
  // as data, and the event around it still reads.
  EXPECT_EQ(read<InternalFrontendDownloadEvent>(R"({"type":"frontend-download-error","buildNumber":"1","error":{"type":"new-kind"}})"),
            InternalFrontendDownloadEvent(FrontendDownloadError{"1", UnknownData{JsonTree::parse(R"({"type":"new-kind"})")}}));
  // In turn: a tag of no variant here, a null tag, no tag, a missing nullable progress, and a null
  // buildNumber. The first three would be kept as UnknownData in a tag-last family.
  for (const char* text : {R"({"type":"finished","path":"/p"})", R"({"type":null,"buildNumber":"1","installationPath":"/p"})",
                           R"({"buildNumber":"1","installationPath":"/p"})",
                           R"({"type":"frontend-download-progress","buildNumber":"1","step":{"type":"downloading-archive"}})",
                           R"({"type":"frontend-download-finished","buildNumber":null,"installationPath":"/p"})"}) {
    EXPECT_THROW(read<InternalFrontendDownloadEvent>(text), shared::JsonDecodingException) << text;
  }
  // The variant is passed without its family, and the step inside still prints under its variant
  // name.
  EXPECT_EQ(quill::records::ValueText(FrontendDownloadProgress{"b", frontend_download_step::VerifyingArchiveStep{}, std::nullopt}),
            "FrontendDownloadProgress(buildNumber=b, step=VerifyingArchiveStep, progress=null)");
  // An event that was read with an unfamiliar error kind cannot be sent on, since the nested
  // family refuses to write its catch-all.
  EXPECT_EQ(failureOf([] { api().encode(InternalFrontendDownloadEvent(FrontendDownloadError{"1", UnknownData{JsonTree::object()}})); }),
            "Cannot serialize Unknown");
}

TEST(RemoteLogCollectionEvents, WriteTheTagFirstAndKnowOnlyTheirVariants) {
  using namespace remote_log_collection_event;  // NOLINT
  // A whole progress stays a decimal number in the text: 1.0 is written as 1.0, not as 1.
  expectWritesAndReadsBack<RemoteLogCollectionEvent>({
      {Progress{0.25}, R"({"type":"progress","progress":0.25})"},
      {Progress{1.0}, R"({"type":"progress","progress":1.0})"},
      {Finished{"/tmp/logs.zip"}, R"({"type":"finished","path":"/tmp/logs.zip"})"},
      {Error{}, R"({"type":"error"})"},
  });
  // As with the download events, the tag may stand last when reading.
  EXPECT_EQ(read<RemoteLogCollectionEvent>(R"({"path":"/p","type":"finished"})"), RemoteLogCollectionEvent(Finished{"/p"}));
  // Error has no members, so the additional why is dropped.
  EXPECT_EQ(read<RemoteLogCollectionEvent>(R"({"type":"error","why":"x"})"), RemoteLogCollectionEvent(Error{}));
  // The first tag belongs to the other event family, and Error fails because tags are matched with
  // their case. Null is refused for progress here, while the download event's progress accepts it.
  for (const char* text : {R"({"type":"frontend-download-finished","path":"/p"})", R"({"type":null,"path":"/p"})", R"({"path":"/p"})",
                           R"({"type":"progress","progress":null})", R"({"type":"Error"})"}) {
    EXPECT_THROW(read<RemoteLogCollectionEvent>(text), shared::JsonDecodingException) << text;
  }
  // The printed name matches the C++ variant; the tag of the same value is the lower-case error.
  EXPECT_EQ(quill::records::ValueText(RemoteLogCollectionEvent(Error{})), "Error");
  EXPECT_EQ(quill::records::ValueText(RemoteLogCollectionEvent(Finished{"/p"})), "Finished(path=/p)");
}

// JSON has no notation for NaN or the infinities, so the writer has to throw rather than produce
// text that no reader would accept.
TEST(ProgressValues, NotFiniteNumbersCannotBeWritten) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The writes are stored as functions so that each one throws inside EXPECT_THROW and not while
  // the list is built. They capture nan and inf by reference, and both outlive the list.
  const std::vector<std::function<void()>> writes = {
      [&] { api().encode(RemoteLogCollectionEvent(remote_log_collection_event::Progress{nan})); },
      [&] { api().encode(RemoteLogCollectionEvent(remote_log_collection_event::Progress{-inf})); },
      [&] {
        // Here progress is an optional, unlike in RemoteLogCollectionEvent, so the check has to
        // reach the number inside it.
        api().encode(InternalFrontendDownloadEvent(
            internal_frontend_download_event::FrontendDownloadProgress{"1", frontend_download_step::DownloadingArchiveStep{}, inf}));
      },
      [&] {
        // The four empty braces are channelId, toolId, version and buildNumber; nan lands in
        // progress, after the state.
        api().encode(BackendDeploymentEvent(
            backend_deployment_event::DeploymentProgress{{}, {}, {}, {}, daemon_channel_state::Downloading{}, nan}));
      },
  };
  // This type differs from the IllegalStateException that refuses a catch-all, so callers can tell
  // the two causes apart.
  for (const auto& write : writes) EXPECT_THROW(write(), shared::JsonEncodingException);
  // A nested catch-all is refused by its own family, and nothing of the holder is written.
  EXPECT_EQ(failureOf([] {
              // The catch-all sits two families down, as the cause of a launch error within a
              // deployment event. The two empty braces that follow are buildNumber and
              // frontendDownloadError.
              api().encode(BackendDeploymentEvent(backend_deployment_event::DeploymentFailed{
                  launch_error::BackendInstallError{"r", launch_error_cause::Unknown{JsonTree::object()}}, {}, {}}));
            }),
            "Cannot serialize Unknown");
}

}  // namespace
