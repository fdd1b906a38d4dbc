#include "brume/session/start_errors.h"

#include "kernel/base/utf8.h"

namespace brume::session {

CommandError start_error(std::string message, const char* code) { return {std::move(message), code, 0}; }

std::string to_display_text(const std::string& bytes) {
  if (quill::util::IsValidUtf8(bytes)) return bytes;
  std::string out;
  std::string_view rest = bytes;
  while (!rest.empty()) {
    size_t n = quill::util::Utf8SequenceLength(rest);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      rest.remove_prefix(1);
    } else {
      out.append(rest.substr(0, n));
      rest.remove_prefix(n);
    }
  }
  return out;
}

CommandError agent_start_error(const std::vector<std::string>& command, const std::string& why) {
  std::string joined;
  for (const auto& item : command) {
    if (!joined.empty()) joined += ' ';
    joined += to_display_text(item);
  }
  return start_error("cannot start `" + joined + "`: " + why, "agent_start");
}

}  // namespace brume::session
