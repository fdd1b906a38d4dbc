// The application manager on a real kernel and snapshot with the real Linux locator (a desktop entry in
// temporary XDG directories) and scheme handler: where its installation is recorded, and where a
// forwarded link goes: its open link stream, a start of its executable, or nowhere.

#include "daemon/apps/satchel/satchel_app.h"
#include "daemon/apps/satchel/satchel_uri_handling.h"

#include "daemon/apps/process/process_entities.h"
#include "daemon/apps/testsupport/apps_kernel.h"
#include "daemon/os/linux/linux_desktop.h"
#include "daemon/os/uri/connections.h"

#include <gtest/gtest.h>

#include <mutex>

namespace app::daemon::applications::satchel {
namespace {

using namespace app::daemon::applications::testing;
using app::daemon::os::linux_::DesktopDirectories;
using app::daemon::os::linux_::LinuxSatchelAppLocator;
using app::daemon::os::linux_::LinuxUriSchemeHandler;
using app::logger::Level;
using tendrildb::ChangeScope;
namespace links = app::daemon::uri::handler;

// Temporary desktop directories whose application manager entry names `installation`, when given.
struct Desktop {
  explicit Desktop(const TempDir& temp) {
    dirs.userHome = temp.path() / "home";
    dirs.configDir = dirs.userHome / ".config";
    dirs.desktopEntriesDir = dirs.userHome / ".local/share/applications";
    fs::create_directories(dirs.desktopEntriesDir);
  }
  void entryFor(const fs::path& installation) const {
    std::ofstream(dirs.satchelDesktopFilePath()) << "[Desktop Entry]\nName=Satchel\nExec=" << (installation / "velmora-satchel").string()
                                                 << " %u\nMimeType=x-scheme-handler/velmora;\n";
  }
  DesktopDirectories dirs;
};

Task<void> Record(const std::string& directory) {
  auto record = [&directory](const ChangeScope& scope) { SatchelApp::createOrUpdate(scope, directory); };
  co_await ChangeFuncs::change(record);
}

std::optional<std::string> Recorded() {
  const auto app = SatchelApp::getOrNull();
  return app ? std::optional<std::string>(app->installDirectory()) : std::nullopt;
}

TEST(SatchelAppTest, TheStartUpLookupKeepsAValidRecordAndAsksTheLocatorOtherwise) {
  TempDir temp;
  Desktop desktop(temp);
  const auto installed = temp.path() / "installed";
  const auto discovered = temp.path() / "discovered";
  fs::create_directories(installed);
  fs::create_directories(discovered);
  const LinuxSatchelAppLocator locator(desktop.dirs);
  const auto snapshot = temp.path() / "db.json";
  struct Case {
    std::string name;
    std::optional<std::string> stored;
    std::optional<fs::path> entry;
    std::optional<std::string> expected;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"stored and present", installed.string(), discovered, installed.string(), "App installed at: " + installed.string()},
      {"stored but removed, found", (temp.path() / "removed").string(), discovered, discovered.string(),
       "Discovered app installation at '" + discovered.string() + "'"},
      {"stored but removed, nothing found", (temp.path() / "removed").string(), std::nullopt, (temp.path() / "removed").string(),
       "No known app installation"},
      {"nothing stored, nothing found", std::nullopt, std::nullopt, std::nullopt, "No known app installation"},
  };
  for (const auto& c : cases) {
    fs::remove(snapshot);
    fs::remove(desktop.dirs.satchelDesktopFilePath());
    if (c.entry) desktop.entryFor(*c.entry);
    CapturedLog log;
    InAppsKernel(
        [&](rt::Scope) -> Task<void> {
          if (c.stored) co_await Record(*c.stored);
          co_await SystemSatchelAppLocatorFuncs::lookForAppInstallationPath(locator);
        },
        snapshot);
    InAppsKernel(
        [&](rt::Scope) -> Task<void> {
          EXPECT_EQ(Recorded(), c.expected) << c.name;  // as the snapshot brought it back
          co_return;
        },
        snapshot);
    EXPECT_NE(log.find(c.line), nullptr) << c.name;
  }
}

// A stand-in open link stream: a URI-handler connection of `pid` that records what it receives.
struct LinkStream {
  std::mutex mutex;
  std::vector<std::string> received;
  Task<void> connect(int64_t pid) {
    auto registerIt = [this, pid](const ChangeScope& scope) {
      links::UriHandlerConnection::register_(scope, pid, [this](app::uri::Uri uri) -> Task<void> {
        std::lock_guard lock(mutex);
        received.push_back(uri.text());
        co_return;
      });
    };
    co_await ChangeFuncs::change(registerIt);
  }
};

TEST(SatchelAppTest, ALinkGoesOverTheRunningManagersStreamElseStartsItsExecutable) {
  TempDir temp;
  FakeInstallations installs(temp);
  const auto installation = temp.path() / "satchel";
  installs.writeLauncher(installation / "velmora-satchel");
  const auto handler = std::make_shared<const LinuxUriSchemeHandler>(Desktop(temp).dirs, fs::path("/unused"));
  LinkStream stream;
  CapturedLog log;
  InAppsKernel([&](rt::Scope) -> Task<void> {
    auto registerFallback = [&](const ChangeScope& scope) { uri::handler::SatchelAppUriHandlingFuncs::registerSatchelAppFallbackUriHandler(scope, handler); };
    co_await ChangeFuncs::change(registerFallback);
    const auto fallback = links::FallbackUriHandler::get()->getHandler();

    co_await fallback("velmora://x/y", "velmora://x/y");  // no manager at all
    EXPECT_EQ(log.messages(Level::WARN), (std::vector<std::string>{"Nowhere to forward the URI"}));

    co_await Record(installation.string());
    auto registerProcess = [](const ChangeScope& scope) { SatchelAppProcess::register_(scope, 5151); };
    co_await ChangeFuncs::change(registerProcess);
    co_await stream.connect(5151);
    co_await fallback("velmora://auth/callback?code=1", "velmora://auth/callback");
    EXPECT_EQ(stream.received, (std::vector<std::string>{"velmora://auth/callback?code=1"}));

    auto disconnect = [](const ChangeScope& scope) { scope.delete_(*links::UriHandlerConnection::getOrNull(5151)); };
    co_await ChangeFuncs::change(disconnect);
    co_await fallback("velmora://x/y?a b", "velmora://x/y");  // the process runs but does not listen
  });
  const auto report = installs.awaitLaunch();
  EXPECT_EQ(report.args, (std::vector<std::string>{"velmora://x/y?a b"}));
  EXPECT_EQ(report.input, "eof");
  EXPECT_EQ(report.output, kNullDevice);
  EXPECT_EQ(report.error, kNullDevice);
  EXPECT_FALSE(report.markerLeaked);
  EXPECT_EQ(stream.received.size(), 1u);
  EXPECT_NE(log.find("Forwarding 'velmora://x/y' to '" + installation.string() + "'..."), nullptr);
}

TEST(SatchelAppTest, OnlyOneFallbackHandlerMayBeRegistered) {
  const auto handler = std::make_shared<const LinuxUriSchemeHandler>(DesktopDirectories{}, fs::path("/unused"));
  std::string failure;
  InAppsKernel([&](rt::Scope) -> Task<void> {
    auto registerFallback = [&](const ChangeScope& scope) { uri::handler::SatchelAppUriHandlingFuncs::registerSatchelAppFallbackUriHandler(scope, handler); };
    co_await ChangeFuncs::change(registerFallback);
    try {
      co_await ChangeFuncs::change(registerFallback);
    } catch (const std::exception& error) {
      failure = error.what();
    }
  });
  EXPECT_EQ(failure, "Duplicate fallback URI handler registration");
}

}  // namespace
}  // namespace app::daemon::applications::satchel
