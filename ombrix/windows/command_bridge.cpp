#include "ombrix/windows/command_bridge.h"

#include <algorithm>

#include "ombrix/windows/wide_text.h"
#include "ombrix/windows/windows_path.h"

namespace ombrix::windows {

namespace {

std::string WithoutVerbatim(const std::string& path) { return path.starts_with("\\\\?\\") ? path.substr(4) : path; }

std::string PercentDoubled(const std::string& text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

}  // namespace

std::string PipeNameOf(const std::string& launcher_path) {
  const std::u16string path = Utf16Of(launcher_path);
  std::string stem = "default";
  if (auto name = FileNameOf(path))
    if (auto text = StrictUtf8Of(StemOf(*name))) stem = *text;
  return "\\\\.\\pipe\\ombrix-cli-" + stem;
}

std::string NamePrefixOf(const std::string& file_prefix) {
  std::size_t cut = std::min<std::size_t>(file_prefix.size(), 10);
  while (cut > 0 && cut < file_prefix.size() && (static_cast<unsigned char>(file_prefix[cut]) & 0xC0) == 0x80) --cut;
  return file_prefix.substr(0, cut) + "-";
}

std::string LauncherContent(const std::string& agent_path, const std::string& launcher_path) {
  return "@echo off\r\n\"" + PercentDoubled(WithoutVerbatim(agent_path)) + "\" external-cli \"" +
         PercentDoubled(WithoutVerbatim(launcher_path)) + "\" %*\r\n";
}

FreshName CreateWithFreshName(const std::function<std::string()>& next_name,
                              const std::function<CreateOutcome(const std::string&)>& create,
                              const std::function<void()>& reseed) {
  for (std::size_t attempt = 0; attempt < kNameAttempts; ++attempt) {
    if (attempt == 3) reseed();
    std::string name = next_name();
    switch (create(name)) {
      case CreateOutcome::kCreated: return {std::move(name), false};
      case CreateOutcome::kFailed: return {};
      case CreateOutcome::kTaken: break;
    }
  }
  return {std::nullopt, true};
}

void PumpInput(const std::function<long(char*, std::size_t)>& read, const std::function<bool(InputItem)>& send) {
  char buffer[kInputChunk];
  for (;;) {
    const long count = read(buffer, sizeof buffer);
    if (count <= 0) {
      send(InputItem{});
      return;
    }
    if (!send(InputItem{std::string(buffer, static_cast<std::size_t>(count))})) return;
  }
}

std::optional<WindowsFailure> LauncherWriteFailure(bool wrote, std::size_t written, std::size_t size,
                                                   std::uint32_t last_error) {
  if (!wrote && last_error != 0) return WindowsFailure::System(last_error);
  if (!wrote || written < size) return WindowsFailure::Message("failed to write whole buffer");
  return std::nullopt;
}

}  // namespace ombrix::windows
