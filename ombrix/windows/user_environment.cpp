#include "ombrix/windows/user_environment.h"

#include <map>

#include "ombrix/windows/wide_text.h"

namespace ombrix::windows {

namespace {

std::string Upper(std::string text) {
  for (auto& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return text;
}

std::string WithoutTrailingNuls(std::u16string text) {
  while (!text.empty() && text.back() == u'\0') text.pop_back();
  return LossyUtf8Of(text);
}

std::variant<std::optional<std::string>, WindowsFailure> TextOfValue(const RegistryValue& value, const Expander& expand) {
  if (value.type >= 12) return std::optional<std::string>();
  switch (value.type) {
    case kRegSz: return std::optional(WithoutTrailingNuls(value.data));
    case kRegMultiSz: {
      std::string text = WithoutTrailingNuls(value.data);
      for (auto& c : text)
        if (c == '\0') c = '\n';
      return std::optional(text);
    }
    case kRegExpandSz: {
      auto expanded = expand(value.data.substr(0, value.data.find(u'\0')));
      if (auto* failure = std::get_if<WindowsFailure>(&expanded)) return *failure;
      auto& text = std::get<std::u16string>(expanded);
      return std::optional(LossyUtf8Of(std::u16string_view(text).substr(0, text.find(u'\0'))));
    }
    default: return WindowsFailure::System(kErrorBadFileType);
  }
}

std::pair<std::string, std::string> Split(const std::string& entry) {
  auto equals = entry.find('=');
  if (equals == std::string::npos) return {entry, ""};
  return {entry.substr(0, equals), entry.substr(equals + 1)};
}

std::string DoubledQuotes(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    if (text[i] == '\'') out += '\'';
    // U+2018 to U+201B: E2 80 98 to E2 80 9B in UTF-8.
    if (i + 2 < text.size() && text[i] == '\xE2' && text[i + 1] == '\x80' && text[i + 2] >= '\x98' && text[i + 2] <= '\x9B') {
      out += text.substr(i + 1, 2);
      out += text.substr(i, 3);
      i += 2;
    }
  }
  return out;
}

}  // namespace

std::variant<std::vector<std::string>, WindowsFailure> EntriesOfValues(const std::vector<RegistryValue>& values,
                                                                       const Expander& expand) {
  std::vector<std::string> entries;
  for (const auto& value : values) {
    auto name = StrictUtf8Of(value.name);
    if (!name) continue;
    auto text = TextOfValue(value, expand);
    if (auto* failure = std::get_if<WindowsFailure>(&text)) return *failure;
    auto& content = std::get<std::optional<std::string>>(text);
    if (content) entries.push_back(*name + "=" + *content);
  }
  return entries;
}

std::vector<std::string> MergeRegistryEntries(const std::vector<std::string>& machine, const std::vector<std::string>& user) {
  std::map<std::string, std::string> merged;
  for (auto entry = machine.rbegin(); entry != machine.rend(); ++entry) merged[Upper(Split(*entry).first)] = *entry;
  std::map<std::string, bool> from_machine;
  for (const auto& [key, entry] : merged) from_machine[key] = true;
  for (auto entry = user.rbegin(); entry != user.rend(); ++entry) {
    auto [name, value] = Split(*entry);
    const std::string key = Upper(name);
    auto existing = merged.find(key);
    if ((key == "PATH" || key == "PATHEXT") && existing != merged.end() && from_machine[key]) {
      auto [machine_name, machine_value] = Split(existing->second);
      existing->second = machine_name + "=" + value + ";" + machine_value;
      from_machine[key] = false;
      continue;
    }
    merged[key] = *entry;
    from_machine[key] = false;
  }
  std::vector<std::string> entries;
  for (auto& [key, entry] : merged) entries.push_back(entry);
  return entries;
}

std::string PowerShellEnvCommand(const std::string& agent_path, const std::string& boundary) {
  return "[Console]::OutputEncoding=[System.Text.Encoding]::UTF8; & '" + DoubledQuotes(agent_path) +
         "' print-env --print0 --header '" + DoubledQuotes(boundary) + "'";
}

std::vector<std::string> PowerShellArguments(const std::string& command) {
  return {"-NoLogo", "-NonInteractive", "-Command", command};
}

std::string NewBoundary(const std::function<std::uint32_t(std::uint32_t)>& pick) {
  static constexpr std::string_view kAlphabet = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string boundary;
  for (int i = 0; i < 59; ++i) boundary += kAlphabet[pick(static_cast<std::uint32_t>(kAlphabet.size())) % kAlphabet.size()];
  return boundary;
}

std::optional<std::string> FindPowerShell(const PowerShellLookup& lookup) {
  for (const char* name : {"pwsh.exe", "powershell.exe"})
    if (auto found = lookup.search(name)) return found;
  const std::string bundled =
      lookup.system_root.value_or("C:\\Windows") + "\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
  if (lookup.exists(bundled)) return bundled;
  return std::nullopt;
}

std::string LoginShellOf(const PowerShellLookup& lookup) {
  if (auto found = FindPowerShell(lookup)) return *found;
  return lookup.system_root.value_or("C:\\Windows") + "\\System32\\cmd.exe";
}

}  // namespace ombrix::windows
