/*
 * Collects certificates from fixed files and directories, reading and parsing as little as
 * possible. A Scan lives for one public call and remembers files by identity, texts by content and
 * certificates by encoding, while the mutex-guarded ParsedTexts carries parsed bundles from one
 * system scan to the next. Control runs from a public method through readDirectory and readFile to
 * Scan::read, which does the reading and parsing. Failures are thrown up to readFile, which logs
 * them and returns nothing, so one bad file does not stop the rest.
 */
#include "applib/nativecerts/linux/linux_certificates.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <unordered_map>

#include "applib/nativecerts/internal_utils.h"
#include "applib/nativecerts/linux/pem_reader.h"
#include "applib/nativecerts/logging.h"
#include "kernel/base/errors.h"

namespace app::nativecerts {
namespace fs = std::filesystem;
namespace {

const CategoryLog& log() {
  static const CategoryLog instance(std::string(kCategoryPrefix) + "linux.LinuxTrustedCertificatesUtil");
  return instance;
}

// A type of its own lets readFile answer a refused file with one short warning instead of a full
// failure report.
QUILL_DECLARE_ERROR(AccessDeniedException, quill::util::IOException);

bool isAccessDenied(int error) { return error == EACCES || error == EPERM; }

std::string readWholeFile(const std::string& path) {
  // O_CLOEXEC keeps the descriptor from leaking into a program the process executes meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if (isAccessDenied(error)) throw AccessDeniedException(path);
    throw quill::util::IOException(path + ": " + std::strerror(error));
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      // A signal interrupted the read before it delivered data, so the same read is tried again.
      if (errno == EINTR) continue;
      // Saved before close(), which may overwrite errno.
      const int error = errno;
      ::close(fd);
      if (isAccessDenied(error)) throw AccessDeniedException(path);
      throw quill::util::IOException(path + ": " + std::strerror(error));
    }
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

using Parsed = std::shared_ptr<const std::vector<Certificate>>;

// What each bundle text parsed to at the last scan: the texts rarely change, so a scan reads the files
// but decodes and parses only a text it has not seen. Holding the texts themselves as keys means a
// changed file is never mistaken for the old one, whatever its timestamps say.
class ParsedTexts {
 public:
  Parsed find(const std::string& text) const {
    std::lock_guard lock(mutex_);
    const auto found = texts_.find(text);
    // The caller gets shared ownership, so the parsed list stays valid even if another thread
    // replaces the map right afterwards.
    return found == texts_.end() ? nullptr : found->second;
  }
  // Keeps exactly the texts of one scan, so a removed file's certificates do not linger.
  void replace(std::unordered_map<std::string, Parsed> texts) {
    std::lock_guard lock(mutex_);
    // After the swap the parameter holds the old map, which is destroyed after the lock is
    // released, so readers do not wait for that cleanup.
    texts_.swap(texts);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Parsed> texts_;
};

ParsedTexts& parsedTexts() {
  static ParsedTexts instance;
  return instance;
}

// One file as the scan saw it; the links of a certificate directory lead several names to one file.
using FileIdentity = std::tuple<dev_t, ino_t, off_t, int64_t, int64_t>;

// Device and inode name the file; size and both times tell apart states of a file that changes
// during the scan. The times are joined into nanoseconds: 2 s and 5 ns give 2000000005.
FileIdentity identityOf(const struct stat& status) {
  return {status.st_dev, status.st_ino, status.st_size,
          static_cast<int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec,
          static_cast<int64_t>(status.st_ctim.tv_sec) * 1000000000 + status.st_ctim.tv_nsec};
}

// Puts each subject name on its own indented line below the head.
template <class Certificates>
std::string listing(std::string head, const Certificates& certificates) {
  for (const auto& certificate : certificates) head += "\n  " + certificate.subjectName();
  return head;
}

}  // namespace

// The memory of one scan, with three levels of reuse: files avoids reading, texts avoids decoding,
// and ders avoids parsing an encoding already met in another bundle. It has no lock of its own and
// is used by one call at a time.
struct LinuxTrustedCertificatesUtil::Scan {
  CertificateCache ders;
  std::map<FileIdentity, Parsed> files;
  std::unordered_map<std::string, Parsed> texts;

  Parsed read(const std::string& path, const struct stat& status) {
    const auto identity = identityOf(status);
    // A link to a file already read ends here, without opening the file again.
    if (const auto found = files.find(identity); found != files.end()) return found->second;
    std::string text = readWholeFile(path);
    Parsed parsed;
    // Looks in this scan's texts first, then in those of the last system scan, and parses only
    // when both miss. The second lookup also covers a file that was touched but not changed.
    if (const auto seen = texts.find(text); seen != texts.end()) {
      parsed = seen->second;
    } else if (auto known = parsedTexts().find(text)) {
      parsed = std::move(known);
    } else {
      // If this throws, neither map gets an entry, so the same file met through another link is
      // tried and reported again.
      parsed = std::make_shared<const std::vector<Certificate>>(readPemBundle(std::string_view(text), path, &ders));
    }
    // The text is moved away here, so both lookups and the parse have to come first. A text reused
    // from the shared store is recorded too, which carries it over into the next replace().
    texts.emplace(std::move(text), parsed);
    files.emplace(identity, parsed);
    return parsed;
  }
};

// Trailing slashes go because the fixed paths begin with one: "/mnt/" becomes "/mnt", and "/"
// becomes empty, which gives "/etc/ssl/cert.pem" rather than a doubled slash.
LinuxTrustedCertificatesUtil::LinuxTrustedCertificatesUtil(fs::path root) : root_(root.string()) {
  while (!root_.empty() && root_.back() == '/') root_.pop_back();
}

std::string LinuxTrustedCertificatesUtil::located(std::string_view fixedPath) const {
  return root_ + std::string(fixedPath);
}

CertificateSet LinuxTrustedCertificatesUtil::getSystemCertificates() const {
  Scan scan;
  CertificateSet certificates;
  for (const auto file : kSystemCertFiles) {
    for (auto& certificate : readFile(located(file), scan)) certificates.insert(std::move(certificate));
  }
  for (const auto directory : kSystemCertDirectories) {
    certificates.merge(readDirectory(located(directory), scan));
  }
  // Publishes only after every location has been visited, since replace() drops whatever this scan
  // did not see. The single-path methods below profit from the shared texts but do not replace
  // them, as their scans cover one location.
  parsedTexts().replace(std::move(scan.texts));
  log().fineIfEnabled([&] {
    return listing(std::to_string(certificates.size()) + " certificates were read from various system locations",
                   certificates);
  });
  return certificates;
}

std::vector<Certificate> LinuxTrustedCertificatesUtil::tryReadFromFile(const std::string& path) const {
  Scan scan;
  return readFile(path, scan);
}

CertificateSet LinuxTrustedCertificatesUtil::tryReadFromDirectory(const std::string& path) const {
  Scan scan;
  return readDirectory(path, scan);
}

std::vector<Certificate> LinuxTrustedCertificatesUtil::readFile(const std::string& path, Scan& scan) const {
  try {
    struct stat status {};
    // stat() follows links, so the identity is that of the target and several links to one file
    // share one entry.
    if (::stat(path.c_str(), &status) != 0) {
      const int error = errno;
      // A missing location is normal, since distributions keep their bundles in different places,
      // so it is logged as FINE and not as a warning.
      if (error == ENOENT || error == ENOTDIR) {
        log().fine("Not reading certificates from " + path + ": file does not exist");
        return {};
      }
      if (isAccessDenied(error)) throw AccessDeniedException(path);
      throw fs::filesystem_error("Cannot read the file's status", path, std::error_code(error, std::generic_category()));
    }
    // Besides directories this turns away pipes, where opening for reading could block until a
    // writer appears.
    if (!S_ISREG(status.st_mode)) {
      log().warning("Not reading certificates from " + path + ": not a regular file");
      return {};
    }
    // Copies the list, because the parsed original is const and shared with the caches, while
    // callers move certificates out of what they receive.
    auto certificates = *scan.read(path, status);
    log().fineIfEnabled([&] {
      return listing("Received " + std::to_string(certificates.size()) + " certificates from " + path, certificates);
    });
    return certificates;
  } catch (const AccessDeniedException&) {
    log().warning("Not reading certificates from " + path + ": access denied");
  } catch (...) {
    log().warning(renderExceptionMessage("Unable to read certificates from " + path, std::current_exception()));
  }
  return {};
}

CertificateSet LinuxTrustedCertificatesUtil::readDirectory(const std::string& path, Scan& scan) const {
  std::error_code code;
  // The error_code overload does not throw; a path that is missing or cannot be examined counts as
  // not a directory.
  if (!fs::is_directory(path, code)) {
    log().fine("Not reading certificates from " + path + ": not a directory");
    return {};
  }
  try {
    CertificateSet certificates;
    for (const auto& entry : fs::directory_iterator(path)) {
      std::error_code entryCode;
      // This test follows links, so links to certificate files are kept, while subdirectories and
      // dangling links are skipped. There is no recursion.
      if (!entry.is_regular_file(entryCode)) continue;
      for (auto& certificate : readFile(path + "/" + entry.path().filename().string(), scan)) {
        certificates.insert(std::move(certificate));
      }
    }
    return certificates;
  } catch (...) {
    // Reached when listing the directory fails, for instance for lack of permission; problems with
    // single files were already handled in readFile.
    log().warning(
        renderExceptionMessage("Unable to read certificates from directory " + path, std::current_exception()));
  }
  return {};
}

}  // namespace app::nativecerts
