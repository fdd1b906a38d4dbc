#include "daemon/toolagent/archive/archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>

#include "applib/logger/logger.h"
#include "applib/os/os.h"
#include "daemon/os/process/command_runner.h"
#include "daemon/toolagent/archive/platform/entry_files.h"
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
  std::optional<platform::EntryTime> accessed;
  if (archive_entry_atime_is_set(entry)) accessed = {archive_entry_atime(entry), archive_entry_atime_nsec(entry)};
  platform::setEntryTimes(path, accessed, {archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)});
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

uint32_t readLe(const unsigned char* at, int bytes) {
  uint32_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = value << 8 | at[i];
  return value;
}

uint64_t readLe64(const unsigned char* at) { return static_cast<uint64_t>(readLe(at + 4, 4)) << 32 | readLe(at, 4); }

}  // namespace

// The reader hides the host system of an entry's "version made by", so the central directory is read
// here for it: the end record (its zip64 form when the counts overflow), then every header in order.
std::vector<ZipCentralEntry> readZipCentralDirectory(const fs::path& zip) {
  std::ifstream in(zip, std::ios::binary);
  if (!in) throw IOException("Cannot open zip file " + zip.string());
  in.seekg(0, std::ios::end);
  const uint64_t size = static_cast<uint64_t>(in.tellg());
  const uint64_t tailSize = std::min<uint64_t>(size, 65535 + 22);
  std::vector<unsigned char> tail(tailSize);
  in.seekg(static_cast<std::streamoff>(size - tailSize));
  in.read(reinterpret_cast<char*>(tail.data()), static_cast<std::streamsize>(tailSize));
  if (tailSize < 22) throw IOException("Not a zip file: " + zip.string());
  int64_t end = -1;
  for (int64_t at = static_cast<int64_t>(tailSize) - 22; at >= 0; --at) {
    if (readLe(&tail[at], 4) == 0x06054b50) {
      end = at;
      break;
    }
  }
  if (end < 0) throw IOException("No central directory in zip file " + zip.string());
  uint64_t count = readLe(&tail[end + 10], 2);
  uint64_t offset = readLe(&tail[end + 16], 4);
  if ((count == 0xFFFF || offset == 0xFFFFFFFF) && end >= 20 && readLe(&tail[end - 20], 4) == 0x07064b50) {
    unsigned char record[56];
    in.seekg(static_cast<std::streamoff>(readLe64(&tail[end - 20 + 8])));
    in.read(reinterpret_cast<char*>(record), sizeof record);
    if (!in || readLe(record, 4) != 0x06064b50) throw IOException("Malformed zip64 end record in " + zip.string());
    count = readLe64(record + 32);
    offset = readLe64(record + 48);
  }
  std::vector<ZipCentralEntry> entries;
  in.seekg(static_cast<std::streamoff>(offset));
  for (uint64_t i = 0; i < count; ++i) {
    unsigned char header[46];
    in.read(reinterpret_cast<char*>(header), sizeof header);
    if (!in || readLe(header, 4) != 0x02014b50) throw IOException("Malformed central directory in " + zip.string());
    const uint32_t nameLength = readLe(header + 28, 2);
    std::string name(nameLength, '\0');
    in.read(name.data(), nameLength);
    in.seekg(readLe(header + 30, 2) + readLe(header + 32, 2), std::ios::cur);
    if (!in) throw IOException("Malformed central directory in " + zip.string());
    entries.push_back(ZipCentralEntry{std::move(name), static_cast<int>(header[5]), readLe(header + 38, 4)});
  }
  return entries;
}

int ZipCentralEntry::unixMode() const { return hostSystem == kUnixHost ? static_cast<int>(externalAttributes >> 16) : 0; }
bool ZipCentralEntry::isSymbolicLink() const { return (unixMode() & 0xF000) == 0xA000; }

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
  // The central directory's attributes by entry name, in order (a name may occur twice). An archive
  // without entries has nothing to unpack (and the reader refuses it).
  auto centralEntries = readZipCentralDirectory(zip);
  if (centralEntries.empty()) return;
  std::map<std::string, std::deque<ZipCentralEntry>> central;
  for (auto& centralEntry : centralEntries) central[centralEntry.name].push_back(std::move(centralEntry));
  std::unique_ptr<struct archive, ReaderCloser> reader(archive_read_new());
  archive_read_support_format_zip_seekable(reader.get());
  if (platform::openArchiveFile(reader.get(), zip) != ARCHIVE_OK) {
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
    ZipCentralEntry attributes{name, 0, 0};
    if (auto found = central.find(name); found != central.end() && !found->second.empty()) {
      attributes = std::move(found->second.front());
      found->second.pop_front();
    }
    const auto type = archive_entry_filetype(entry) == AE_IFDIR || name.ends_with("/") ? AE_IFDIR
                      : attributes.isSymbolicLink()                                  ? AE_IFLNK
                                                                                      : AE_IFREG;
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
    if (type != AE_IFLNK || !unix) {
      setTimes(path, entry);
      if (unix && attributes.hostSystem == ZipCentralEntry::kUnixHost && !attributes.isSymbolicLink()) {
        fs::permissions(path, permissionsFromMode(attributes.unixMode()));
      }
    }
  }
}

}  // namespace app::archive
