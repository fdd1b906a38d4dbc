// Reading what another daemon version stored: unknown kinds and causes become known values, with the
// warnings that quote the stored data; what this daemon writes reads back equal.

#include "daemon/remdev/session/stored_values.h"

#include "applib/logger/recording_logger.h"

#include <gtest/gtest.h>

namespace app::daemon::endpoints::remDev::server::session {
namespace {

namespace le = app::daemon::endpoints::remDev::ws::launch_error;
namespace cause = app::daemon::endpoints::remDev::ws::launch_error_cause;
namespace problem = app::daemon::endpoints::remDev::ws::ssh_executable_problem;
namespace fde = app::daemon::endpoints::remDev::ws::frontend_download_error;

// Members are initialised in the order of declaration, and the handle is made from the sink, so
// the sink has to stay first.
struct Captured {
  std::shared_ptr<app::logger::RecordingLogger> sink = std::make_shared<app::logger::RecordingLogger>();
  app::logger::DelegateHandle handle = app::logger::Companion::instance()->setGlobalDelegate(sink);
  std::vector<std::string> warnings() { return sink->messages(app::logger::Level::WARN); }
};

// The text must be valid JSON, since parse throws otherwise. The cases below are therefore
// unreadable in their content and not in their syntax.
LaunchError readStored(const std::string& json) {
  return StoredLaunchErrorSerializer::instance()->Deserialize(nlohmann::json::parse(json));
}

LaunchError roundTrip(const LaunchError& error) {
  nlohmann::json stored;
  StoredLaunchErrorSerializer::instance()->Serialize(stored, error);
  return StoredLaunchErrorSerializer::instance()->Deserialize(stored);
}

// What a stored error turns into when its kind, or a part it cannot do without, is not understood.
const LaunchError kGeneric = le::GenericLaunchError{std::string(STORED_ERROR_OF_ANOTHER_VERSION)};

// The list has nullable fields both filled and absent. The check for no warnings matters as well,
// since replacing a part is reported by a warning.
TEST(StoredLaunchError, KnownErrorsReadBackEqual) {
  const std::vector<LaunchError> errors = {
      le::BackendInstallError{"Cannot install", cause::NotEnoughDiskSpace{100, 5, "/tmp"}},
      le::BackendLaunchError{"Cannot launch", std::nullopt},
      le::BackendStopError{std::nullopt, cause::Cancelled{}},
      le::BackendUpdateError{"Cannot update", cause::DownloadFailed{"https://h/x", std::nullopt}},
      le::SshExecutableError{"/usr/bin/ssh", problem::FailureExitCode{255}},
      le::AuthenticationError{"/home/u/.ssh/id"},
      le::GenericLaunchError{"boom"},
      le::Cancelled{},
      le::NoRouteToHost{},
      le::WorkspaceNotFoundError{},
      le::AgentDroppedConnection{},
  };
  Captured log;
  for (const auto& error : errors) EXPECT_EQ(roundTrip(error), error) << quill::records::ValueText(error);
  EXPECT_TRUE(log.warnings().empty());
}

// How much is lost depends on the part. An unknown cause is dropped and its error kept, while an
// unknown error kind or ssh problem turns the whole error into the generic one.
TEST(StoredLaunchError, UnknownPartsAreReplacedWithOneWarningEach) {
  struct Case {
    std::string stored;
    LaunchError expected;
    std::string warning;
  };
  // nlohmann::json keeps object keys sorted, so the quoted text differs from the stored one:
  // "type" before "qubits" comes back as "qubits" before "type". For an unknown ssh problem the
  // warning quotes the problem object alone, and for unreadable data the entire value.
  const std::vector<Case> cases = {
      {R"({"type":"quantumFailure","qubits":3})", kGeneric,
       R"(A stored launch error is of a newer daemon: {"qubits":3,"type":"quantumFailure"})"},
      {R"({"type":"install","reason":"Cannot install","cause":{"type":"cosmicRay","energy":9}})",
       le::BackendInstallError{"Cannot install", std::nullopt},
       R"(A stored launch error has a cause of a newer daemon: {"energy":9,"type":"cosmicRay"})"},
      {R"({"type":"sshExecutableError","path":"/bin/ssh","problem":{"type":"tooShiny"}})", kGeneric,
       R"(A stored launch error is of a newer daemon: {"type":"tooShiny"})"},
      {R"({"type":"install","reason":5})", kGeneric, R"(Cannot read a stored launch error: {"reason":5,"type":"install"})"},
      {R"({"type":"sshExecutableError","problem":{"type":"fileNotFound"}})", kGeneric,
       R"(Cannot read a stored launch error: {"problem":{"type":"fileNotFound"},"type":"sshExecutableError"})"},
      {R"("not an object")", kGeneric, R"(Cannot read a stored launch error: "not an object")"},
  };
  for (const auto& c : cases) {
    // A fresh sink for each case, so the one-element comparison below proves exactly one warning
    // for this input.
    Captured log;
    EXPECT_EQ(readStored(c.stored), c.expected) << c.stored;
    EXPECT_EQ(log.warnings(), std::vector<std::string>{c.warning}) << c.stored;
  }
}

// Extra keys are skipped silently in the error and in its cause alike, here "addedLater" and
// "extra".
TEST(StoredLaunchError, KeysOfAnotherVersionAreSkippedAndMissingNullablesAreAbsent) {
  Captured log;
  EXPECT_EQ(readStored(R"({"type":"launch","reason":"r","addedLater":[1,2],"cause":{"type":"launchTimeout","extra":1}})"),
            LaunchError(le::BackendLaunchError{"r", cause::LaunchTimeout{}}));
  // A missing nullable field reads as absent. Compare the ssh error without a path in the cases
  // above, where a missing required field makes the whole error unreadable.
  EXPECT_EQ(readStored(R"({"type":"authError"})"), LaunchError(le::AuthenticationError{std::nullopt}));
  EXPECT_TRUE(log.warnings().empty());
}

// The unknown cause is lost in reading, but what remains is a complete value: it serializes
// without throwing and keeps its type, "stop".
TEST(StoredLaunchError, WhatWasReadCanBeWrittenAgain) {
  Captured log;
  const LaunchError read = readStored(R"({"type":"stop","reason":"x","cause":{"type":"fromTheFuture"}})");
  nlohmann::json written;
  EXPECT_NO_THROW(StoredLaunchErrorSerializer::instance()->Serialize(written, read));
  EXPECT_EQ(written.at("type"), "stop");
}

// Here the replacement is a kind of its own, UnexpectedError, which has a stored name and so can
// be written back like the others.
TEST(StoredFrontendDownloadError, UnknownKindBecomesUnexpectedError) {
  const auto& codec = *StoredFrontendDownloadErrorSerializer::instance();
  Captured log;
  EXPECT_EQ(codec.Deserialize(nlohmann::json::parse(R"({"type":"solar-flare","where":"L2"})")),
            FrontendDownloadErrorType(fde::UnexpectedError{}));
  EXPECT_EQ(log.warnings().size(), 1u);
  nlohmann::json written;
  codec.Serialize(written, fde::UnexpectedError{});
  EXPECT_EQ(written.at("type"), "unexpected-error");

  const FrontendDownloadErrorType known = fde::UnexpectedHttpStatusError{"https://h/f", 404};
  // `written` still holds the previous error, so Serialize has to replace its type for the value
  // to read back equal.
  codec.Serialize(written, known);
  EXPECT_EQ(codec.Deserialize(written), known);
}

}  // namespace
}  // namespace app::daemon::endpoints::remDev::server::session
