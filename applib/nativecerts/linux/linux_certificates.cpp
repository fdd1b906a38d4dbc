#include "applib/nativecerts/linux/linux_certificates.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

QUILL_DECLARE_ERROR(AccessDeniedException, quill::util::IOException);

bool isAccessDenied(int error) { return error == EACCES || error == EPERM; }

std::string readWholeFile(const std::string& path) {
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
      if (errno == EINTR) continue;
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

template <class Certificates>
std::string listing(std::string head, const Certificates& certificates) {
  for (const auto& certificate : certificates) head += "\n  " + certificate.subjectName();
  return head;
}

}  // namespace

LinuxTrustedCertificatesUtil::LinuxTrustedCertificatesUtil(fs::path root) : root_(root.string()) {
  while (!root_.empty() && root_.back() == '/') root_.pop_back();
}

std::string LinuxTrustedCertificatesUtil::located(std::string_view fixedPath) const {
  return root_ + std::string(fixedPath);
}

CertificateSet LinuxTrustedCertificatesUtil::getSystemCertificates() const {
  CertificateCache cache;
  CertificateSet certificates;
  for (const auto file : kSystemCertFiles) {
    for (auto& certificate : readFile(located(file), cache)) certificates.insert(std::move(certificate));
  }
  for (const auto directory : kSystemCertDirectories) {
    certificates.merge(readDirectory(located(directory), cache));
  }
  log().fineIfEnabled([&] {
    return listing(std::to_string(certificates.size()) + " certificates were read from various system locations",
                   certificates);
  });
  return certificates;
}

std::vector<Certificate> LinuxTrustedCertificatesUtil::tryReadFromFile(const std::string& path) const {
  CertificateCache cache;
  return readFile(path, cache);
}

CertificateSet LinuxTrustedCertificatesUtil::tryReadFromDirectory(const std::string& path) const {
  CertificateCache cache;
  return readDirectory(path, cache);
}

std::vector<Certificate> LinuxTrustedCertificatesUtil::readFile(const std::string& path, CertificateCache& cache) const {
  try {
    std::error_code code;
    const auto status = fs::status(path, code);
    if (status.type() == fs::file_type::not_found) {
      log().fine("Not reading certificates from " + path + ": file does not exist");
      return {};
    }
    if (code && isAccessDenied(code.value())) throw AccessDeniedException(path);
    if (code) throw fs::filesystem_error("Cannot read the file's status", path, code);
    if (status.type() != fs::file_type::regular) {
      log().warning("Not reading certificates from " + path + ": not a regular file");
      return {};
    }
    auto certificates = readPemBundle(std::string_view(readWholeFile(path)), path, &cache);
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

CertificateSet LinuxTrustedCertificatesUtil::readDirectory(const std::string& path, CertificateCache& cache) const {
  std::error_code code;
  if (!fs::is_directory(path, code)) {
    log().fine("Not reading certificates from " + path + ": not a directory");
    return {};
  }
  try {
    CertificateSet certificates;
    for (const auto& entry : fs::directory_iterator(path)) {
      std::error_code entryCode;
      if (!entry.is_regular_file(entryCode)) continue;
      for (auto& certificate : readFile(path + "/" + entry.path().filename().string(), cache)) {
        certificates.insert(std::move(certificate));
      }
    }
    return certificates;
  } catch (...) {
    log().warning(
        renderExceptionMessage("Unable to read certificates from directory " + path, std::current_exception()));
  }
  return {};
}

}  // namespace app::nativecerts
