#include "daemon/os/files/private_files.h"

#include <windows.h>
#include <bcrypt.h>
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

#include <cerrno>
#include <direct.h>

namespace app::daemon::os::files {

namespace {

constexpr int kTemporaryAttempts = 100;

int OpenForWriting(const std::filesystem::path& path, int disposition) {
  int fd = -1;
  const errno_t failed = ::_wsopen_s(&fd, path.c_str(), _O_WRONLY | _O_BINARY | _O_NOINHERIT | disposition, _SH_DENYNO,
                                     _S_IREAD | _S_IWRITE);
  if (failed != 0) {
    errno = failed;
    return -1;
  }
  return fd;
}

std::string RandomCharacters() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[6];
  ::BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  std::string text;
  for (const unsigned char byte : bytes) text += kAlphabet[byte % (sizeof kAlphabet - 1)];
  return text;
}

}  // namespace

int openPrivateFile(const std::filesystem::path& path, PrivateOpen how) {
  const int disposition = how == PrivateOpen::CreateNew          ? _O_CREAT | _O_EXCL
                          : how == PrivateOpen::CreateOrTruncate ? _O_CREAT | _O_TRUNC
                                                                 : _O_TRUNC;
  return OpenForWriting(path, disposition);
}

int createPrivateTemporary(const std::filesystem::path& directory, const std::string& prefix, const std::string& suffix,
                           std::filesystem::path& made) {
  for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
    const auto candidate = directory / std::filesystem::u8path(prefix + RandomCharacters() + suffix);
    const int fd = OpenForWriting(candidate, _O_CREAT | _O_EXCL);
    if (fd >= 0) {
      made = candidate;
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;  // errno stays EEXIST
}

int makePrivateDirectory(const std::filesystem::path& path) { return ::_wmkdir(path.c_str()); }

int flushPrivateFile(int fd) { return ::_commit(fd); }

}  // namespace app::daemon::os::files
