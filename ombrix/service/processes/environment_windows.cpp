// The user's environment and login shell on Windows: the agent's own block, the registry, or what the
// agent's `print-env` prints inside PowerShell after the user's profile has run (the registry in its
// place when that fails or prints nothing); and executables along the login PATH.

#include <boost/asio/this_coro.hpp>
#include <chrono>

#include "ombrix/entry/lifecycle/agent_runtime.h"
#include "ombrix/entry/lifecycle/random_text.h"
#include "ombrix/logging/log.h"
#include "ombrix/logging/text_forms.h"
#include "ombrix/service/processes/environment_traces.h"
#include "ombrix/service/processes/process_service.h"
#include "ombrix/service/processes/shell_env_reader.h"
#include "ombrix/windows/environment_reading.h"
#include "ombrix/windows/launch_preparation.h"
#include "ombrix/windows/platform.h"
#include "ombrix/windows/wide_text.h"
#include "ombrix/windows/windows_path.h"

namespace ombrix::service::processes {

namespace {

namespace asio = boost::asio;
namespace win = ombrix::windows;
constexpr std::string_view kWindows = "ombrix_service::processes::windows";
constexpr std::string_view kDefinition = "ombrix_service::processes::definition";
constexpr std::size_t kBoundaryLength = 59;

// The first directory of the agent's PATH that holds `name`.
std::optional<std::u16string> InSearchPath(const win::LaunchHost& host, std::u16string_view name) {
  auto path = host.Variable(u"PATH");
  if (!path) return std::nullopt;
  for (const auto& directory : win::SplitSearchPath(*path)) {
    auto candidate = win::JoinPath(directory, name);
    if (host.Exists(candidate)) return candidate;
  }
  return std::nullopt;
}

win::PowerShellLookup LookupOn(const win::LaunchHost& host) {
  win::PowerShellLookup lookup;
  lookup.search = [&host](const std::string& name) -> std::optional<std::string> {
    auto found = InSearchPath(host, win::Utf16Of(name));
    if (!found) return std::nullopt;
    return win::StrictUtf8Of(*found);
  };
  lookup.exists = [&host](const std::string& path) { return host.Exists(win::Utf16Of(path)); };
  if (auto root = host.Variable(u"SystemRoot")) lookup.system_root = win::StrictUtf8Of(*root);
  return lookup;
}

asio::awaitable<win::EnvironmentRead> ReadWithPowerShell(transport::ShutdownSignal running) {
  auto host = win::platform::MakeLaunchHost();
  auto powershell = win::FindPowerShell(LookupOn(*host));
  if (!powershell) co_return std::string(win::kPowerShellNotFound);
  auto own = win::platform::OwnExecutablePath();
  if (auto* failure = std::get_if<win::WindowsFailure>(&own)) co_return win::platform::SystemErrorText(failure->hresult.value_or(0));
  auto& own_path = std::get<std::u16string>(own);
  auto agent = win::StrictUtf8Of(own_path);
  if (!agent) co_return "ombrix path is not UTF-8: " + logging::DebugQuote(win::LossyUtf8Of(own_path));
  const std::string boundary = lifecycle::RandomText(kBoundaryLength);
  spawning::Command command;
  command.program = *powershell;
  command.arguments = win::PowerShellArguments(win::PowerShellEnvCommand(*agent, boundary));
  command.env = spawning::EnvPolicy::Inherit();
  OMBRIX_DEBUG(kWindows, "Spawning PowerShell to read env", {logging::Raw("command", spawning::TextOf(command))});
  co_return co_await ReadEnvironmentOfChild(std::move(command), spawning::StderrMode::kSeparate, boundary,
                                            std::move(running));
}

win::EnvironmentSources SourcesOf(const win::LaunchHost& host, transport::ShutdownSignal running) {
  win::EnvironmentSources sources;
  sources.own_process = [&host] { return host.OwnEnvironment(); };
  sources.read_key = [](win::EnvironmentKey key) { return win::platform::ReadEnvironmentKey(key); };
  sources.expand = [&host](const std::u16string& text) { return host.Expand(text); };
  sources.powershell = [running]() { return ReadWithPowerShell(running); };
  return sources;
}

win::EnvVariablesMode ModeOf(EnvMode mode) {
  switch (mode) {
    case EnvMode::kMinimal: return win::EnvVariablesMode::kMinimal;
    case EnvMode::kLoginNonInteractive: return win::EnvVariablesMode::kLoginNonInteractive;
    case EnvMode::kLoginInteractive: break;
  }
  return win::EnvVariablesMode::kLoginInteractive;
}

// Every one of `directories` that holds `name` as a file, in order.
std::vector<std::string> SearchIn(const std::vector<std::u16string>& directories, const std::u16string& name) {
  std::vector<std::string> found;
  for (const auto& directory : directories) {
    auto candidate = win::JoinPath(directory, name);
    if (win::platform::IsNonDirectory(candidate)) found.push_back(win::LossyUtf8Of(candidate));
  }
  return found;
}

}  // namespace

asio::awaitable<std::string> ProcessService::GetUserLoginShell() {
  auto lookup = []() -> asio::awaitable<std::string> {
    auto host = win::platform::MakeLaunchHost();
    co_return win::LoginShellOf(LookupOn(*host));
  };
  co_return co_await TracedLoginShell(lookup());
}

asio::awaitable<EnvOutcome> ProcessService::GetEnvironmentVariables(EnvMode mode) {
  auto body = [](EnvMode mode, transport::ShutdownSignal running) -> asio::awaitable<EnvOutcome> {
    auto host = win::platform::MakeLaunchHost();
    auto sources = SourcesOf(*host, std::move(running));
    co_return co_await win::GetEnvironmentVariables(ModeOf(mode), sources);
  };
  co_return co_await TracedEnvironment(mode, body(mode, running_));
}

asio::awaitable<std::vector<std::string>> ProcessService::FindExeInPath(std::string binary_name) {
  auto body = [](ProcessService* self, std::string name) -> asio::awaitable<std::vector<std::string>> {
    const auto wide = win::Utf16Of(name);
    if (win::ComponentCount(wide) <= 1 && name.find_first_of("/\\") == std::string::npos) {
      auto directories = win::SplitSearchPath(win::Utf16Of(co_await self->SearchPath()));
      // Named: g++ 12 may destroy a lambda temporary inside a co_await expression twice.
      auto search = [directories, wide] { return SearchIn(directories, wide); };
      co_return co_await lifecycle::RunBlocking(std::move(search));
    }
    auto parent = win::ParentOf(wide);
    auto file = win::FileNameOf(wide);
    if (!win::IsAbsolute(wide) || !parent || !file) {
      OMBRIX_WARN(kDefinition, "Should be either absolute path to executable of plain filename to search, got: " + name);
      co_return std::vector<std::string>{};
    }
    std::vector<std::u16string> directory{*parent};
    std::u16string file_name(*file);
    auto search = [directory, file_name] { return SearchIn(directory, file_name); };
    co_return co_await lifecycle::RunBlocking(std::move(search));
  };
  co_return co_await TracedExeSearch(binary_name, body(this, binary_name));
}

}  // namespace ombrix::service::processes
