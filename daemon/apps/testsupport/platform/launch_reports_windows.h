#pragma once
// The fake launcher on Windows: a copy of the reporting launcher program (built beside the test
// programs) with a "<path>.report" file naming the test's named pipe and marker, so the test reads
// each report from the pipe, where the Linux fixture uses a FIFO. The marker is an inheritable handle
// of a file, which no started program may receive.

#include <winsock2.h>  // before <windows.h>, which would otherwise bring the older winsock.h that Asio refuses
#include <windows.h>

#include "applib/os/platform/windows_calls.h"
#include "kernel/base/tests/windows_program_runs.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace app::daemon::applications::testing {

// Where a launcher's discarded streams lead, as its report names it.
inline constexpr const char* kNullDevice = "NUL";

class LaunchReports {
 public:
  explicit LaunchReports(const std::filesystem::path& dir) : marker_(dir / "marker"), pipe_(uniquePipeName()) {
    std::ofstream(marker_) << "marker";
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    markerHandle_ = CreateFileW(marker_.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                &inheritable, OPEN_EXISTING, 0, nullptr);
    listening_ = listen();
  }
  ~LaunchReports() {
    CloseHandle(listening_);
    CloseHandle(markerHandle_);
  }
  LaunchReports(const LaunchReports&) = delete;
  LaunchReports& operator=(const LaunchReports&) = delete;

  // A reporting program at `path`, whatever its name ends in: the system starts it by its content.
  void writeLauncher(const std::filesystem::path& path) const {
    std::filesystem::create_directories(path.parent_path());
    std::filesystem::copy_file(reportingLauncher(), path, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::path report = path;
    std::ofstream(report += ".report") << pipe_ << "\n"
                                       << quill::util::Utf8OfPath(marker_) << "\n"
                                       << reinterpret_cast<uintptr_t>(markerHandle_) << "\n";
  }

  // Blocks until a launcher has started and reported; the report's lines. The next instance of the
  // pipe listens before this one is read, so a launcher started meanwhile waits for it.
  std::string awaitReport() const {
    const HANDLE connected = listening_;
    if (!ConnectNamedPipe(connected, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) {
      throw std::runtime_error("ConnectNamedPipe failed, error=" + std::to_string(GetLastError()));
    }
    listening_ = listen();
    return quill::testing::ReadToEnd(connected);
  }

 private:
  static std::string uniquePipeName() {
    static std::atomic<int> count{0};
    return "\\\\.\\pipe\\velmora-launches-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++count);
  }

  static std::filesystem::path reportingLauncher() {
    return quill::testing::OwnDirectory() / "daemon_apps_reporting_launcher.exe";
  }

  HANDLE listen() const {
    const HANDLE pipe = CreateNamedPipeW(app::os::windows_calls::wide(pipe_).c_str(), PIPE_ACCESS_INBOUND,
                                         PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, PIPE_UNLIMITED_INSTANCES, 0, 65536, 0,
                                         nullptr);
    if (pipe == INVALID_HANDLE_VALUE) throw std::runtime_error("CreateNamedPipeW failed, error=" + std::to_string(GetLastError()));
    return pipe;
  }

  std::filesystem::path marker_;
  HANDLE markerHandle_ = INVALID_HANDLE_VALUE;
  std::string pipe_;
  mutable HANDLE listening_ = INVALID_HANDLE_VALUE;
};

}  // namespace app::daemon::applications::testing
