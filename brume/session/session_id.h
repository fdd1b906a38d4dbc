#pragma once
// Session ids, the session directory option and the text a lock file records: the rules both back
// ends share.

#include <optional>
#include <string>

#include "brume/session/errors.h"

namespace brume::session {

// The text as a session id, or "`<text>` is not a session id: 12 characters of a-z and 2-7".
Result<std::string, Failure> parse_session_id(const std::string& text);

// The --session-dir value, else a non-empty BRUME_SESSION_DIR, else none.
std::optional<std::string> session_dir_option(const std::optional<std::string>& option);

// The reason a failed supervisor recorded in its lock file: the file's text trimmed of white space
// at both ends, or empty when that text is no valid UTF-8.
std::string recorded_reason(const std::string& text, bool valid_utf8);

}  // namespace brume::session
