#include "daemon/sshdeploy/file_transfer.h"
#include "daemon/sshdeploy/text_units.h"

#include <array>

namespace app::daemon::ssh::deploy {

std::string FileTransferFuncs::shellString(const std::string& value) {
  std::string out = "'";
  for (const char c : value) {
    if (c == '\'') {
      out += "'\"'\"'";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string FileTransferFuncs::powershellString(const std::string& value) {
  // U+0027 and the typographic quotes U+2018, U+2019, U+201A, U+201B all close a single-quoted string.
  static constexpr std::array<std::string_view, 4> kTypographic{"\u2018", "\u2019", "\u201A", "\u201B"};
  std::string out = "'";
  for (size_t i = 0; i < value.size();) {
    if (value[i] == '\'') {
      out += "''";
      ++i;
      continue;
    }
    bool doubled = false;
    for (const auto quote : kTypographic) {
      if (value.compare(i, quote.size(), quote) == 0) {
        out += quote;
        out += quote;
        i += quote.size();
        doubled = true;
        break;
      }
    }
    if (!doubled) out += value[i++];
  }
  return out + "'";
}

std::vector<std::string> FileTransferFuncs::powershellCommand(const std::string& script) {
  const std::string encoded = base64Encode(toUtf16Le("$ErrorActionPreference = 'Stop'; " + script));
  return {"powershell.exe", "-NoProfile", "-NonInteractive", "-EncodedCommand", encoded};
}

std::vector<std::string> FileTransferFuncs::fileUploadCommand(const std::string& path, bool isWindows) {
  if (isWindows) {
    return powershellCommand("$file = [System.IO.File]::Open(" + powershellString(path) +
                             ", [System.IO.FileMode]::Create, [System.IO.FileAccess]::Write, [System.IO.FileShare]::None); "
                             "try { [Console]::OpenStandardInput().CopyTo($file) } finally { $file.Dispose() }");
  }
  return {"sh", "-c", shellString("umask 077; cat > " + shellString(path))};
}

}  // namespace app::daemon::ssh::deploy
