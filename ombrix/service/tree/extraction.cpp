#include "ombrix/service/tree/extraction.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "ombrix/logging/text_forms.h"
#include "ombrix/service/files/file_info.h"
#include "ombrix/service/tree/archive_reading.h"

namespace ombrix::service::tree {

namespace {

using Kind = ExtractOutcome::Kind;

struct Fd {
  int fd = -1;
  explicit Fd(int value = -1) : fd(value) {}
  Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd, other.fd);
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

ExtractOutcome FromErrno(int error) {
  if (error == ENOENT) return {Kind::kArchiveDoesNotExist, {}};
  if (error == EACCES || error == EPERM) return {Kind::kPermissionDenied, {}};
  return {Kind::kOther, logging::OsErrorText(error)};
}

ExtractOutcome Other(std::string text) { return {Kind::kOther, std::move(text)}; }

// The components of an entry's name, or nothing when it would leave the target.
std::optional<std::vector<std::string>> SafeComponents(const std::string& name) {
  if (name.starts_with('/')) return std::nullopt;
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (at <= name.size()) {
    auto next = name.find('/', at);
    if (next == std::string::npos) next = name.size();
    std::string part = name.substr(at, next - at);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    at = next + 1;
  }
  return parts;
}

class Writer {
 public:
  explicit Writer(int target) : target_(target) {}

  // The directory holding the entry's last component, created as needed, never through a link.
  std::variant<Fd, std::string> ParentOf(const std::vector<std::string>& parts, const std::string& name) {
    Fd current(::dup(target_));
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      int next = ::openat(current.fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0 && errno == ENOENT) {
        if (::mkdirat(current.fd, parts[i].c_str(), 0777) != 0 && errno != EEXIST) return logging::OsErrorText(errno);
        next = ::openat(current.fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      }
      if (next < 0 && (errno == ELOOP || errno == ENOTDIR))
        return "Refused archive entry '" + name + "': it passes through a symbolic link or a file";
      if (next < 0) return logging::OsErrorText(errno);
      current = Fd(next);
    }
    return current;
  }

  std::optional<std::string> Write(archive* reader, archive_entry* entry) {
    std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
    auto parts = SafeComponents(name);
    if (!parts) return "Refused archive entry '" + name + "': it lies outside the target directory";
    if (parts->empty()) return std::nullopt;  // the target itself
    auto parent = ParentOf(*parts, name);
    if (auto* refusal = std::get_if<std::string>(&parent)) return *refusal;
    int dir = std::get<Fd>(parent).fd;
    const std::string& last = parts->back();
    mode_t mode = archive_entry_perm(entry) & 0777;  // set-id bits are not restored
    if (const char* link = archive_entry_hardlink(entry)) return HardLink(link, dir, last, name);
    switch (archive_entry_filetype(entry)) {
      case AE_IFDIR: return Directory(dir, last, mode, name);
      case AE_IFLNK: return Symlink(dir, last, archive_entry_symlink(entry) ? archive_entry_symlink(entry) : "");
      case AE_IFREG: return File(reader, dir, last, mode, archive_entry_mtime(entry));
      default: return std::nullopt;  // devices, FIFOs and sockets are not made
    }
  }

 private:
  static std::optional<std::string> Directory(int dir, const std::string& last, mode_t mode, const std::string& name) {
    if (::mkdirat(dir, last.c_str(), mode | 0700) == 0) return std::nullopt;
    if (errno != EEXIST) return logging::OsErrorText(errno);
    struct stat info {};
    if (::fstatat(dir, last.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return logging::OsErrorText(errno);
    if (!S_ISDIR(info.st_mode)) return "Refused archive entry '" + name + "': a symbolic link or a file stands in its place";
    return std::nullopt;
  }

  static std::optional<std::string> Symlink(int dir, const std::string& last, const char* target) {
    if (::unlinkat(dir, last.c_str(), 0) != 0 && errno != ENOENT && errno != EISDIR) return logging::OsErrorText(errno);
    if (::symlinkat(target, dir, last.c_str()) != 0) return logging::OsErrorText(errno);
    return std::nullopt;
  }

  std::optional<std::string> HardLink(const std::string& source, int dir, const std::string& last, const std::string& name) {
    auto parts = SafeComponents(source);
    if (!parts || parts->empty()) return "Refused archive entry '" + name + "': its link leaves the target directory";
    auto parent = ParentOf(*parts, name);
    if (auto* refusal = std::get_if<std::string>(&parent)) return *refusal;
    if (::unlinkat(dir, last.c_str(), 0) != 0 && errno != ENOENT) return logging::OsErrorText(errno);
    if (::linkat(std::get<Fd>(parent).fd, parts->back().c_str(), dir, last.c_str(), 0) != 0) return logging::OsErrorText(errno);
    return std::nullopt;
  }

  static std::optional<std::string> File(archive* reader, int dir, const std::string& last, mode_t mode, time_t mtime) {
    // A link or file left in its place is replaced, never written through.
    if (::unlinkat(dir, last.c_str(), 0) != 0 && errno != ENOENT) return logging::OsErrorText(errno);
    Fd out(::openat(dir, last.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (out.fd < 0) return logging::OsErrorText(errno);
    auto write = [&out](const void* block, std::size_t size, std::int64_t offset) -> std::optional<std::string> {
      for (size_t done = 0; done < size;) {
        ssize_t n = ::pwrite(out.fd, static_cast<const char*>(block) + done, size - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return logging::OsErrorText(errno);
        done += static_cast<size_t>(n);
      }
      return std::nullopt;
    };
    if (auto failure = CopyEntryData(reader, write)) return failure;
    struct timespec times[2] = {{0, UTIME_OMIT}, {mtime, 0}};
    ::futimens(out.fd, times);
    return std::nullopt;
  }

  int target_;
};

struct ReaderCloser {
  void operator()(archive* reader) const { archive_read_free(reader); }
};

}  // namespace

ExtractOutcome ExtractArchive(const std::string& archive_path, const std::string& target) {
  if (files::HasNul(archive_path) || files::HasNul(target)) return Other(files::IoFailure::NulInName().Display());
  std::error_code made;
  std::filesystem::create_directories(target, made);
  if (made) return FromErrno(made.value());
  auto slash = archive_path.find_last_of('/');
  std::string name = slash == std::string::npos ? archive_path : archive_path.substr(slash + 1);
  if (name.empty() || !logging::IsValidUtf8(name)) return {Kind::kUnsupportedFormat, {}};
  Fd in(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) return FromErrno(errno);
  auto format = ArchiveFormatOf(name);
  if (!format) return {Kind::kUnsupportedFormat, {}};
  Fd root(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.fd < 0) return FromErrno(errno);

  std::unique_ptr<archive, ReaderCloser> reader(archive_read_new());
  SupportArchiveFormat(reader.get(), *format);
  if (archive_read_open_fd(reader.get(), in.fd, 64 * 1024) != ARCHIVE_OK)
    return Other(ArchiveErrorOf(reader.get(), "cannot read the archive"));
  Writer writer(root.fd);
  for (;;) {
    archive_entry* entry = nullptr;
    int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) return {Kind::kSuccessful, {}};
    if (status < ARCHIVE_WARN)
      return Other(ArchiveErrorOf(reader.get(), "cannot read the archive"));
    if (auto failure = writer.Write(reader.get(), entry)) return Other(*failure);
  }
}

}  // namespace ombrix::service::tree
