#pragma once
// Whole files read and written as bytes, for the thin-client tests and their signed builds.

#include <filesystem>
#include <fstream>
#include <string>

#include "kernel/base/whole_file.h"

namespace thinclient_test {

inline std::string slurp(const std::filesystem::path& path) { return quill::util::ReadWholeFile(path); }

// Creates the parent directories first.
inline void spit(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace thinclient_test
