#include "applib/json/json_files.h"

#include <sstream>
#include <system_error>

#include "applib/json/platform/durable_file.h"
#include "applib/json/platform/io_failure.h"

namespace app::libraries::ex::serialization::json {
namespace fs = std::filesystem;
using platform::throwIo;

fs::path temporarySibling(const fs::path& target) {
  fs::path name = target.filename();
  name += ".tmp";
  return target.parent_path() / name;
}

void writeJsonSafely(const fs::path& target, const std::function<void(std::ostream&)>& encode) {
  const fs::path parent = target.parent_path();
  if (parent.empty()) {
    throw quill::util::IllegalArgumentException("Path '" + quill::util::Utf8OfPath(target) + "' has no parent directory");
  }
  const fs::path temporary = temporarySibling(target);
  std::error_code code;
  fs::create_directories(parent, code);
  if (code) throwIo("Cannot create directory", parent, code);

  std::ostringstream text;
  encode(text);

  platform::writeDurably(temporary, text.str());

  // The rename replaces the target atomically. A failed attempt is tried once more; the target is
  // never deleted first, so a failure leaves the old content in place and the new one in `temporary`.
  fs::rename(temporary, target, code);
  if (code) {
    code.clear();
    fs::rename(temporary, target, code);
    if (code) throwIo("Cannot move " + quill::util::Utf8OfPath(temporary) + " to", target, code);
  }
  platform::syncDirectory(parent);
}

fs::path atomicMoveTo(const fs::path& source, const fs::path& target) {
  std::error_code first;
  fs::rename(source, target, first);
  if (!first) return target;
  // Across file systems: copy over the target, then remove the source.
  std::error_code second;
  fs::copy_file(source, target, fs::copy_options::overwrite_existing, second);
  if (!second) fs::remove(source, second);
  if (!second) return target;
  throw AtomicMoveException("Cannot move '" + quill::util::Utf8OfPath(source) + "' to '" + quill::util::Utf8OfPath(target) +
                                "': " + first.message(),
                            std::make_exception_ptr(fs::filesystem_error("Cannot move", source, target, first)),
                            std::make_exception_ptr(fs::filesystem_error("Cannot copy", source, target, second)));
}

fs::path PathSerializer::decode(const nlohmann::json& value) {
  if (!value.is_string()) {
    throw quill::util::IllegalArgumentException("Expected a path string, got " + value.dump());
  }
  const auto& text = value.get_ref<const std::string&>();
  if (text.find('\0') != std::string::npos) {
    throw quill::util::IllegalArgumentException("Invalid path: contains a null character");
  }
  return quill::util::PathOfUtf8(text);
}

}  // namespace app::libraries::ex::serialization::json
