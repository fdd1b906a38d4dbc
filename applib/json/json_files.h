#pragma once
// State files written so that readers never see half a file, and atomic moves with a plain fallback.

#include <nlohmann/json.hpp>

#include <exception>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <vector>

#include "kernel/base/errors.h"
#include "kernel/base/native_text.h"
#include "kernel/base/suppressed_failures.h"

namespace app::libraries::ex::serialization::json {

// An input/output failure of these helpers; the system's failure (a filesystem_error) is its cause.
using quill::util::Error;
QUILL_DECLARE_ERROR(IoException, Error);

// The temporary sibling of a JSON write: the target's whole file name followed by ".tmp", in the
// target's directory (db.json is written through db.json.tmp), so that targets that differ only in
// their extensions never share one.
std::filesystem::path temporarySibling(const std::filesystem::path& target);

// Writes the encoder's output to the temporary sibling, flushes it to the disk and moves it over the
// target atomically. The target is never removed before the new file is in place: when the move fails,
// the target keeps its old content and the temporary file holds the new one.
void writeJsonSafely(const std::filesystem::path& target, const std::function<void(std::ostream&)>& encode);

template <class Json>
  requires std::is_same_v<Json, nlohmann::json> || std::is_same_v<Json, nlohmann::ordered_json>
void writeJsonSafely(const std::filesystem::path& target, const Json& value, int indent = -1) {
  writeJsonSafely(target, [&](std::ostream& out) { out << value.dump(indent); });
}

// A move failure whose first (atomic) attempt is the cause and whose fallback failure is suppressed.
class AtomicMoveException : public IoException, public quill::util::SuppressedFailures {
 public:
  AtomicMoveException(std::string message, std::exception_ptr first, std::exception_ptr second)
      : IoException(std::move(message), std::move(first)) {
    addSuppressed(std::move(second));
  }
};

// Moves `source` over `target` atomically; on any failure, moves replacing without the atomic
// requirement (copy and delete across file systems). Returns the target.
std::filesystem::path atomicMoveTo(const std::filesystem::path& source, const std::filesystem::path& target);

// Paths inside JSON records: a plain JSON string with the path's own text (in UTF-8 on Windows; on
// POSIX its bytes, which JSON carries only when they are UTF-8).
struct PathSerializer {
  static constexpr const char* kSerialName = "Path";
  static nlohmann::json encode(const std::filesystem::path& path) { return quill::util::Utf8OfPath(path); }
  static std::filesystem::path decode(const nlohmann::json& value);
};

}  // namespace app::libraries::ex::serialization::json
