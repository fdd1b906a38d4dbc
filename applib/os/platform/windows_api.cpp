#include "applib/os/platform/windows_api.h"

#include "kernel/base/errors.h"
#include "kernel/base/utf8.h"

namespace app::os::platform {

std::vector<uint8_t> toUtf16Bytes(const std::string& utf8) {
  std::vector<uint8_t> out;
  auto unit = [&out](uint32_t u) {
    out.push_back(static_cast<uint8_t>(u & 0xFF));
    out.push_back(static_cast<uint8_t>(u >> 8));
  };
  quill::util::ForEachUtf16Unit(utf8, unit);
  unit(0);
  return out;
}

std::string fromUtf16Bytes(const std::vector<uint8_t>& bytes) {
  std::string out;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    uint32_t u = bytes[i] | (bytes[i + 1] << 8);
    if (u == 0 && i + 2 >= bytes.size()) break;
    if (u >= 0xD800 && u < 0xDC00 && i + 3 < bytes.size()) {
      const uint32_t low = bytes[i + 2] | (bytes[i + 3] << 8);
      if (low >= 0xDC00 && low < 0xE000) {
        u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      }
    }
    quill::util::AppendUtf8(out, u);
  }
  return out;
}

#if !defined(_WIN32)
std::shared_ptr<WindowsApi> nativeWindowsApi() {
  throw quill::util::UnsupportedOperationException("The Windows registry exists on Windows only");
}
#endif

}  // namespace app::os::platform
