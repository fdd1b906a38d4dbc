#pragma once
// The user's environment and login shell on Windows: registry values as text, the machine and user
// keys merged (the user's PATH and PATHEXT in front of the machine's), the PowerShell command that
// prints the environment after the profile has run, and the order PowerShell is looked for in.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ombrix/windows/windows_error.h"

namespace ombrix::windows {

inline constexpr std::uint32_t kRegSz = 1, kRegExpandSz = 2, kRegMultiSz = 7;

struct RegistryValue {
  std::u16string name;
  std::uint32_t type = 0;
  std::u16string data;  // the value's bytes as UTF-16 units
};

// The machine's and the user's environment keys of the registry.
enum class EnvironmentKey { kMachine, kUser };

// Expands %NAME% references against the agent's environment.
using Expander = std::function<std::variant<std::u16string, WindowsFailure>(const std::u16string&)>;

// The "name=value" entries of one key's values in their order. Names that are not valid UTF-16 and
// types of 12 or more are skipped; any other type that is not text fails with error 222.
std::variant<std::vector<std::string>, WindowsFailure> EntriesOfValues(const std::vector<RegistryValue>& values,
                                                                       const Expander& expand);

// Machine and user entries merged by upper-cased name; a user PATH or PATHEXT is put in front of the
// machine's ("user;machine"), any other user variable replaces the machine's.
std::vector<std::string> MergeRegistryEntries(const std::vector<std::string>& machine, const std::vector<std::string>& user);

// The command that prints the environment after PowerShell's profile has run. Each quote inside a
// single-quoted PowerShell string is doubled, the typographic ones (U+2018 to U+201B) too.
std::string PowerShellEnvCommand(const std::string& agent_path, const std::string& boundary);

// The arguments PowerShell is started with: no logo, not interactive, the profile run, then `command`.
std::vector<std::string> PowerShellArguments(const std::string& command);
// A boundary of 59 characters from "0123456789abcdefghijklmnopqrstuvwxyz"; `pick(n)` draws 0 to n-1.
std::string NewBoundary(const std::function<std::uint32_t(std::uint32_t)>& pick);

// PowerShell: "pwsh.exe" in PATH, then "powershell.exe" in PATH, then Windows PowerShell under the
// system root. `search` finds a program in PATH; `exists` tests a path.
struct PowerShellLookup {
  std::function<std::optional<std::string>(const std::string&)> search;
  std::function<bool(const std::string&)> exists;
  std::optional<std::string> system_root;  // none when unset or not valid Unicode
};
inline constexpr std::string_view kPowerShellNotFound = "powershell.exe / pwsh.exe not found in PATH or System32";
std::optional<std::string> FindPowerShell(const PowerShellLookup& lookup);
// PowerShell when found, else cmd.exe of the system root.
std::string LoginShellOf(const PowerShellLookup& lookup);

}  // namespace ombrix::windows
