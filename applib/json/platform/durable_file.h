#pragma once
// The system calls under the atomic JSON write: a file's bytes made durable, and the directory that
// names it after a rename.

#include <filesystem>
#include <string>

namespace app::libraries::ex::serialization::json::platform {

// Creates or truncates `path`, writes `data`, flushes it to the device and closes it. Throws an
// IoException naming the step and the path.
void writeDurably(const std::filesystem::path& path, const std::string& data);

// Makes a rename inside `directory` durable where the system asks for it; a directory that cannot be
// synced is not a failure of the write.
void syncDirectory(const std::filesystem::path& directory);

}  // namespace app::libraries::ex::serialization::json::platform
