// The fake IDE launcher of the applications' tests on Windows. A copy of it stands at each launcher
// path of a fake installation, beside a "<path>.report" file that names the named pipe to report to,
// the marker file and the value of the test's inheritable handle of it. It writes one line per
// argument ("arg="), what standard input held ("input=data:<first line>", "eof" or "none"), the
// targets of standard output and errors ("output=", "error="), its working directory ("cwd=") and
// whether the marker handle is open in it ("leaked=yes|no"), then exits.
#include <windows.h>

#include <shellapi.h>

#include "applib/os/platform/windows_calls.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using app::os::windows_calls::narrow;
using app::os::windows_calls::wide;

std::wstring ownPath() {
  std::wstring path(32768, L'\0');
  path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return path;
}

std::vector<std::string> arguments() {
  int count = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  for (int i = 1; i < count; ++i) args.push_back(narrow(argv[i]));
  LocalFree(argv);
  return args;
}

bool usable(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

std::string input() {
  const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (!usable(in)) return "none";
  std::string line;
  char c = 0;
  DWORD n = 0;
  bool read = false;
  while (ReadFile(in, &c, 1, &n, nullptr) && n == 1 && c != '\n') {
    read = true;
    if (c != '\r') line += c;
  }
  return read || c == '\n' ? "data:" + line : "eof";
}

// The null device shows as a character device that is no console.
std::string target(DWORD stream) {
  const HANDLE handle = GetStdHandle(stream);
  if (!usable(handle)) return "none";
  DWORD mode = 0;
  switch (GetFileType(handle)) {
    case FILE_TYPE_CHAR:
      return GetConsoleMode(handle, &mode) ? "console" : "NUL";
    case FILE_TYPE_PIPE:
      return "pipe";
    case FILE_TYPE_DISK: {
      std::wstring path(32768, L'\0');
      path.resize(GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()), FILE_NAME_NORMALIZED));
      return path.empty() ? "file" : narrow(path.c_str());
    }
    default:
      return "unknown";
  }
}

std::string workingDirectory() {
  std::wstring path(32768, L'\0');
  path.resize(GetCurrentDirectoryW(static_cast<DWORD>(path.size()), path.data()));
  return narrow(path.c_str());
}

bool sameFile(HANDLE a, HANDLE b) {
  BY_HANDLE_FILE_INFORMATION x{}, y{};
  return GetFileInformationByHandle(a, &x) && GetFileInformationByHandle(b, &y) && x.dwVolumeSerialNumber == y.dwVolumeSerialNumber &&
         x.nFileIndexHigh == y.nFileIndexHigh && x.nFileIndexLow == y.nFileIndexLow;
}

// Whether the handle value the test gave names, in this process, a handle of the marker file.
bool markerLeaked(const std::string& markerPath, uint64_t handleValue) {
  const HANDLE marker = CreateFileW(wide(markerPath).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
  if (!usable(marker)) return false;
  const bool leaked = sameFile(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(handleValue)), marker);
  CloseHandle(marker);
  return leaked;
}

// Hands the report to the test's pipe, waiting while its one listening instance is taken.
bool send(const std::wstring& pipe, const std::string& report) {
  for (;;) {
    const HANDLE out = CreateFileW(pipe.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (usable(out)) {
      DWORD written = 0;
      const bool ok = WriteFile(out, report.data(), static_cast<DWORD>(report.size()), &written, nullptr) && written == report.size();
      CloseHandle(out);
      return ok;
    }
    if (GetLastError() != ERROR_PIPE_BUSY || !WaitNamedPipeW(pipe.c_str(), NMPWAIT_WAIT_FOREVER)) return false;
  }
}

}  // namespace

int main() {
  std::ifstream settings(std::filesystem::path(ownPath() + L".report"));
  std::string pipe, markerPath;
  uint64_t markerHandle = 0;
  if (!std::getline(settings, pipe) || !std::getline(settings, markerPath) || !(settings >> markerHandle)) return 2;
  std::string report;
  for (const auto& arg : arguments()) report += "arg=" + arg + "\n";
  report += "input=" + input() + "\n";
  report += "output=" + target(STD_OUTPUT_HANDLE) + "\n";
  report += "error=" + target(STD_ERROR_HANDLE) + "\n";
  report += "cwd=" + workingDirectory() + "\n";
  report += std::string("leaked=") + (markerLeaked(markerPath, markerHandle) ? "yes" : "no") + "\n";
  return send(wide(pipe), report) ? 0 : 1;
}
