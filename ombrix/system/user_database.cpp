/*
 * Turns passwd text into entries and finds one by user id. A lookup from a path reads the whole
 * file into memory, cuts it into lines, then each line into fields, and compares ids as text.
 * Nothing is cached between calls, so each lookup parses the full text again, even when its first
 * entry matches.
 */
#include "ombrix/system/user_database.h"

#include <array>
#include <fstream>
#include <iterator>

namespace ombrix::system {
namespace {

// The UTF-8 forms of the code points with the Unicode White_Space property.
constexpr std::array<std::string_view, 25> kWhiteSpace = {
    "\t", "\n", "\v", "\f", "\r", " ",
    "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

std::string_view Trim(std::string_view text) {
  // Passes repeat until one removes nothing, because removing one space can expose another that
  // stands earlier in the table: " \tx" loses the blank in the first pass and the tab in the
  // second.
  for (bool trimmed = true; trimmed && !text.empty();) {
    trimmed = false;
    for (auto space : kWhiteSpace) {
      if (text.starts_with(space)) text.remove_prefix(space.size()), trimmed = true;
      if (text.ends_with(space)) text.remove_suffix(space.size()), trimmed = true;
    }
  }
  return text;
}

std::optional<PasswdEntry> ParseLine(std::string_view line) {
  line = Trim(line);
  if (line.starts_with('#')) return std::nullopt;
  std::vector<std::string> fields;
  for (;;) {
    // Without a further colon, substr takes the rest as the last field. "a:b:" gives "a", "b" and
    // "", and an empty line gives one empty field, so the count below rejects it.
    const auto colon = line.find(':');
    fields.emplace_back(line.substr(0, colon));
    if (colon == std::string_view::npos) break;
    line.remove_prefix(colon + 1);
  }
  if (fields.size() < 7) return std::nullopt;
  return PasswdEntry{std::move(fields[0]), std::move(fields[1]), std::move(fields[2]), std::move(fields[3]),
                     std::move(fields[4]), std::move(fields[5]), std::move(fields[6])};
}

}  // namespace

std::vector<PasswdEntry> ParsePasswd(std::string_view text) {
  std::vector<PasswdEntry> entries;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto entry = ParseLine(line)) entries.push_back(std::move(*entry));
  }
  return entries;
}

std::optional<PasswdEntry> FindUserInPasswd(std::string_view text, uid_t uid) {
  // Text comparison means that a field written "01000" does not match uid 1000.
  const std::string id = std::to_string(uid);
  for (auto& entry : ParsePasswd(text))
    if (entry.uid == id) return std::move(entry);
  return std::nullopt;
}

std::optional<std::string> FindLoginShellInPasswd(std::string_view text, uid_t uid) {
  auto entry = FindUserInPasswd(text, uid);
  return entry ? std::optional<std::string>(std::move(entry->shell)) : std::nullopt;
}

std::optional<PasswdEntry> LookUpUser(uid_t uid, const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  // Entries own copies of their fields, so the result outlives this buffer.
  const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  if (file.bad()) return std::nullopt;
  return FindUserInPasswd(text, uid);
}

}  // namespace ombrix::system
