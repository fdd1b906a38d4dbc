#pragma once
// The errors of a supervisor whose start fails, and the text form of its command's items.

#include <string>
#include <vector>

#include "brume/session/errors.h"

namespace brume::session {

CommandError start_error(std::string message, const char* code);
// "cannot start `<command>`: <why>" (code "agent_start"), the command's items as text.
CommandError agent_start_error(const std::vector<std::string>& command, const std::string& why);
// Text with every invalid UTF-8 sequence as U+FFFD.
std::string to_display_text(const std::string& bytes);

}  // namespace brume::session
