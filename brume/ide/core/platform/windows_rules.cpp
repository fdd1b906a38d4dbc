/*
 * Computes access-list bytes and path strings purely from its arguments, with no system calls and
 * no shared state. The list builder takes its total from the size function, so header and padding
 * agree. On the path side, splitting into components is the common base: it recognises a share
 * root, rebuilds a path in tidy form and decides whether two candidate directories are the same.
 */
#include "brume/ide/core/platform/windows_rules.h"

namespace brume::core::windows {

namespace {

bool is_separator(char c) { return c == '\\' || c == '/'; }

void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

// Empty parts and "." vanish but ".." stays, unresolved: "C:\a\\.\b/" gives "C:", "a", "b".
std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : path) {
    if (is_separator(c)) {
      if (!part.empty() && part != ".") parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  if (!part.empty() && part != ".") parts.push_back(part);
  return parts;
}

std::string join(std::string base, std::string_view name) {
  if (!base.empty() && !is_separator(base.back())) base += '\\';
  return base + std::string(name);
}

// A path rebuilt from its components: no trailing separator, no "." components.
std::string rebuilt(std::string_view path) {
  const bool unc = path.size() >= 2 && is_separator(path[0]) && is_separator(path[1]);
  std::string out = unc ? "\\\\" : "";
  const auto parts = components(path);
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '\\';
    out += parts[i];
    // A lone drive needs its separator back, since "C:" by itself means the current directory of
    // that drive.
    if (i == 0 && !unc && parts[0].size() == 2 && parts[0][1] == ':' && parts.size() == 1) out += '\\';
  }
  return out;
}

}  // namespace

// The 16 bytes are the list header (8), the entry header (4) and the mask (4). A 28-byte SID needs
// 44, rounded up to 48.
uint16_t owner_acl_size(size_t sid_length) { return static_cast<uint16_t>((sid_length + 16 + 7) / 8 * 8); }

std::vector<uint8_t> owner_acl_bytes(const std::vector<uint8_t>& sid, uint32_t mask) {
  std::vector<uint8_t> acl;
  const uint16_t size = owner_acl_size(sid.size());
  acl.push_back(2);  // ACL_REVISION
  acl.push_back(0);
  put16(acl, size);
  put16(acl, 1);  // one entry
  put16(acl, 0);
  acl.push_back(0);  // ACCESS_ALLOWED_ACE_TYPE
  acl.push_back(0);  // no inheritance flags
  // The entry's own size leaves out the padding: 36 for a 28-byte SID, so the list ends in 4 zero
  // bytes.
  put16(acl, static_cast<uint16_t>(8 + sid.size()));
  for (int shift = 0; shift < 32; shift += 8) acl.push_back(static_cast<uint8_t>(mask >> shift));
  acl.insert(acl.end(), sid.begin(), sid.end());
  acl.resize(size, 0);
  return acl;
}

std::optional<std::pair<std::string, std::string>> split_parent(std::string_view path) {
  size_t end = path.size();
  while (end > 0 && is_separator(path[end - 1])) --end;
  const std::string_view trimmed = path.substr(0, end);
  size_t slash = trimmed.find_last_of("\\/");
  const std::string_view name = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
  // Trailing separators are already gone, so "C:\" arrives here as "C:" and "\" as an empty name.
  if (name.empty() || name == ".." || (name.size() == 2 && name[1] == ':')) return std::nullopt;
  // "\\server\share" is a root too.
  if (trimmed.size() >= 2 && is_separator(trimmed[0]) && is_separator(trimmed[1]) && components(trimmed).size() <= 2) {
    return std::nullopt;
  }
  // The parent first keeps its separator, then loses it unless it is a root: "C:\a\b" gives
  // "C:\a", but "C:\a" gives "C:\". A bare name has an empty parent.
  std::string parent = slash == std::string_view::npos ? "" : std::string(trimmed.substr(0, slash + 1));
  while (parent.size() > 1 && is_separator(parent.back()) && !(parent.size() == 3 && parent[1] == ':')) parent.pop_back();
  return std::make_pair(parent, std::string(name));
}

bool is_plain_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find_first_of("\\/") != std::string_view::npos) return false;
  // "C:x" is refused too, as it would be resolved against a drive rather than the directory it is
  // joined to.
  return !(name.size() >= 2 && name[1] == ':');
}

// Absent or empty inputs are skipped; the fixed last entry keeps the result from being empty.
std::vector<std::string> peer_base_candidates(const std::optional<std::string>& local_app_data,
                                              const std::optional<std::string>& temp_path,
                                              const std::optional<std::string>& system_drive) {
  std::vector<std::string> all;
  if (local_app_data && !local_app_data->empty()) all.push_back(join(*local_app_data, "Temp"));
  if (temp_path && !temp_path->empty() && temp_path->size() <= 261) all.push_back(rebuilt(*temp_path));
  if (system_drive && !system_drive->empty()) all.push_back(join(*system_drive + "\\", "Temp"));
  all.push_back("C:\\Temp");
  std::vector<std::string> unique;
  for (const auto& candidate : all) {
    bool seen = false;
    // The earliest spelling wins. Doubled or trailing separators make no difference here, but
    // letter case does.
    for (const auto& kept : unique) seen = seen || components(kept) == components(candidate);
    if (!seen) unique.push_back(candidate);
  }
  return unique;
}

}  // namespace brume::core::windows
