#include "ombrix/windows/environment_reading.h"

#include "ombrix/logging/log.h"

namespace ombrix::windows {

namespace {

namespace lg = ombrix::logging;

constexpr std::string_view kTarget = "ombrix_service::processes::windows";

std::variant<std::vector<std::string>, WindowsFailure> EntriesOfKey(const EnvironmentSources& sources, EnvironmentKey key) {
  auto values = sources.read_key(key);
  if (auto* failure = std::get_if<WindowsFailure>(&values)) return *failure;
  return EntriesOfValues(std::get<std::vector<RegistryValue>>(values), sources.expand);
}

EnvironmentRead RegistryRead(const EnvironmentSources& sources) {
  auto read = ReadRegistryEnvironment(sources);
  if (auto* failure = std::get_if<WindowsFailure>(&read)) return TextOf(*failure);
  return std::get<std::vector<std::string>>(std::move(read));
}

}  // namespace

const char* NameOf(EnvVariablesMode mode) {
  switch (mode) {
    case EnvVariablesMode::kMinimal: return "Minimal";
    case EnvVariablesMode::kLoginNonInteractive: return "LoginNonInteractive";
    case EnvVariablesMode::kLoginInteractive: return "LoginInteractive";
  }
  return "";
}

std::variant<std::vector<std::string>, WindowsFailure> ReadRegistryEnvironment(const EnvironmentSources& sources) {
  auto machine = EntriesOfKey(sources, EnvironmentKey::kMachine);
  if (auto* failure = std::get_if<WindowsFailure>(&machine)) return *failure;
  auto user = EntriesOfKey(sources, EnvironmentKey::kUser);
  if (auto* failure = std::get_if<WindowsFailure>(&user)) return *failure;
  return MergeRegistryEntries(std::get<std::vector<std::string>>(machine), std::get<std::vector<std::string>>(user));
}

boost::asio::awaitable<EnvironmentRead> GetEnvironmentVariables(EnvVariablesMode mode, const EnvironmentSources& sources) {
  OMBRIX_DEBUG(kTarget, "Getting Windows env variables", {lg::Raw("mode", NameOf(mode))});
  if (mode == EnvVariablesMode::kMinimal) co_return sources.own_process();
  if (mode == EnvVariablesMode::kLoginNonInteractive) co_return RegistryRead(sources);
  auto printed = co_await sources.powershell();
  if (auto* failure = std::get_if<std::string>(&printed)) {
    OMBRIX_WARN(kTarget, "PowerShell env reading failed, falling back to registry", {lg::Str("err", *failure)});
    co_return RegistryRead(sources);
  }
  if (std::get<std::vector<std::string>>(printed).empty()) {
    OMBRIX_WARN(kTarget, "PowerShell returned an empty environment, falling back to registry");
    co_return RegistryRead(sources);
  }
  co_return printed;
}

}  // namespace ombrix::windows
