#pragma once
// What a death test needs on Windows: googletest captures the child's errors in a file it makes under
// GetTempPathA, the ANSI form of the temporary folder, which does not name a folder whose name holds
// letters outside the code page (a profile "Jörg Жук"); the test then stops the whole program. For
// its scope this points TMP and TEMP at the working directory when that one has an ANSI name. On
// other systems it does nothing.

#include "kernel/base/native_text.h"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

namespace quill::testing {

class DeathTestCaptureFolder {
 public:
  DeathTestCaptureFolder() {
#ifdef _WIN32
    wchar_t temp[MAX_PATH + 1] = {};
    if (AnsiNamed(std::wstring(temp, GetTempPathW(MAX_PATH + 1, temp)))) return;
    const std::filesystem::path here = std::filesystem::current_path();
    if (!AnsiNamed(here.wstring())) {
      refusal_ = "neither the temporary folder nor the working directory has a name in the ANSI code page, where "
                 "googletest's death tests keep what the child writes";
      return;
    }
    for (const char* name : {"TMP", "TEMP"}) {
      saved_.push_back({name, quill::util::EnvironmentVariable(name)});
      quill::util::SetEnvironmentValue(name, quill::util::Utf8OfPath(here));
    }
#endif
  }
  ~DeathTestCaptureFolder() {
    for (const auto& [name, value] : saved_) quill::util::SetEnvironmentValue(name, value);
  }
  DeathTestCaptureFolder(const DeathTestCaptureFolder&) = delete;
  DeathTestCaptureFolder& operator=(const DeathTestCaptureFolder&) = delete;

  // Why no death test can run here, or nothing.
  const std::optional<std::string>& refusal() const { return refusal_; }

 private:
#ifdef _WIN32
  static bool AnsiNamed(const std::wstring& text) {
    BOOL lost = FALSE;
    WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, &lost);
    return !lost;
  }
#endif
  std::optional<std::string> refusal_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace quill::testing
