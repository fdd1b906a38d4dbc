#pragma once
// The parts a Windows test program plays as its own child: VELMORA_CHILD_ROLE, read before the tests
// start, picks one, and the program then ends without running a test. "echo" copies its input to its
// output and a line to errors and exits with 5, "environment" writes VELMORA_GIVEN, "handle" whether
// the handle VELMORA_HANDLE names is open in it, "console" what console it was given, "wait" waits to be
// ended, "parent" starts a waiting child of its own, writes its id and waits.

#include "daemon/os/process/child_process.h"

#include <winsock2.h>  // before <windows.h>, which would otherwise bring the older winsock.h that Asio refuses
#include <windows.h>

#include "kernel/base/native_text.h"

#include <cstdlib>
#include <memory>
#include <string>

namespace app::daemon::testing {

using app::daemon::os::process::ChildProcess;
using app::daemon::os::process::ProcessStart;
using app::daemon::os::process::Redirect;

constexpr const char* kRole = "VELMORA_CHILD_ROLE";

inline std::string thisProgram() {
  std::wstring path(32768, L'\0');
  path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return quill::util::Utf8OfWide(path);
}

inline void writeOut(const std::string& text) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

inline std::shared_ptr<ChildProcess> startRole(const std::string& role, ProcessStart start = {}) {
  start.command = {thisProgram(), "--gtest_list_tests"};
  start.environment[kRole] = role;
  return ChildProcess::start(start);
}

// The parts the program plays as a child; each ends the process before any test runs.
inline void playRole() {
  const auto role = quill::util::EnvironmentVariable(kRole);
  if (!role) return;
  const std::string part = *role;
  if (part == "echo") {  // standard input to standard output, a line to errors, exit 5
    char buffer[256];
    DWORD n = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &n, nullptr) && n > 0) writeOut(std::string(buffer, n));
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), "to errors\n", 10, &written, nullptr);
    ExitProcess(5);
  }
  if (part == "environment") {
    writeOut(quill::util::EnvironmentVariable("VELMORA_GIVEN").value_or("(none)"));
    ExitProcess(0);
  }
  if (part == "handle") {  // whether the handle VELMORA_HANDLE names is open here
    DWORD flags = 0;
    const std::string value = quill::util::EnvironmentVariable("VELMORA_HANDLE").value_or("0");
    const auto handle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::strtoull(value.c_str(), nullptr, 10)));
    writeOut(GetHandleInformation(handle, &flags) ? "inherited" : "absent");
    ExitProcess(0);
  }
  if (part == "console") {  // the console it was given: with a window, its own without one, or none it can see
    DWORD processes[8];
    const DWORD attached = GetConsoleProcessList(processes, 8);
    writeOut(GetConsoleWindow() ? "a console window" : attached > 0 ? "a console without a window" : "no console it can see");
    ExitProcess(0);
  }
  if (part == "parent") {  // starts a waiting child of its own and names its id
    ProcessStart start;
    start.output = Redirect::discard();
    const auto grandchild = startRole("wait", start);
    writeOut(std::to_string(grandchild->pid()) + "\n");
  }
  // "wait", and the parent after its start: until ended from outside.
  WaitForSingleObject(GetCurrentProcess(), INFINITE);
  ExitProcess(0);
}

inline const bool roleOnLoad = (playRole(), true);

}  // namespace app::daemon::testing
