#pragma once
// Windows: the attached client of `run` and `attach` on a console.

#include <string>

#include "brume/session/client.h"
#include "brume/session/errors.h"
#include "brume/session/platform/windows/session_sockets.h"

namespace brume::session::windows {

// The visible window of standard output, else 80 by 24: the console size a new supervisor gets.
WindowSize measure_window_size();
// Writes all of `text` to a standard handle.
IoStatus write_text(HANDLE output, const std::string& text);

// Reads the Info first and refuses another protocol before the console is touched; then raw mode
// until Exit, a detach or a failure, the console put back on every way out.
CommandResult<uint32_t> attach_client(const std::string& id, WinSocket socket);

}  // namespace brume::session::windows
