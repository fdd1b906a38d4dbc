#pragma once
// The user's environment on Windows by the request's mode: the agent's own block, the registry's
// machine and user keys merged, or what PowerShell prints after the user's profile has run, with the
// registry in its place when PowerShell fails or prints nothing.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "ombrix/windows/user_environment.h"

namespace ombrix::windows {

enum class EnvVariablesMode { kMinimal, kLoginNonInteractive, kLoginInteractive };
// "Minimal", "LoginNonInteractive", "LoginInteractive"
const char* NameOf(EnvVariablesMode mode);

// "name=value" entries, or the failure's text.
using EnvironmentRead = std::variant<std::vector<std::string>, std::string>;

struct EnvironmentSources {
  std::function<std::vector<std::string>()> own_process;  // the agent's block, in its order
  std::function<std::variant<std::vector<RegistryValue>, WindowsFailure>(EnvironmentKey)> read_key;
  Expander expand;
  // Starts PowerShell with the user's profile and reads what `print-env` prints there.
  std::function<boost::asio::awaitable<EnvironmentRead>()> powershell;
};

// The machine key, then the user key, merged; the first failure ends the read.
std::variant<std::vector<std::string>, WindowsFailure> ReadRegistryEnvironment(const EnvironmentSources& sources);

boost::asio::awaitable<EnvironmentRead> GetEnvironmentVariables(EnvVariablesMode mode, const EnvironmentSources& sources);

}  // namespace ombrix::windows
