#pragma once
// The Windows build's paths: the service's paths travel as UTF-8 and are handed to the Windows layer
// as UTF-16. Failures of the layer become the service's I/O failures through files::IoFailureOf
// (their Win32 code), which error_numbers.h classifies.

#include <string>

namespace ombrix::service::tree {

std::u16string NativePath(const std::string& path);
std::string ServicePath(const std::u16string& path);

}  // namespace ombrix::service::tree
