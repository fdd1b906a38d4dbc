#include "daemon/entities/backends/private_files.h"

#include "applib/json/json_files.h"
#include "daemon/os/files/private_files.h"
#include "kernel/base/errors.h"
#include "kernel/base/native_text.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

namespace app::keychain {

namespace fs = std::filesystem;
using app::libraries::ex::serialization::json::atomicMoveTo;
using app::libraries::ex::serialization::json::temporarySibling;

namespace {

[[noreturn]] void fail(const std::string& what, const fs::path& path) {
  throw quill::util::IOException(what + " " + quill::util::Utf8OfPath(path) + ": " + std::strerror(errno));
}

void writeAll(int fd, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    const auto n = ::write(fd, bytes.data(), static_cast<unsigned>(std::min<size_t>(bytes.size(), 1u << 30)));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("Cannot write", path);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void writePrivateFile(const fs::path& target, std::string_view bytes) {
  if (target.has_parent_path()) fs::create_directories(target.parent_path());
  const fs::path temporary = temporarySibling(target);
  std::error_code ignored;
  fs::remove(temporary, ignored);  // a sibling left by an earlier run may carry another mode
  int fd = app::daemon::os::files::openPrivateFile(temporary, app::daemon::os::files::PrivateOpen::CreateNew);
  if (fd < 0) fail("Cannot create", temporary);
  try {
    writeAll(fd, bytes, temporary);
    if (app::daemon::os::files::flushPrivateFile(fd) != 0) fail("Cannot flush", temporary);
    // A failed close has released the descriptor all the same: its number may already be another file's.
    if (::close(std::exchange(fd, -1)) != 0) fail("Cannot close", temporary);
  } catch (...) {
    if (fd >= 0) ::close(fd);
    fs::remove(temporary, ignored);
    throw;
  }
  try {
    atomicMoveTo(temporary, target);
  } catch (...) {
    fs::remove(temporary, ignored);
    throw;
  }
}

std::optional<std::string> readFileIfExists(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::error_code code;
    if (!fs::exists(file, code)) return std::nullopt;
    throw quill::util::IOException("Cannot open " + quill::util::Utf8OfPath(file));
  }
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

}  // namespace app::keychain
