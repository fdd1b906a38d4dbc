// The Windows scheme registration and the application manager's locator over applib's in-memory
// registry, and the shell launcher's failure text through a stand-in shell.

#include "applib/os/platform/in_memory_windows.h"
#include "daemon/os/win/win_desktop.h"
#include "kernel/base/native_text.h"
#include "kernel/runtime/runtime.h"

#include <gtest/gtest.h>

#include <map>

namespace app::daemon::os::win {
namespace {

namespace rt = quill::runtime;
using app::os::platform::InMemoryWindows;
using app::os::platform::kHkeyCurrentUser;
using app::os::win::Win32RegistryHelper;
using rt::Task;

constexpr const char* kCommandKey = "Software\\Classes\\velmora\\shell\\open\\command";

struct Registry {
  std::shared_ptr<InMemoryWindows> windows = std::make_shared<InMemoryWindows>();
  std::shared_ptr<Win32RegistryHelper> helper = std::make_shared<Win32RegistryHelper>(windows);
};

std::optional<std::string> registered(std::map<std::string, std::string> variables, const std::string& executable) {
  Registry registry;
  WinUriSchemeHandler handler(registry.helper, executable, [variables](const std::string& name) -> std::optional<std::string> {
    const auto found = variables.find(name);
    if (found == variables.end()) return std::nullopt;
    return found->second;
  });
  rt::RunBlocking([&]() -> Task<void> { co_await handler.registerSystemUriSchemeHandler(rt::Scope()); });
  EXPECT_EQ(registry.helper->readRegValue(kHkeyCurrentUser, "Software\\Classes\\velmora", "URL Protocol"), "\"\"");
  EXPECT_EQ(registry.helper->readRegValue(kHkeyCurrentUser, "Software\\Classes\\velmora", ""), "\"URL: velmora Protocol\"");
  return registry.helper->readProtocolHandler("velmora");
}

TEST(WinSchemeRegistration, TheCommandLineOfEachInstallation) {
  const std::string exe = "C:\\Users\\me\\AppData\\Local\\Velmora\\current\\velmorad.exe";
  const std::string spaced = "C:\\Program Files\\Velmora\\velmorad.exe";
  const std::string named = "C:\\Users\\Jörg Жук 李\\AppData\\Local\\Velmora\\current\\velmorad.exe";
  struct Case {
    const char* name;
    std::map<std::string, std::string> variables;
    std::string executable;
    std::string command;
  };
  const Case cases[] = {
      {"normal", {}, exe, exe + " handleUri \"%1\""},
      {"spaced executable", {}, spaced, "\"" + spaced + "\" handleUri \"%1\""},
      {"executable named outside ASCII", {}, named, "\"" + named + "\" handleUri \"%1\""},
      {"snapshot without launcher", {{"VELMORA_DAEMON_SNAPSHOT_BASE_PATH", "C:\\snap"}}, exe, exe + " handleUri \"%1\""},
      {"blank launcher", {{"VELMORA_DAEMON_SNAPSHOT_BASE_PATH", "C:\\snap"}, {"VELMORA_DAEMON_URL_HANDLER_LAUNCHER", "  "}}, exe,
       exe + " handleUri \"%1\""},
      {"launcher without snapshot", {{"VELMORA_DAEMON_URL_HANDLER_LAUNCHER", "C:\\l.exe"}}, exe, exe + " handleUri \"%1\""},
      {"snapshot launcher",
       {{"VELMORA_DAEMON_SNAPSHOT_BASE_PATH", "C:\\snap base\\"}, {"VELMORA_DAEMON_URL_HANDLER_LAUNCHER", "C:\\l.exe"}}, exe,
       "C:\\l.exe \"C:\\snap base\\\\\" " + exe + " \"%1\""},
      {"snapshot base unquoted",
       {{"VELMORA_DAEMON_SNAPSHOT_BASE_PATH", "C:\\snap\\"}, {"VELMORA_DAEMON_URL_HANDLER_LAUNCHER", "C:\\l.exe"}}, exe,
       "C:\\l.exe C:\\snap\\ " + exe + " \"%1\""},
  };
  for (const auto& c : cases) EXPECT_EQ(registered(c.variables, c.executable), c.command) << c.name;
}

TEST(WinSatchelLocator, FindsTheManagersDirectoryFromTheOpenCommand) {
  const std::pair<const char*, std::optional<std::filesystem::path>> cases[] = {
      {"\"C:\\Program Files\\Satchel\\velmora-satchel.exe\" \"%1\"", std::filesystem::path("C:\\Program Files\\Satchel")},
      {"C:\\Satchel\\velmora-satchel.exe %1", std::filesystem::path("C:\\Satchel")},
      {"\"C:\\Users\\Jörg Жук 李\\Satchel\\velmora-satchel.exe\" \"%1\"", quill::util::PathOfUtf8("C:\\Users\\Jörg Жук 李\\Satchel")},
      {"C:\\Velmora\\velmorad.exe handleUri \"%1\"", std::nullopt},
      {"\"C:\\Program Files\\Velmora\\velmorad.exe\" handleUri \"%1\"", std::nullopt},
      {"C:\\Satchel\\Velmora-Satchel.exe %1", std::nullopt},
  };
  for (const auto& [command, found] : cases) {
    Registry registry;
    registry.windows->putString(kHkeyCurrentUser, kCommandKey, "", command);
    EXPECT_EQ(WinSatchelAppLocator(registry.helper).findSatchelApp(), found) << command;
  }
  Registry empty;
  EXPECT_EQ(WinSatchelAppLocator(empty.helper).findSatchelApp(), std::nullopt);
  WinUriSchemeHandler handler(empty.helper, "x");
  EXPECT_EQ(handler.appUriHandlerCommand("C:\\Nowhere", "velmora://x"),
            (std::vector<std::string>{"C:\\Nowhere\\velmora-satchel.exe", "velmora://x"}));
  EXPECT_EQ(handler.appUriHandlerCommand(quill::util::PathOfUtf8("C:\\Users\\Jörg Жук 李"), "velmora://x"),
            (std::vector<std::string>{"C:\\Users\\Jörg Жук 李\\velmora-satchel.exe", "velmora://x"}));
}

class RefusingShell final : public ShellApi {
 public:
  bool shellExecuteOpen(const std::string& file, int32_t& lastError) override {
    files.push_back(file);
    lastError = 5;
    return false;
  }
  std::vector<std::string> files;
};

TEST(WinUriLauncher, ARefusalIsTheNativeFailureWithTheLoggableLink) {
  auto shell = std::make_shared<RefusingShell>();
  try {
    rt::RunBlocking([&]() -> Task<void> {
      co_await WinUriLauncher(shell).openUri(app::uri::Uri::parse("https://h/caf\xc3\xa9?token=t#f"));
    }, rt::Context(rt::dispatchers::Default()));
    ADD_FAILURE() << "opened";
  } catch (const LastNativeErrorException& e) {
    EXPECT_STREQ(e.what(), "0x00000005 ShellExecuteEx https://h/caf\xc3\xa9");
  }
  EXPECT_EQ(shell->files, std::vector<std::string>{"https://h/caf%C3%A9?token=t#f"});
}

}  // namespace
}  // namespace app::daemon::os::win
