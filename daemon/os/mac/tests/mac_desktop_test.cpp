// The macOS pieces that run anywhere: the snapshot script read back by bash, the helper registration
// run with a stand-in for /usr/bin/open (absent here), the periodic check and the locator through a
// stand-in LaunchServices, the open commands and the read check on real files.

#include "daemon/entities/testsupport/entities_test_support.h"
#include "daemon/os/mac/mac_desktop.h"
#include "kernel/runtime/runtime.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace app::daemon::os::mac {
namespace {

namespace rt = quill::runtime;
using app::entities::testing::CapturedLog;
using app::entities::testing::TempDir;
using app::logger::Level;
using rt::Task;

// Answers from the handler field, which a test sets to the application that should own the scheme,
// and records each scheme it was asked for. It knows the path of one identifier; any other counts
// as not installed.
class StandInLaunchServices final : public LaunchServicesApi {
 public:
  std::optional<std::string> defaultHandlerBundleId(const std::string& scheme) override {
    schemes.push_back(scheme);
    return handler;
  }
  std::optional<std::string> applicationPath(const std::string& bundleId) override {
    return bundleId == "com.velmora.satchel" ? std::optional<std::string>("/Applications/Velmora Satchel.app") : std::nullopt;
  }
  std::optional<std::string> handler;
  std::vector<std::string> schemes;
};

// A temporary installation with a run function that records commands instead of starting them. The
// snapshot base starts empty, so a test that wants the script sets it.
struct Fixture {
  TempDir temp;
  MacInstallation installation{temp.path() / "velmorad.app", temp.path() / "current", temp.path() / "current/velmorad", std::nullopt};
  std::shared_ptr<StandInLaunchServices> services = std::make_shared<StandInLaunchServices>();
  std::vector<std::vector<std::string>> runs;
  CommandRunner::CommandResult answer{0, {std::string(), nullptr}};
  // The handler gets a copy of installation, so a test has to change that before calling this. The
  // lambda refers to the fixture itself: answer can be changed afterwards, runs fills up here, and
  // the fixture must outlive the handler.
  MacUriSchemeHandler handler() {
    return MacUriSchemeHandler(installation, services, [this](std::vector<std::string> command) -> Task<CommandRunner::CommandResult> {
      runs.push_back(command);
      co_return answer;
    });
  }
  Fixture() { std::filesystem::create_directories(installation.currentBundleDirectory); }
};

std::string read(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(MacSnapshotScript, FourLinesThatBashReadsBackUnchanged) {
  Fixture f;
  // The base holds the characters that are special inside double quotes, plus a single quote that
  // must stay as it is. The executable's name has a space and a dollar sign, to test its escaping
  // as well.
  const std::string base = "/snap/it's \"q\" $HOME `id` \\x";
  f.installation.daemonExecutable = f.temp.path() / "current" / "velmorad $x";
  const auto record = f.temp.path() / "record";
  std::ofstream(f.installation.daemonExecutable) << "#!/bin/sh\nprintf '%s\\n' \"$VELMORA_DAEMON_SNAPSHOT_BASE_PATH\" \"$@\" > '"
                                                  << record.string() << "'\n";
  std::filesystem::permissions(f.installation.daemonExecutable, std::filesystem::perms::owner_all);
  f.installation.snapshotBase = base;
  f.handler().writeSnapshotUriHandlerScript();
  const auto script = f.temp.path() / "current" / "snapshot-uri-handler.sh";
  EXPECT_EQ(std::filesystem::status(script).permissions() & std::filesystem::perms::all, std::filesystem::perms(0755));
  const std::vector<std::string> command = {"/bin/bash", script.string(), "velmora://x?a=$b"};
  // The script is really run by bash, so the test checks what the shell reads back and not just
  // the text that was written.
  const auto result = rt::RunBlocking([&]() -> Task<CommandRunner::CommandResult> {
    co_return co_await CommandRunner::runCapturingOutput(command);
  }, rt::Context(rt::dispatchers::Default()));
  EXPECT_EQ(result.exitCode, 0) << result.Text();
  EXPECT_EQ(read(record), base + "\nhandleUri\nvelmora://x?a=$b\n");

  f.installation.snapshotBase = "/snap/base";
  f.installation.daemonExecutable = "/bundles/current/velmorad.app/Contents/MacOS/velmorad";
  f.handler().writeSnapshotUriHandlerScript();
  // Plain values need no escapes, so the exact text of the script can be compared here. The
  // executable doesn't exist, since this script isn't run.
  EXPECT_EQ(read(script), "#!/bin/bash\nset -eux\nexport VELMORA_DAEMON_SNAPSHOT_BASE_PATH=\"/snap/base\"\n"
                          "exec \"/bundles/current/velmorad.app/Contents/MacOS/velmorad\" handleUri \"$1\"\n");
  // The script from before is removed first; otherwise it would still be there and hide that a
  // blank base writes nothing.
  std::filesystem::remove(script);
  f.installation.snapshotBase = "  ";
  f.handler().writeSnapshotUriHandlerScript();
  EXPECT_FALSE(std::filesystem::exists(script));
}

TEST(MacRegistration, TheHelperRunAndItsOutcomes) {
  {
    Fixture f;
    // The helper bundle doesn't exist in this fixture, so registration throws before it runs a
    // command or uses the scope.
    EXPECT_THROW(rt::RunBlocking([&]() -> Task<void> { co_await f.handler().registerSystemUriSchemeHandler(rt::Scope()); }),
                 quill::util::IOException);
    EXPECT_TRUE(f.runs.empty());
  }
  Fixture f;
  std::filesystem::create_directories(f.temp.path() / "real-helper");
  std::filesystem::create_directories(f.installation.helperBundle().parent_path());
  // A link is enough for the existence check, which follows it. The command compared below has the
  // path of the link, which shows that the path isn't resolved to its target.
  std::filesystem::create_directory_symlink(f.temp.path() / "real-helper", f.installation.helperBundle());
  CapturedLog log;
  const auto handler = f.handler();
  // Exit code 1 with output of just white space: registration logs an error with "<empty>" and
  // carries on to start the periodic check.
  f.answer = {1, {std::string("  \n"), nullptr}};
  rt::RunBlocking([&]() -> Task<void> {
    try {
      // The periodic check would keep the scope open for good, so the body cancels it once
      // registration has returned. The resulting CancellationException is expected and swallowed.
      co_await rt::SupervisorScope([&](rt::Scope scope) -> Task<void> {
        co_await handler.registerSystemUriSchemeHandler(scope);
        scope.job()->Cancel();  // ends the periodic check
      });
    } catch (const rt::CancellationException&) {
    }
  });
  ASSERT_EQ(f.runs.size(), 1u);
  EXPECT_EQ(f.runs[0], (std::vector<std::string>{"/usr/bin/open", "-a", f.installation.helperBundle().string(), "--args", "--register"}));
  EXPECT_EQ(log.messages(Level::ERROR), std::vector<std::string>{"Helper process exited with code:1, output=<empty>"});

  // No text but a stored failure stands for output that couldn't be read. In that case the call
  // throws, and the message gives the exit code.
  f.answer = {2, {std::nullopt, std::make_exception_ptr(quill::util::IOException("malformed"))}};
  try {
    rt::RunBlocking([&]() -> Task<void> { co_await handler.registerViaHelper(); });
    ADD_FAILURE() << "registered";
  } catch (const quill::util::IOException& e) {
    EXPECT_STREQ(e.what(), "Failed to read helper process output (exit code: 2)");
  }
}

TEST(MacRegistration, ThePeriodicCheckRegistersAgainOnlyWhenAnotherAppTookTheScheme) {
  Fixture f;
  const auto handler = f.handler();
  const auto check = [&] { return rt::RunBlocking([&]() -> Task<bool> { co_return co_await handler.checkDefaultHandler(); }); };
  // The three states in turn: the helper owns the scheme and nothing is run, another application
  // owns it, and nobody does. The last two each run the helper, hence two runs for three queries.
  f.services->handler = MacUriSchemeHandler::HELPER_BUNDLE_ID;
  EXPECT_FALSE(check());
  f.services->handler = "com.other.app";
  EXPECT_TRUE(check());
  f.services->handler = std::nullopt;
  EXPECT_TRUE(check());
  EXPECT_EQ(f.runs.size(), 2u);
  EXPECT_EQ(f.services->schemes, (std::vector<std::string>{"velmora", "velmora", "velmora"}));
}

TEST(MacCommands, OpenTheApplicationItselfAndFindItThroughLaunchServices) {
  Fixture f;
  EXPECT_EQ(f.handler().appUriHandlerCommand("/Applications/Velmora Satchel.app", "velmora://x/y"),
            (std::vector<std::string>{"/usr/bin/open", "-n", "-a", "/Applications/Velmora Satchel.app", "--args", "velmora://x/y"}));
  f.services->handler = "com.velmora.satchel";
  EXPECT_EQ(MacSatchelAppLocator(f.services).findSatchelApp(), std::filesystem::path("/Applications/Velmora Satchel.app"));
  // Here the scheme has a handler but no application is found for its identifier. In the next case
  // there is no handler at all. Both end as none.
  f.services->handler = "com.unknown";
  EXPECT_EQ(MacSatchelAppLocator(f.services).findSatchelApp(), std::nullopt);
  f.services->handler = std::nullopt;
  EXPECT_EQ(MacSatchelAppLocator(f.services).findSatchelApp(), std::nullopt);
}

#if !defined(__APPLE__)
// Holds for either implementation that may be linked off macOS: the one that finds no frameworks
// to open and the one that answers none directly.
TEST(MacCommands, OffMacOsTheSystemLaunchServicesAnswerNone) {
  const auto services = nativeLaunchServices();
  ASSERT_TRUE(services);
  EXPECT_EQ(services->defaultHandlerBundleId("velmora"), std::nullopt);
  EXPECT_EQ(services->applicationPath("com.velmora.satchel"), std::nullopt);
  EXPECT_EQ(MacSatchelAppLocator(services).findSatchelApp(), std::nullopt);
}
#endif

TEST(MacFileAccess, OnlyARefusedOpenIsADenial) {
  TempDir temp;
  const auto file = temp.path() / "readable";
  std::ofstream(file) << "x";
  const auto fifo = temp.path() / "fifo";
  // A pipe that nobody writes to: an ordinary open for reading would wait here and hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(MacFileAccess::isReadDeniedByTccSafe(file));
  // A missing file fails to open as well, but with another error than the refusal looked for, so
  // it isn't a denial.
  EXPECT_FALSE(MacFileAccess::isReadDeniedByTccSafe(temp.path() / "missing"));
  EXPECT_FALSE(MacFileAccess::isReadDeniedByTccSafe(fifo));  // no writer, and no wait for one
}

}  // namespace
}  // namespace app::daemon::os::mac
