#include "brume/session/platform/windows_session_paths.h"

#include <algorithm>

#include "brume/session/session_id.h"

namespace brume::session::windows_dir {

namespace {

bool is_separator(char c) { return c == '\\' || c == '/'; }
bool is_drive_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

CommandError session_dir_error(const std::string& message) { return {message, "session_dir", 0}; }

}  // namespace

std::string join_path(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '\\') return dir + name;
  return dir + "\\" + name;
}
std::optional<std::string> parent_of(const std::string& path) {
  size_t last = path.find_last_of("\\/");
  if (last == std::string::npos || last == 0) return std::nullopt;
  if (last == 2 && path[1] == ':') return path.substr(0, 3);
  return path.substr(0, last);
}

std::string session_socket_path(const std::string& dir, const std::string& id) { return join_path(dir, id + ".sock"); }
std::string session_lock_path(const std::string& dir, const std::string& id) { return join_path(dir, id + ".lock"); }
std::string session_bind_path(const std::string& dir, const std::string& id) { return join_path(dir, id + ".bind"); }

bool is_valid_utf8(const std::string& text) {
  static constexpr uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
  size_t i = 0;
  while (i < text.size()) {
    auto lead = uint8_t(text[i]);
    size_t extra = lead < 0x80 ? 0 : (lead >> 5) == 0x6 ? 1 : (lead >> 4) == 0xE ? 2 : (lead >> 3) == 0x1E ? 3 : 4;
    if (extra == 4 || text.size() - i <= extra) return false;
    uint32_t code = extra == 0 ? lead : lead & (0x3F >> extra);
    for (size_t k = 1; k <= extra; ++k) {
      auto next = uint8_t(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    if (code < kLeast[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

size_t root_length(const std::string& path) {
  std::string rest = path;
  size_t prefix = 0;
  if (path.rfind("\\\\?\\UNC\\", 0) == 0) {
    prefix = 8;
    rest = "\\\\" + path.substr(8);
    prefix -= 2;
  } else if (path.rfind("\\\\?\\", 0) == 0) {
    prefix = 4;
    rest = path.substr(4);
  }
  if (rest.size() >= 3 && is_drive_letter(rest[0]) && rest[1] == ':' && is_separator(rest[2])) return prefix + 3;
  if (rest.size() >= 2 && is_separator(rest[0]) && is_separator(rest[1])) {
    auto server_end = rest.find_first_of("\\/", 2);
    if (server_end == std::string::npos || server_end == 2) return 0;
    auto share_end = rest.find_first_of("\\/", server_end + 1);
    if (share_end == std::string::npos || share_end == server_end + 1) return 0;
    return prefix + share_end + 1;
  }
  return 0;
}

bool is_absolute_path(const std::string& path) { return root_length(path) > 0; }

std::vector<std::string> ancestors(const std::string& path) {
  std::vector<std::string> found;
  size_t root = root_length(path);
  if (root == 0) return found;
  for (size_t i = root; i < path.size(); ++i)
    if (is_separator(path[i]) && i > root && !is_separator(path[i - 1])) found.push_back(path.substr(0, i));
  return found;
}

bool socket_path_fits(const std::string& dir) {
  std::string probe = session_socket_path(dir, kProbeId);
  return is_valid_utf8(probe) && probe.size() <= kSocketPathMax;
}

std::optional<CommandError> socket_path_error(const std::string& dir) {
  if (socket_path_fits(dir)) return std::nullopt;
  std::string probe = session_socket_path(dir, kProbeId);
  std::string n = is_valid_utf8(probe) ? std::to_string(probe.size()) : "18446744073709551615";
  return session_dir_error("the socket path " + probe + " has " + n + " bytes, and a socket path has at most 107");
}

CommandResult<std::string> default_session_dir_from(const std::optional<std::string>& local_app_data) {
  if (local_app_data && !local_app_data->empty()) {
    std::string dir = join_path(*local_app_data, kDirName);
    if (is_absolute_path(dir) && socket_path_fits(dir)) return dir;
  }
  std::string reason = local_app_data ? "`" + *local_app_data + "`" : "unset";
  return CommandError{"LOCALAPPDATA is " + reason +
                          ", and the default session directory is an absolute %LOCALAPPDATA%\\brume-session whose "
                          "socket path has at most 107 bytes",
                      "no_session_dir", 2};
}

size_t owner_only_acl_size(size_t sid_length) { return (16 + sid_length + 7) / 8 * 8; }

bool is_name_surrogate(uint32_t attributes, uint32_t reparse_tag) {
  return (attributes & kAttributeReparsePoint) != 0 && (reparse_tag & kNameSurrogate) != 0;
}

bool is_plain_directory(uint32_t attributes, uint32_t reparse_tag) {
  return (attributes & kAttributeDirectory) != 0 && !is_name_surrogate(attributes, reparse_tag);
}

std::vector<std::string> session_ids_from_names(const std::vector<std::string>& names) {
  static const std::string suffix = ".sock";
  std::vector<std::string> ids;
  for (const auto& name : names) {
    if (!is_valid_utf8(name) || name.size() <= suffix.size()) continue;
    if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    std::string id = name.substr(0, name.size() - suffix.size());
    if (parse_session_id(id)) ids.push_back(std::move(id));
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace brume::session::windows_dir
