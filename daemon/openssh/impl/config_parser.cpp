#include "daemon/openssh/impl/config_parser.h"

#include "daemon/openssh/impl/ssh_log.h"

#include <charconv>

namespace app::daemon::openssh::impl {

namespace {
}  // namespace

SshConfigParser::SshConfigParser(const std::vector<std::string>& sshConfig) {
  for (const auto& line : sshConfig) {
    auto pair = getKeyValue(line);
    if (!pair) {
      sshLog()->debug("Skipping ssh config line '" + line + "' because it's invalid");
      continue;
    }
    auto found = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == pair->first; });
    if (found == entries_.end()) {
      entries_.emplace_back(std::move(pair->first), std::vector<std::string>{std::move(pair->second)});
    } else {
      found->second.push_back(std::move(pair->second));
    }
  }
}

std::optional<std::pair<std::string, std::string>> SshConfigParser::getKeyValue(const std::string& line) {
  const auto blank = line.find(' ');
  if (blank == std::string::npos) return std::nullopt;
  std::string key = line.substr(0, blank);
  for (auto& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return std::make_pair(std::move(key), unquoteArgument(line.substr(blank + 1)));
}

std::string SshConfigParser::unquoteArgument(const std::string& value) {
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') return value.substr(1, value.size() - 2);
  return value;
}

const std::vector<std::string>* SshConfigParser::values(const std::string& key) const {
  for (const auto& [k, v] : entries_) {
    if (k == key) return &v;
  }
  return nullptr;
}

std::optional<int32_t> SshConfigParser::getConnectTimeout() const {
  const auto* v = values("connecttimeout");
  if (!v) return std::nullopt;
  const std::string& text = v->front();
  int32_t out = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> SshConfigParser::getIdentityAgent() const {
  const auto* v = values("identityagent");
  if (!v) return std::nullopt;
  return v->front();
}

std::vector<std::string> SshConfigParser::getIdentityFiles() const {
  const auto* v = values("identityfile");
  return v ? *v : std::vector<std::string>{};
}

}  // namespace app::daemon::openssh::impl
