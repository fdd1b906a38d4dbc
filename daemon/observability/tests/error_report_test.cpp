// Error reports: the rewriting by mode, the form and its text, and the host id on real files.

#include "applib/logger/logger.h"
#include "applib/logger/recording_logger.h"
#include "daemon/core/shared/tests/temp_dir.h"
#include "daemon/observability/corvane_appender.h"
#include "daemon/observability/error_report.h"
#include "daemon/observability/report_client.h"
#include "kernel/base/errors.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <sstream>

namespace app::daemon::observability::corvane {
namespace {

namespace fs = std::filesystem;
using Frame = ExceptionData::Frame;
using Element = ExceptionData::StackTraceElementData;

std::shared_ptr<const ExceptionData> record(std::string message, bool sanitized, std::string className,
                                            std::shared_ptr<const ExceptionData> cause = nullptr,
                                            std::vector<Frame> frames = {}) {
  return std::make_shared<const ExceptionData>(std::move(message), sanitized, std::move(className), std::move(frames),
                                               std::move(cause));
}

// Walks from the failure to its root cause, outermost message first. The raw pointers stay good as
// long as data lives, since each record shares ownership of its cause.
std::vector<std::string> messagesOf(const ExceptionData& data) {
  std::vector<std::string> out;
  for (const ExceptionData* at = &data; at; at = at->cause().get()) out.push_back(at->message());
  return out;
}

TEST(ToErrorReport, MessagesByModeAndTheRedactedFlag) {
  struct Case {
    const char* what;
    Reporting mode;
    std::shared_ptr<const ExceptionData> data;
    std::vector<std::string> messages;
    bool redacted;
  };
  // Two rules decide each row. A record marked safe keeps its text in both modes; otherwise
  // STACKTRACE empties the text and SANITIZED rewrites the sensitive parts. The redacted flag
  // follows from a real change anywhere in the chain: an already empty message or plain words
  // leave it false, a changed cause alone sets it.
  const Case cases[] = {
      {"stacktrace empties a message and its cause's", Reporting::STACKTRACE,
       record("top", false, "a.Top", record("inner", false, "a.Inner")), {"", ""}, true},
      {"stacktrace without messages changes nothing", Reporting::STACKTRACE, record("", false, "a.Top"), {""}, false},
      {"a safe wrapper keeps its text, its cause is emptied", Reporting::STACKTRACE,
       record("Unhandled exception in coroutine 'x'", true, "app::logger::LoggedError", record("user data", false, "a.E")),
       {"Unhandled exception in coroutine 'x'", ""}, true},
      {"sanitized keeps a safe wrapper and rewrites its cause", Reporting::SANITIZED,
       record("safe", true, "app::logger::LoggedError", record("mail me at someone@example.com", false, "a.E")),
       {"safe", "mail me at <email>"}, true},
      {"sanitized with nothing to rewrite", Reporting::SANITIZED, record("plain words", false, "a.E"), {"plain words"},
       false},
      {"only a cause changed", Reporting::SANITIZED,
       record("plain", false, "a.Top", record("write to someone@example.com", false, "a.Inner")), {"plain", "write to <email>"},
       true},
  };
  for (const auto& c : cases) {
    const ErrorReport report = ErrorReportFuncs::toErrorReport(*c.data, c.mode);
    EXPECT_EQ(messagesOf(report.exception), c.messages) << c.what;
    EXPECT_EQ(report.redacted, c.redacted) << c.what;
    // Every record of the result counts as sanitized, whatever its flag was before, since its text
    // has been through the mode's rule.
    for (const ExceptionData* at = &report.exception; at; at = at->cause().get()) {
      EXPECT_TRUE(at->sanitized()) << c.what;
    }
    EXPECT_EQ(report.exception.className(), c.data->className()) << c.what;
  }
  // OFF has no report to make, so asking for one is a caller's error and throws; the mode has to
  // be checked first.
  EXPECT_THROW(ErrorReportFuncs::toErrorReport(*record("x", false, "a.E"), Reporting::OFF),
               quill::util::IllegalStateException);
}

TEST(CaptureOfFailures, MessagesTypesCausesAndTheSafeFlag) {
  const auto inner = std::make_exception_ptr(quill::util::IOException("disk full"));
  // Three levels are wrapped from the inside out: a failure with a message, one without, and a
  // LoggedError whose last argument marks its text as safe.
  const auto unnamed = std::make_exception_ptr(quill::util::Error(std::nullopt, inner));
  const auto wrapped = std::make_exception_ptr(app::logger::LoggedError("Unhandled exception in coroutine", unnamed, true));
  const ExceptionData data = CorvaneAppenderFuncs::toExceptionData(wrapped);
  EXPECT_EQ(data.className(), "app::logger::LoggedError");
  EXPECT_TRUE(data.sanitized());
  ASSERT_TRUE(data.cause());
  EXPECT_EQ(data.cause()->message(), "");  // a failure without a message
  // The safe flag belongs to one record and is not handed down: the wrapper's text is safe, its
  // cause's need not be.
  EXPECT_FALSE(data.cause()->sanitized());
  ASSERT_TRUE(data.cause()->cause());
  EXPECT_EQ(data.cause()->cause()->className(), "quill::util::IOException");
  EXPECT_EQ(data.cause()->cause()->message(), "disk full");
  EXPECT_FALSE(data.cause()->cause()->cause());
  // A LoggedError is not safe by its type alone; the flag given to it decides, and a
  // runtime_error, which carries no such flag, is not marked safe.
  EXPECT_FALSE(CorvaneAppenderFuncs::isSanitized(
      std::make_exception_ptr(app::logger::LoggedError(std::nullopt, inner, false))));
  EXPECT_FALSE(CorvaneAppenderFuncs::isSanitized(std::make_exception_ptr(std::runtime_error("x"))));
}

// Replaces what would be read from this process and its data directory, so the expected forms are
// the same in each run. The lambda captures hostId by copy, because the settings outlive the
// parameter.
ReportSettings fixedSettings(std::optional<std::string> hostId = "00000000-0000-4000-8000-000000000001") {
  ReportSettings settings;
  settings.version = [] { return std::string("0.9.10154"); };
  settings.snapshotEnvironment = [] { return false; };
  settings.hostId = [hostId] { return hostId; };
  return settings;
}

std::vector<std::string> namesOf(const Form& form) {
  std::vector<std::string> names;
  for (const auto& [name, value] : form) names.push_back(name);
  return names;
}

std::string valueOf(const Form& form, const std::string& name) {
  for (const auto& [key, value] : form)
    if (key == name) return value;
  return "<absent>";
}

TEST(ReportForm, FieldsInOrderAndLeftOutWhenBlank) {
  const auto frames = std::vector<Frame>{std::make_shared<const Element>("app::Worker", "run", "worker.cpp", 42),
                                         std::make_shared<const Element>("app::Worker", "loop", std::nullopt, 7),
                                         std::make_shared<const Element>("libc", "start", "start.c", -1),
                                         std::make_shared<const Element>("jni", "call", "x.c", Element::kNativeMethod)};
  const auto data = record("top", false, "a.Top", record("inner", false, "a.Inner"), frames);
  const Form full = ClientFuncs::buildEaFormParameters(ErrorReportFuncs::toErrorReport(*data, Reporting::SANITIZED),
                                                       fixedSettings());
  const std::vector<std::string> all = {"user.login",      "user.password",    "os.cpu.arch",      "os.name",
                                        "os.version",      "os.advanced",      "host.id",          "app.build",
                                        "app.build.number", "app.product.code", "app.name",        "daemon.snapshot.env",
                                        "error.message",   "error.stacktrace", "report.automatic"};
  // The list has no error.redacted: sanitizing leaves the words top and inner as they are, and the
  // field is left out when nothing was changed.
  EXPECT_EQ(namesOf(full), all);
  EXPECT_EQ(valueOf(full, "user.login"), "orrisa_anonymous");
  EXPECT_EQ(valueOf(full, "user.password"), "kvaro");
  EXPECT_EQ(valueOf(full, "app.build"), "VRZD-0.9.10154");
  EXPECT_EQ(valueOf(full, "app.build.number"), "0.9.10154");
  EXPECT_EQ(valueOf(full, "app.product.code"), "VRZD");
  EXPECT_EQ(valueOf(full, "app.name"), "Velmora Daemon");
  EXPECT_EQ(valueOf(full, "daemon.snapshot.env"), "false");
  EXPECT_EQ(valueOf(full, "error.stacktrace"),
            "a.Top: top\n"
            "\tat app::Worker.run(worker.cpp:42)\n"
            "\tat app::Worker.loop(Unknown Source)\n"
            "\tat libc.start(start.c)\n"
            "\tat jni.call(Native Method)\n"
            "Caused by: a.Inner: inner\n");

  // Emptied messages, no host id, no frames: no message field, header lines without ": ", redacted.
  const Form emptied = ClientFuncs::buildEaFormParameters(
      ErrorReportFuncs::toErrorReport(*record("top", false, "a.Top", record("inner", false, "a.Inner")), Reporting::STACKTRACE),
      fixedSettings(std::nullopt));
  EXPECT_EQ(valueOf(emptied, "error.message"), "<absent>");
  EXPECT_EQ(valueOf(emptied, "host.id"), "<absent>");
  EXPECT_EQ(valueOf(emptied, "error.stacktrace"), "a.Top\nCaused by: a.Inner\n");
  EXPECT_EQ(valueOf(emptied, "error.redacted"), "true");
  EXPECT_EQ(emptied.back(), (std::pair<std::string, std::string>{"report.automatic", "true"}));

  // The account is a setting.
  ReportSettings other = fixedSettings();
  other.login = "someone_else";
  other.password = "other";
  const Form changed = ClientFuncs::buildEaFormParameters(ErrorReportFuncs::toErrorReport(*data, Reporting::SANITIZED), other);
  EXPECT_EQ(valueOf(changed, "user.login"), "someone_else");
  EXPECT_EQ(valueOf(changed, "user.password"), "other");
}

TEST(ReportForm, BlankValuesAndTheEncoding) {
  Form form;
  for (const auto& blank : {std::optional<std::string>(), std::optional<std::string>(""),
                                                 std::optional<std::string>(" \t\n")}) {
    ClientFuncs::appendNonEmpty(form, "blank", blank);
  }
  EXPECT_TRUE(form.empty());
  // The value is kept whole, with its leading space: blankness decides whether a pair is added,
  // but nothing is trimmed.
  ClientFuncs::appendNonEmpty(form, "a b", std::string(" x&y=z/é*-._~"));
  // The space becomes +, & becomes %26, = becomes %3D and / becomes %2F, while é gives its two
  // UTF-8 bytes, %C3%A9. The marks * - . _ pass unchanged but ~ does not, unlike in ordinary URL
  // encoding, so a general URL encoder would fail here.
  EXPECT_EQ(ClientFuncs::encodeForm(form), "a+b=+x%26y%3Dz%2F%C3%A9*-._%7E");
  EXPECT_EQ(ClientFuncs::statusText(500), "500 Internal Server Error");
  EXPECT_EQ(ClientFuncs::statusText(0), "null");
}

class HostIdTest : public ::testing::Test {
 protected:
  static std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static void write(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }
  app::daemon::testing::TempDir temp_{"vhid-"};
  // Initialised from temp_, so it has to stay declared below it.
  const fs::path dir_ = temp_.path();
};

TEST_F(HostIdTest, MadeOnceKeptAfterwardsAndReplacedWhenInvalid) {
  // Neither data nor nested exists yet, so this also needs the parent directories to be created.
  const fs::path file = dir_ / "data" / "nested" / "host_id";
  const auto made = DaemonHostId::readOrGenerate(file);
  ASSERT_TRUE(made);
  EXPECT_TRUE(DaemonHostId::isValid(*made)) << *made;
  EXPECT_EQ(read(file), *made);  // no line break
  EXPECT_EQ(DaemonHostId::readOrGenerate(file), made);

  // Blanks round a valid id are trimmed for the answer, but the file stays as it was: it is
  // written when it holds no valid id to keep.
  write(file, "  " + *made + "\n");
  EXPECT_EQ(DaemonHostId::readOrGenerate(file), made);
  EXPECT_EQ(read(file), "  " + *made + "\n");  // not rewritten

  write(file, "not-a-uuid");
  const auto replaced = DaemonHostId::readOrGenerate(file);
  ASSERT_TRUE(replaced);
  EXPECT_NE(replaced, made);
  EXPECT_EQ(read(file), *replaced);

  // In turn: no text; groups of 7 and 13 digits in place of 8 and 12, which still make 36
  // characters; braces round a valid id; no hyphens; and g, which is not a hexadecimal digit. A
  // check of the length alone would pass the second and the last.
  for (const char* invalid : {"", "0000000-0000-4000-8000-0000000000012", "{00000000-0000-4000-8000-000000000001}",
                              "00000000000040008000000000000001", "0000000g-0000-4000-8000-000000000001"}) {
    EXPECT_FALSE(DaemonHostId::isValid(invalid)) << invalid;
  }
}

TEST_F(HostIdTest, AFileThatCannotBeWrittenGivesNone) {
  const auto recording = std::make_shared<app::logger::RecordingLogger>();
  auto restore = app::logger::Companion::instance()->setGlobalDelegate(recording);
  write(dir_ / "plain", "a file where the data directory should be");  // unwritable even for root
  EXPECT_EQ(DaemonHostId::readOrGenerate(dir_ / "plain" / "host_id"), std::nullopt);
  // Counts the attempts expected to fail, so the list at the end has the right length where the
  // second one is skipped.
  size_t failures = 1;
#ifndef _WIN32
  // A directory's mode bars creating files in it on POSIX only, and root writes into it anyway.
  if (::geteuid() != 0) {
    // Reading and entering stay allowed and writing is taken away, so the id cannot be created
    // although the directory exists.
    fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(DaemonHostId::readOrGenerate(dir_ / "host_id"), std::nullopt);
    EXPECT_FALSE(fs::exists(dir_ / "host_id.tmp"));
    failures = 2;
  }
#endif
  // One warning for each failed attempt and nothing else at that level.
  EXPECT_EQ(recording->messages(app::logger::Level::WARN),
            std::vector<std::string>(failures, "Failed to obtain a stable host id for error reporting"));
}

}  // namespace
}  // namespace app::daemon::observability::corvane
