#pragma once
// The IoException of a failed file step, with the system's error as its cause.

#include <filesystem>
#include <string>
#include <system_error>

#include "applib/json/json_files.h"

namespace app::libraries::ex::serialization::json::platform {

[[noreturn]] inline void throwIo(const std::string& what, const std::filesystem::path& path, std::error_code code) {
  auto cause = std::make_exception_ptr(std::filesystem::filesystem_error(what, path, code));
  throw IoException(what + " '" + quill::util::Utf8OfPath(path) + "': " + code.message(), cause);
}

}  // namespace app::libraries::ex::serialization::json::platform
