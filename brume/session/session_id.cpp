#include "brume/session/session_id.h"

#include <algorithm>

#include "kernel/base/native_text.h"

namespace brume::session {
namespace {

bool is_id_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'); }

}  // namespace

Result<std::string, Failure> parse_session_id(const std::string& text) {
  if (text.size() == 12 && std::all_of(text.begin(), text.end(), is_id_char)) return text;
  return Failure{"`" + text + "` is not a session id: 12 characters of a-z and 2-7"};
}

std::optional<std::string> session_dir_option(const std::optional<std::string>& option) {
  if (option) return option;
  auto env = quill::util::EnvironmentVariable("BRUME_SESSION_DIR");
  if (env && !env->empty()) return env;
  return std::nullopt;
}

std::string recorded_reason(const std::string& text, bool valid_utf8) {
  if (!valid_utf8) return "";
  constexpr const char* kBlank = " \t\r\n\v\f";
  auto first = text.find_first_not_of(kBlank);
  if (first == std::string::npos) return "";
  auto last = text.find_last_not_of(kBlank);
  return text.substr(first, last - first + 1);
}

}  // namespace brume::session
