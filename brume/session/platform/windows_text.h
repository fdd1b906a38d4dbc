#pragma once
// The portable logic of the Windows back end: command-line quoting, UTF-16 texts and the
// environment block. Needs no Windows header, so both the Linux tests and the Windows files use it.

#include <string>
#include <utility>
#include <vector>

namespace brume::session::windows_text {

using Wide = std::u16string;

struct WideResult {
  bool ok = false;
  Wide value;
  std::string error;  // when not ok
};

// UTF-8 (from valid text) to UTF-16.
Wide widen(const std::string& utf8);
// UTF-16 to UTF-8 for messages, every unpaired surrogate as U+FFFD.
std::string display(const Wide& text);
// UTF-16 to WTF-8: an unpaired surrogate keeps its own three-byte form.
std::string wtf8(const Wide& text);

// The text followed by one NUL unit; fails on a NUL of its own: "<text> holds a NUL character".
WideResult to_wide_nul(const Wide& text);
// The program always quoted (a quote in it fails), every later item quoted when it needs to be;
// ended by one NUL unit.
WideResult make_command_line(const std::vector<Wide>& items);
// "NAME=value" NUL-ended entries sorted by the name with a-z upper-cased (stable), then one NUL.
WideResult build_environment_block(const std::vector<std::pair<Wide, Wide>>& pairs);

using WidePairs = std::vector<std::pair<Wide, Wide>>;

// The entries of a process's environment block (as GetEnvironmentStringsW gives it, ended by an
// empty entry); the name ends at the first "=" after its first unit, so "=C:=C:\work" keeps its
// name "=C:". An entry without "=" is left out.
WidePairs parse_environment_block(const char16_t* block);
// The agent's environment: the pairs less any BRUME_SESSION_ID and BRUME_SESSION_DIR (names
// compared without regard to ASCII case), then those two with the session's values.
WidePairs with_session_variables(const WidePairs& own, const Wide& id, const Wide& dir);

}  // namespace brume::session::windows_text
