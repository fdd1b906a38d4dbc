// Test helper of the Windows build: one line on its standard output that says what its three standard
// streams are and what its arguments were, "stdin=pipe stdout=pipe stderr=char args=[-c][ls -lh]".
#include <windows.h>

#include <string>

#include "kernel/base/native_text.h"

namespace {

const char* KindOf(DWORD stream) {
  switch (GetFileType(GetStdHandle(stream))) {
    case FILE_TYPE_PIPE: return "pipe";
    case FILE_TYPE_CHAR: return "char";
    case FILE_TYPE_DISK: return "disk";
    default: return "none";
  }
}

}  // namespace

int main() {
  std::string line = std::string("stdin=") + KindOf(STD_INPUT_HANDLE) + " stdout=" + KindOf(STD_OUTPUT_HANDLE) +
                     " stderr=" + KindOf(STD_ERROR_HANDLE) + " args=";
  const auto arguments = quill::util::CommandLineArguments(0, nullptr);
  for (std::size_t i = 1; i < arguments.size(); ++i) line += "[" + arguments[i] + "]";
  line += "\n";
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  return 0;
}
