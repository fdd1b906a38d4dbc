#include "ombrix/windows/environment_block.h"

#include <algorithm>

#include "ombrix/windows/lowercase.h"
#include "ombrix/windows/wide_text.h"

namespace ombrix::windows {

namespace {

std::string AsciiLowerBytes(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

std::u16string WriteBlock(std::vector<std::pair<std::string, std::string>> entries) {
  std::vector<std::pair<std::string, std::size_t>> keys;
  for (std::size_t i = 0; i < entries.size(); ++i) keys.emplace_back(FullLowercase(entries[i].first), i);
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::u16string block;
  for (const auto& [key, index] : keys) {
    block += Utf16Of(entries[index].first + "=" + entries[index].second);
    block += u'\0';
  }
  block += u'\0';
  return block;
}

}  // namespace

void MergedEnvironment::Insert(std::string name, std::string value) {
  const std::string key = AsciiLowerBytes(name);
  auto same = std::find_if(entries_.begin(), entries_.end(), [&](const auto& entry) { return AsciiLowerBytes(entry.first) == key; });
  if (same != entries_.end()) {
    same->second = std::move(value);
    return;
  }
  entries_.emplace_back(std::move(name), std::move(value));
}

void MergeBlockEntries(MergedEnvironment& merged, const std::vector<std::string>& block_entries) {
  for (const auto& entry : block_entries) {
    const auto equals = entry.empty() ? std::string::npos : entry.find('=', 1);
    if (equals == std::string::npos) continue;
    merged.Insert(entry.substr(0, equals), entry.substr(equals + 1));
  }
}

std::optional<std::u16string> BuildEnvironmentBlock(const service::spawning::EnvPolicy& policy,
                                                    const std::vector<std::string>& own_entries) {
  using Kind = service::spawning::EnvPolicy::Kind;
  switch (policy.kind) {
    case Kind::kInherit: return std::nullopt;
    case Kind::kClear: return WriteBlock({});
    case Kind::kReplace: return WriteBlock({policy.value.begin(), policy.value.end()});
    case Kind::kMerge: break;
  }
  MergedEnvironment merged;
  MergeBlockEntries(merged, own_entries);
  for (const auto& [name, value] : policy.value) merged.Insert(name, value);
  return WriteBlock(merged.entries());
}

}  // namespace ombrix::windows
