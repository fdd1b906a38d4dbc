#include "ombrix/service/tree/windows_paths.h"

#include "ombrix/windows/wide_text.h"

namespace ombrix::service::tree {

std::u16string NativePath(const std::string& path) { return windows::Utf16Of(path); }
std::string ServicePath(const std::u16string& path) { return windows::LossyUtf8Of(path); }

}  // namespace ombrix::service::tree
