// A stand-in for an installed daemon executable (installed as .../bin/velmorad): `--version` prints
// FAKE_DAEMON_VERSION (99.0.0 by default); `run` ends at once with FAKE_DAEMON_EXIT when it is set, and
// otherwise waits without writing anything until it is ended. With FAKE_DAEMON_ENV_FILE it first writes
// there the VELMORAD_DEBUG_PORT it was given ("unset" without one). `holdLock` takes the daemon's
// instance lock, prints "held" and waits until it is ended, recording itself nowhere.

#include "daemon/core/lock/lock.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    const char* version = std::getenv("FAKE_DAEMON_VERSION");
    std::printf("%s\n", version ? version : "99.0.0");
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "run") == 0) {
    if (const char* file = std::getenv("FAKE_DAEMON_ENV_FILE")) {
      const char* port = std::getenv("VELMORAD_DEBUG_PORT");
      if (FILE* out = std::fopen(file, "w")) {
        std::fprintf(out, "%s", port ? port : "unset");
        std::fclose(out);
      }
    }
    if (const char* code = std::getenv("FAKE_DAEMON_EXIT")) return std::atoi(code);
    for (;;) ::pause();
  }
  if (argc == 2 && std::strcmp(argv[1], "holdLock") == 0) {
    const auto held = app::daemon::lock::DaemonLock::tryLock();
    if (!held) return 3;
    std::printf("held\n");
    std::fflush(stdout);
    for (;;) ::pause();
  }
  return 2;
}
