#pragma once
// The fake launcher on Linux: a shell script that reads its descriptors in /proc and writes its report
// into a FIFO the test reads; the marker is a descriptor of the test opened without close-on-exec.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace app::daemon::applications::testing {

// Where a launcher's discarded streams lead, as its report names it.
inline constexpr const char* kNullDevice = "/dev/null";

class LaunchReports {
 public:
  explicit LaunchReports(const std::filesystem::path& dir) : marker_(dir / "marker"), fifo_(dir / "launches.fifo") {
    std::ofstream(marker_) << "marker";
    markerFd_ = ::open(marker_.c_str(), O_RDONLY);  // deliberately without O_CLOEXEC
    ::mkfifo(fifo_.c_str(), 0600);
  }
  ~LaunchReports() { ::close(markerFd_); }
  LaunchReports(const LaunchReports&) = delete;
  LaunchReports& operator=(const LaunchReports&) = delete;

  // A reporting program at `path`.
  void writeLauncher(const std::filesystem::path& path) const {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n"
                        << "leaked=no\n"
                        << "for f in /proc/$$/fd/*; do [ \"$(readlink \"$f\")\" = '" << marker_.string() << "' ] && leaked=yes; done\n"
                        << "if IFS= read -r line; then input=\"data:$line\"; else input=eof; fi\n"
                        << "out=$(readlink /proc/$$/fd/1); err=$(readlink /proc/$$/fd/2)\n"
                        << "{ for a in \"$@\"; do echo \"arg=$a\"; done\n"
                        << "  echo \"input=$input\"; echo \"output=$out\"; echo \"error=$err\"; echo \"cwd=$(pwd)\"\n"
                        << "  echo \"leaked=$leaked\"; } > '" << fifo_.string() << "'\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }

  // Blocks until a launcher has started and reported; the report's lines.
  std::string awaitReport() const {
    std::ifstream in(fifo_);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  std::filesystem::path marker_;
  int markerFd_ = -1;
  std::filesystem::path fifo_;
};

}  // namespace app::daemon::applications::testing
