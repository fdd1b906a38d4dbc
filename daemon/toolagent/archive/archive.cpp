#include "daemon/toolagent/archive/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>

#include "applib/logger/logger.h"
#include "applib/os/os.h"
#include "daemon/os/process/command_runner.h"
#include "kernel/runtime/errors.h"

namespace app::archive {
namespace {

namespace fs = std::filesystem;
using quill::util::IOException;

const std::shared_ptr<app::logger::TaggedLogger>& unzipLogger() {
  static const auto logger = app::logger::taggedLogger("unzip");
  return logger;
}

fs::path normalized(const fs::path& path) { return path.lexically_normal(); }

struct ReaderCloser {
  void operator()(struct archive* reader) const { archive_read_free(reader); }
};

void setTimes(const fs::path& path, archive_entry* entry) {
  if (!archive_entry_mtime_is_set(entry)) return;
  struct timespec times[2];
  if (archive_entry_atime_is_set(entry)) {
    times[0] = {archive_entry_atime(entry), archive_entry_atime_nsec(entry)};
  } else {
    times[0] = {0, UTIME_OMIT};
  }
  times[1] = {archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)};
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

void writeContent(struct archive* reader, const fs::path& path) {
  if (fs::exists(fs::symlink_status(path))) {
    throw fs::filesystem_error("File already exists", path, std::make_error_code(std::errc::file_exists));
  }
  std::ofstream out(path, std::ios::binary);
  if (!out) throw IOException("Cannot create " + path.string());
  char buffer[8192];
  for (;;) {
    const la_ssize_t count = archive_read_data(reader, buffer, sizeof buffer);
    if (count < 0) throw IOException("Cannot read zip entry " + path.string() + ": " + archive_error_string(reader));
    if (count == 0) break;
    out.write(buffer, count);
    if (!out) throw IOException("Cannot write " + path.string());
  }
}

std::string readLinkText(struct archive* reader, archive_entry* entry) {
  if (const char* target = archive_entry_symlink_utf8(entry)) return target;
  if (const char* target = archive_entry_symlink(entry)) return target;
  std::string text;
  char buffer[8192];
  la_ssize_t count;
  while ((count = archive_read_data(reader, buffer, sizeof buffer)) > 0) text.append(buffer, count);
  return text;
}

// Where `path` lies on disk, links of earlier entries resolved, must be inside the target too: a
// link that passed the lexical check must not carry a later entry out.
void ensureInsideOnDisk(const fs::path& realTarget, const fs::path& path, const std::string& entryName,
                        const fs::path& target) {
  if (!isInside(realTarget, fs::weakly_canonical(path))) {
    throw IOException("Entry '" + entryName + "' is outside of the target dir '" + target.string() + "'");
  }
}

}  // namespace

bool isInside(const fs::path& directory, const fs::path& path) {
  const fs::path base = normalized(directory);
  const fs::path candidate = normalized(path);
  auto b = base.begin();
  auto c = candidate.begin();
  for (; b != base.end(); ++b, ++c) {
    if (b->empty()) continue;  // the empty last component of a trailing "/"
    if (c == candidate.end() || *b != *c) return false;
  }
  return true;
}

quill::runtime::Task<void> TarFuncs::untar(fs::path archive, fs::path target) {
  std::vector<std::string> command = {"tar", "--no-same-owner", "-xzf", archive.string(), "-C", target.string()};
  const auto result = co_await app::daemon::os::process::CommandRunner::runCapturingOutput(std::move(command));
  if (result.exitCode == 0) co_return;
  throw IOException("Failed to extract tar '" + archive.string() + "' to '" + target.string() + "'. Exit code " +
                    std::to_string(result.exitCode) + "), output:\n" + result.output.text.value_or("<empty>"));
}

fs::path ZipFuncs::ensureRelativePathInside(const fs::path& target, const std::string& entryName) {
  const fs::path resolved = normalized(target / fs::path(entryName));
  if (!isInside(target, resolved)) {
    throw IOException("Entry '" + entryName + "' is outside of the target dir '" + target.string() + "'");
  }
  return resolved;
}

fs::perms ZipFuncs::permissionsFromMode(int mode) { return static_cast<fs::perms>(mode & 0777); }

void ZipFuncs::unpackZip(const fs::path& zip, const fs::path& target, std::stop_token stop) {
  std::unique_ptr<struct archive, ReaderCloser> reader(archive_read_new());
  archive_read_support_format_zip_seekable(reader.get());
  if (archive_read_open_filename(reader.get(), zip.c_str(), 65536) != ARCHIVE_OK) {
    throw IOException("Cannot open zip file " + zip.string() + ": " + archive_error_string(reader.get()));
  }
  const bool unix = app::os::isUnix();
  const fs::path realTarget = fs::weakly_canonical(target);
  archive_entry* entry = nullptr;
  for (;;) {
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status < ARCHIVE_WARN) throw IOException("Cannot read zip file " + zip.string() + ": " + archive_error_string(reader.get()));
    if (stop.stop_requested()) throw quill::runtime::CancellationException("Unpacking was interrupted");
    const char* utf8 = archive_entry_pathname_utf8(entry);
    const std::string name = utf8 ? utf8 : archive_entry_pathname(entry);
    const fs::path path = ensureRelativePathInside(target, name);
    const auto type = archive_entry_filetype(entry);
    ensureInsideOnDisk(realTarget, type == AE_IFDIR ? path : path.parent_path(), name, target);
    if (type == AE_IFDIR) {
      fs::create_directories(path);
    } else {
      fs::create_directories(path.parent_path());
      if (type == AE_IFLNK && unix) {
        const std::string link = readLinkText(reader.get(), entry);
        if (!isInside(target, path.parent_path() / fs::path(link)) ||
            !isInside(realTarget, fs::weakly_canonical(fs::canonical(path.parent_path()) / fs::path(link)))) {
          throw IOException("Entry '" + name + "' is outside of the target dir '" + target.string() + "'");
        }
        fs::create_symlink(fs::path(link), path);
      } else if (type == AE_IFLNK) {
        unzipLogger()->warn("Creating the symlink '" + path.string() +
                            "' as a simple file because the OS (Windows) is not UNIX (then admin rights are needed) "
                            "or/and the target FS (default) is not default");
        std::ofstream(path, std::ios::binary) << readLinkText(reader.get(), entry);
      } else {
        writeContent(reader.get(), path);
      }
    }
    if (type != AE_IFLNK) {
      setTimes(path, entry);
      if (unix) fs::permissions(path, permissionsFromMode(static_cast<int>(archive_entry_perm(entry))));
    }
  }
}

}  // namespace app::archive
