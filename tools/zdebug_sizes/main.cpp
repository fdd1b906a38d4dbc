// zdebug_sizes <PE file>: sets the virtual size of each compressed debug section of the file to the
// length of its contents (zdebug_sizes.h says why), in place.

#include "zdebug_sizes.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace {

std::vector<unsigned char> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot be read");
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Written beside it and then renamed over it, so that a failed write leaves the file as it was.
void replaceFile(const std::filesystem::path& path, const std::vector<unsigned char>& contents) {
  std::filesystem::path written = path;
  written += ".sizes";
  {
    std::ofstream out(written, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(contents.data()), static_cast<std::streamsize>(contents.size()));
    out.close();
    if (!out) throw std::runtime_error("cannot be written");
  }
  std::filesystem::permissions(written, std::filesystem::status(path).permissions());
  std::filesystem::rename(written, path);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "Usage: zdebug_sizes <PE file>\n";
    return 2;
  }
  const std::filesystem::path path = argv[1];
  try {
    std::vector<unsigned char> file = readFile(path);
    if (tools::FitCompressedDebugSections(file) > 0) replaceFile(path, file);
  } catch (const std::exception& error) {
    std::cerr << "zdebug_sizes: " << path.string() << ": " << error.what() << '\n';
    return 1;
  }
  return 0;
}
