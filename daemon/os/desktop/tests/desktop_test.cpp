// The command-line URI launcher's diagnostics on real programs, the native-failure text and the
// start-up step's switch and containment.

#include "applib/logger/recording_logger.h"
#include "daemon/os/desktop/desktop.h"
#include "kernel/runtime/runtime.h"

#include <gtest/gtest.h>

namespace app::daemon::os::desktop {
namespace {

namespace rt = quill::runtime;
using rt::Task;

// The system's own shell running `script`, the link its last argument.
std::vector<std::string> shellCommand(const std::string& script) {
#if defined(_WIN32)
  return {"cmd.exe", "/c", script};
#else
  return {"/bin/sh", "-c", script, "sh"};
#endif
}

std::string openFailure(const std::string& script, const std::string& link) {
  try {
    rt::RunBlocking([&]() -> Task<void> {
      const std::vector<std::string> command = shellCommand(script);
      co_await CommandLineUriLauncher::openUri(command, Uri::parse(link));
    }, rt::Context(rt::dispatchers::Default()));
  } catch (const quill::util::IOException& e) {
    return e.what();
  }
  return "opened";
}

TEST(CommandLineUriLauncher, DiagnosticsNameTheLoggableLinkTheExitAndTheOutput) {
#if defined(_WIN32)
  const std::pair<const char*, const char*> cases[] = {
      {"echo fine& exit 0", "opened"},
      {"exit 3", "Failed to open URI velmora://h/p. Exit code: 3"},
      {"echo one& echo two>&2& exit 1", "Failed to open URI velmora://h/p. Exit code: 1. Standard out/err:\n> one\n> two"},
  };
#else
  const std::pair<const char*, const char*> cases[] = {
      {"echo fine; exit 0", "opened"},
      {"exit 3", "Failed to open URI velmora://h/p. Exit code: 3"},
      {"printf '  \\n\\t'; exit 3", "Failed to open URI velmora://h/p. Exit code: 3"},
      {"echo one; echo two >&2; exit 1", "Failed to open URI velmora://h/p. Exit code: 1. Standard out/err:\n> one\n> two"},
      {"printf 'a\\r\\nb\\rc'; exit 1", "Failed to open URI velmora://h/p. Exit code: 1. Standard out/err:\n> a\n> b\n> c"},
      {"echo \"cannot open $1\"; exit 4", "Failed to open URI velmora://h/p. Exit code: 4. Standard out/err:\n> cannot open velmora://h/p"},
  };
#endif
  for (const auto& [script, message] : cases) {
    EXPECT_EQ(openFailure(script, "velmora://h/p?attempt_token=secret#frag"), message) << script;
  }
}

TEST(CommandLineUriLauncher, AProgramThatCannotStartIsTheCause) {
  try {
    rt::RunBlocking([&]() -> Task<void> {
      const std::vector<std::string> command = {"/nonexistent/opener"};
      co_await CommandLineUriLauncher::openUri(command, Uri::parse("https://h/x?q#f"));
    }, rt::Context(rt::dispatchers::Default()));
    ADD_FAILURE() << "opened";
  } catch (const quill::util::IOException& e) {
    EXPECT_STREQ(e.what(), "Failed to open URI https://h/x");
    EXPECT_TRUE(quill::util::FindCause<app::daemon::os::process::ProcessStartException>(e.cause()));
  }
}

TEST(LastNativeError, MessageIsTheCodeInHexAndTheCall) {
  EXPECT_STREQ(LastNativeErrorException(5, "ShellExecuteEx").what(), "0x00000005 ShellExecuteEx");
  EXPECT_STREQ(LastNativeErrorException(-1, "ShellExecuteEx", "velmora://x").what(), "0xffffffff ShellExecuteEx velmora://x");
  errno = 13;
  EXPECT_EQ(LastNativeErrorException("open").errorCode, 13);
}

class FailingHandler final : public SystemUriSchemeHandler {
 public:
  std::vector<std::string> appUriHandlerCommand(const std::filesystem::path&, const std::string&) const override { return {}; }
  Task<void> registerSystemUriSchemeHandler(rt::Scope) const override {
    ++calls;
    throw quill::util::IOException("no desktop");
    co_return;
  }
  mutable int calls = 0;
};

TEST(SchemeRegistrationAtStartup, TheSwitchAndTheContainment) {
  auto sink = std::make_shared<app::logger::RecordingLogger>();
  auto handle = app::logger::Companion::instance()->setGlobalDelegate(sink);
  FailingHandler handler;
  rt::RunBlocking([&]() -> Task<void> {
    co_await registerUriSchemeAtStartup(handler, false, rt::Scope());
    co_await registerUriSchemeAtStartup(handler, true, rt::Scope());
  });
  EXPECT_EQ(handler.calls, 1);
  EXPECT_EQ(sink->messages(app::logger::Level::INFO), std::vector<std::string>{"System URI scheme handler is turned off"});
  EXPECT_EQ(sink->messages(app::logger::Level::ERROR), std::vector<std::string>{"'registerSystemUriSchemeHandler' failed"});
}

}  // namespace
}  // namespace app::daemon::os::desktop
