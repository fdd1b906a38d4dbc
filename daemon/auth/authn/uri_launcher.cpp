/*
 * Opens a URI on the desktop by running xdg-open through a short-lived shell, on the blocking
 * dispatcher because spawning and waiting hold up the thread.
 */
#include "daemon/auth/authn/uri_launcher.h"

#include "kernel/base/errors.h"

#include <cerrno>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace app::daemon::auth::authn {

quill::runtime::Task<void> XdgOpenUriLauncher::openUri(std::string uri) {
  auto start = [&]() -> quill::runtime::Task<void> {
    // A double fork through sh leaves no child of ours behind: xdg-open is reparented at once.
    const std::string script = "xdg-open \"$1\" >/dev/null 2>&1 </dev/null &";
    // The URI travels as positional argument $1, with "sh" filling $0, so the shell does not parse
    // its characters as script.
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), "sh", uri.c_str(), nullptr};
    pid_t pid = 0;
    const int error = ::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char* const*>(argv), environ);
    if (error != 0) throw quill::util::IOException(std::string("Cannot start xdg-open: ") + std::strerror(error));
    int status = 0;
    // Reaps the shell so that no zombie remains; a signal that interrupts the wait (EINTR) just
    // repeats it.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    co_return;
  };
  co_await quill::runtime::WithContext(quill::runtime::Context(quill::runtime::dispatchers::Blocking()), start);
}

}  // namespace app::daemon::auth::authn
