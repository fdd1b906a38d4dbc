// The entry of `ombrix` in the Windows build: standard streams that are always valid and carry bytes
// unchanged, the arguments as UTF-8, then the runtime and the main task as on Linux.

#include "kernel/base/native_text.h"
#include "ombrix/entry/lifecycle/agent_runtime.h"
#include "ombrix/entry/lifecycle/process_exit.h"
#include "ombrix/entry/main_task.h"

#include "ombrix/windows/win32/windows_headers.h"

#include <fcntl.h>
#include <io.h>
#include <openssl/crypto.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

// A standard stream the process was started without is opened onto NUL, and every one is switched
// to binary: the C library would otherwise turn each line feed written into CR LF.
bool KeepStandardStreamsOpen() {
  FILE* streams[] = {stdin, stdout, stderr};
  const wchar_t* modes[] = {L"rb", L"wb", L"wb"};
  for (int fd = 0; fd <= 2; ++fd) {
    if (_get_osfhandle(fd) == -1 && _wfreopen(L"NUL", modes[fd], streams[fd]) == nullptr) return false;
    _setmode(fd, _O_BINARY);
  }
  return true;
}

}  // namespace

int main() {
  if (!KeepStandardStreamsOpen()) ExitProcess(1);
  // No OpenSSL configuration file: one of the host's could name modules to load.
  if (OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1) ExitProcess(1);
  std::setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
  // The arguments as the system holds them (UTF-16), not as the C library's code page renders them.
  std::vector<std::string> arguments = quill::util::CommandLineArguments(0, nullptr);
  std::unique_ptr<ombrix::lifecycle::AgentRuntime> runtime;
  try {
    runtime = std::make_unique<ombrix::lifecycle::AgentRuntime>();
  } catch (const std::exception& e) {
    std::string report = e.what();
    if (!report.starts_with("Failed building the Runtime")) report = "Failed building the Runtime: " + report;
    report = "Error: " + report + "\n";
    (void)!_write(2, report.data(), static_cast<unsigned>(report.size()));
    ombrix::lifecycle::ExitProcess(ombrix::lifecycle::kPanicStatus);
  }
  runtime->BlockOn(ombrix::entry::RunMain(std::move(arguments)));
  runtime->Shutdown();
  ombrix::lifecycle::ExitProcess(0);
}
