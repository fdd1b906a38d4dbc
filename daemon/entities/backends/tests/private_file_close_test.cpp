// A private file whose close fails. The program's close is wrapped (-Wl,--wrap=close): armed with a
// path, it really closes a descriptor of that file, hands its number at once to another file, as a
// second thread opening a file would get it, and reports the failure.

#include "backend_test_support.h"
#include "daemon/entities/backends/private_files.h"
#include "kernel/base/errors.h"
#include "kernel/base/whole_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

extern "C" int __real_close(int fd);

namespace {

std::filesystem::path failingClose;  // the file whose descriptor fails to close; empty when disarmed
int reusedNumber = -1;                // the number the failed close freed, now the other file's
int otherFile = -1;                   // what that number was given to

bool names(int fd, const std::filesystem::path& file) {
  char target[PATH_MAX];
  const auto n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
  return n > 0 && std::filesystem::path(std::string(target, static_cast<size_t>(n))) == file;
}

}  // namespace

extern "C" int __wrap_close(int fd) {
  if (failingClose.empty() || !names(fd, failingClose)) return __real_close(fd);
  failingClose.clear();
  __real_close(fd);
  if (::dup2(otherFile, fd) != fd) std::abort();
  reusedNumber = fd;
  errno = EIO;
  return -1;
}

namespace app::keychain::testing {
namespace {

namespace fs = std::filesystem;

TEST(WritePrivateFile, AFailedCloseLeavesTheNumberItFreedToItsNewOwner) {
  const TempDir dir;
  const fs::path target = dir.path() / "keystore.json";
  writePrivateFile(target, "old");
  otherFile = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(otherFile, 0);
  const fs::path temporary = dir.path() / "keystore.json.tmp";
  failingClose = temporary;

  try {
    writePrivateFile(target, "new");
    ADD_FAILURE() << "the failed close was not reported";
  } catch (const quill::util::IOException& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Cannot close " + temporary.string() + ": ", 0), 0u) << e.what();
  }
  EXPECT_TRUE(failingClose.empty()) << "the temporary file was never closed";
  ASSERT_GE(reusedNumber, 0);
  // The other file's descriptor is still open, on that file.
  EXPECT_NE(::fcntl(reusedNumber, F_GETFD), -1) << std::strerror(errno);
  EXPECT_TRUE(names(reusedNumber, "/dev/null"));
  EXPECT_EQ(quill::util::ReadWholeFile(target), "old");
  EXPECT_FALSE(fs::exists(temporary));

  __real_close(reusedNumber);
  __real_close(otherFile);
}

}  // namespace
}  // namespace app::keychain::testing
