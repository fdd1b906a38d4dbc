// The user's environment by mode over in-memory sources: which source answers, the registry in
// PowerShell's place (with its warning) when PowerShell fails or prints nothing, and the registry's
// failure as the answer when it cannot be read either.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "ombrix/logging/testing/captured_log.h"
#include "ombrix/windows/environment_reading.h"
#include "ombrix/windows/wide_text.h"

namespace {

namespace asio = boost::asio;
using namespace ombrix::windows;
using ombrix::logging::testing::CapturedLog;
using Entries = std::vector<std::string>;

struct Sources {
  std::vector<RegistryValue> machine{{u"Path", kRegSz, u"C:\\A"}, {u"TEMP", kRegSz, u"C:\\m"}};
  std::vector<RegistryValue> user{{u"PATH", kRegSz, u"C:\\B"}};
  EnvironmentRead powershell = Entries{"FROM=ps"};
  std::vector<std::string> asked;

  EnvironmentSources Make() {
    EnvironmentSources sources;
    sources.own_process = [this] {
      asked.push_back("own");
      return Entries{"OWN=1"};
    };
    sources.read_key = [this](EnvironmentKey key) -> std::variant<std::vector<RegistryValue>, WindowsFailure> {
      asked.push_back(key == EnvironmentKey::kMachine ? "machine" : "user");
      return key == EnvironmentKey::kMachine ? machine : user;
    };
    sources.expand = [](const std::u16string& text) -> std::variant<std::u16string, WindowsFailure> { return text; };
    sources.powershell = [this]() -> asio::awaitable<EnvironmentRead> {
      asked.push_back("powershell");
      co_return powershell;
    };
    return sources;
  }
};

EnvironmentRead Read(EnvVariablesMode mode, const EnvironmentSources& sources) {
  asio::io_context io;
  auto read = asio::co_spawn(io, GetEnvironmentVariables(mode, sources), asio::use_future);
  io.run();
  return read.get();
}
EnvironmentRead Read(EnvVariablesMode mode, Sources& sources) { return Read(mode, sources.Make()); }

std::set<std::string> Sorted(const EnvironmentRead& read) {
  const auto& entries = std::get<Entries>(read);
  return {entries.begin(), entries.end()};
}

TEST(EnvironmentReading, EachModeAsksItsOwnSource) {
  Sources sources;
  EXPECT_EQ(std::get<Entries>(Read(EnvVariablesMode::kMinimal, sources)), Entries{"OWN=1"});
  EXPECT_EQ(sources.asked, Entries{"own"});

  sources.asked.clear();
  EXPECT_EQ(Sorted(Read(EnvVariablesMode::kLoginNonInteractive, sources)),
            (std::set<std::string>{"Path=C:\\B;C:\\A", "TEMP=C:\\m"}));
  EXPECT_EQ(sources.asked, (Entries{"machine", "user"}));

  sources.asked.clear();
  EXPECT_EQ(std::get<Entries>(Read(EnvVariablesMode::kLoginInteractive, sources)), Entries{"FROM=ps"});
  EXPECT_EQ(sources.asked, Entries{"powershell"});
}

TEST(EnvironmentReading, TheRegistryStandsInForPowerShell) {
  struct Case {
    const char* name;
    EnvironmentRead powershell;
    const char* warning;
  };
  const Case cases[] = {
      {"PowerShell fails", std::string("powershell.exe / pwsh.exe not found in PATH or System32"),
       "PowerShell env reading failed, falling back to registry err=\"powershell.exe / pwsh.exe not found in PATH or System32\""},
      {"PowerShell prints nothing", Entries{}, "PowerShell returned an empty environment, falling back to registry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog log;
    Sources sources;
    sources.powershell = c.powershell;
    EXPECT_EQ(Sorted(Read(EnvVariablesMode::kLoginInteractive, sources)),
              (std::set<std::string>{"Path=C:\\B;C:\\A", "TEMP=C:\\m"}));
    EXPECT_EQ(sources.asked, (Entries{"powershell", "machine", "user"}));
    EXPECT_EQ(log.LinesWith({"WARN ombrix_service::processes::windows", c.warning}).size(), 1u) << log.Text();
  }
}

TEST(EnvironmentReading, TheRegistryFailureIsTheAnswer) {
  struct Case {
    const char* name;
    EnvVariablesMode mode;
    bool machine_fails;
    Entries asked;
  };
  const Case cases[] = {
      {"a REG_DWORD in the user key", EnvVariablesMode::kLoginNonInteractive, false, {"machine", "user"}},
      {"the machine key cannot be read: the user key is not asked", EnvVariablesMode::kLoginNonInteractive, true,
       {"machine"}},
      {"after a failed PowerShell", EnvVariablesMode::kLoginInteractive, false, {"powershell", "machine", "user"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sources sources;
    sources.powershell = std::string("timed out");
    sources.user.push_back({u"Count", 4, std::u16string(u"\x0001\x0000", 2)});
    auto made = sources.Make();
    if (c.machine_fails) {
      made.read_key = [&sources](EnvironmentKey key) -> std::variant<std::vector<RegistryValue>, WindowsFailure> {
        sources.asked.push_back(key == EnvironmentKey::kMachine ? "machine" : "user");
        if (key == EnvironmentKey::kMachine) return WindowsFailure::System(222);
        return sources.user;
      };
    }
    EXPECT_EQ(std::get<std::string>(Read(c.mode, made)), "0x800700DE");  // error 222, ERROR_BAD_FILE_TYPE
    EXPECT_EQ(sources.asked, c.asked);
  }
}

}  // namespace
