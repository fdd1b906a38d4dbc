// The entry of `ombrix`: makes the process fit for standard streams that are SSH channel pipes, builds
// the runtime and blocks the main thread on the main task.

#include "ombrix/entry/lifecycle/agent_runtime.h"
#include "ombrix/entry/lifecycle/process_exit.h"
#include "ombrix/entry/main_task.h"

#include <openssl/crypto.h>

#include <csignal>
#include <memory>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Descriptors 0 to 2 that are not open are opened onto /dev/null, so a socket the agent opens later can
// never take one of these numbers.
bool KeepStandardDescriptorsOpen() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    if (errno != EBADF) return false;
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened != fd) return false;
  }
  return true;
}

// No OpenSSL configuration file: one of the host's could name provider or engine modules, shared
// objects built against the host's libcrypto, which the static agent must never load.
bool KeepOpenSslFromHostConfiguration() {
  return OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (!KeepStandardDescriptorsOpen()) ::_exit(1);
  if (!KeepOpenSslFromHostConfiguration()) ::_exit(1);
  std::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  std::vector<std::string> arguments(argv, argv + argc);
  std::unique_ptr<ombrix::lifecycle::AgentRuntime> runtime;
  try {
    runtime = std::make_unique<ombrix::lifecycle::AgentRuntime>();
  } catch (const std::exception& e) {
    std::string report = e.what();
    if (!report.starts_with("Failed building the Runtime")) report = "Failed building the Runtime: " + report;
    report = "Error: " + report + "\n";
    (void)!::write(2, report.data(), report.size());
    ombrix::lifecycle::ExitProcess(ombrix::lifecycle::kPanicStatus);
  }
  runtime->BlockOn(ombrix::entry::RunMain(std::move(arguments)));
  runtime->Shutdown();
  ombrix::lifecycle::ExitProcess(0);
}
