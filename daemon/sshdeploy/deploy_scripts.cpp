#include "daemon/sshdeploy/deploy_scripts.h"

#include "daemon/sshdeploy/shell_scripts.h"
#include "daemon/sshdeploy/text_units.h"
#include "kernel/base/errors.h"

#include <vector>

namespace app::daemon::ssh::deploy {
namespace {

// Valid UTF-8 stays; every byte that starts no complete sequence becomes U+FFFD.
std::string decodeUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    size_t length = c < 0x80 ? 1 : (c >= 0xC2 && c < 0xE0) ? 2 : (c >= 0xE0 && c < 0xF0) ? 3 : (c >= 0xF0 && c < 0xF5) ? 4 : 0;
    bool whole = length != 0 && i + length <= bytes.size();
    for (size_t k = 1; whole && k < length; ++k) whole = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
    if (whole) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      out += "\uFFFD";
      ++i;
    }
  }
  return out;
}

std::string joinLines(const std::vector<std::string>& lines, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += separator;
    out += lines[i];
  }
  return out;
}

}  // namespace

std::string ResourceDeployScripts::getResourceAsString(const std::string& path, ResourceCharset charset) const {
  const auto bytes = findBuiltInResource(path);
  if (!bytes) throw quill::util::IllegalStateException("Missing resource " + path);
  if (charset == ResourceCharset::Utf8) return decodeUtf8(*bytes);
  std::string_view body = *bytes;
  bool bigEndian = true;
  if (body.size() >= 2 && static_cast<unsigned char>(body[0]) == 0xFF && static_cast<unsigned char>(body[1]) == 0xFE) {
    bigEndian = false;
    body.remove_prefix(2);
  } else if (body.size() >= 2 && static_cast<unsigned char>(body[0]) == 0xFE && static_cast<unsigned char>(body[1]) == 0xFF) {
    body.remove_prefix(2);
  }
  return fromUtf16(body, bigEndian);
}

std::string ResourceDeployScripts::getDeployShellScriptContent() const {
  const std::string text = getResourceAsString(getResourcePath("ssh-deploy-script.sh"), ResourceCharset::Utf8);
  return joinLines(ShellScriptsFuncs::removeCommentsAndShellLine(ShellScriptsFuncs::splitLines(text)), "\n");
}

std::string ResourceDeployScripts::getDeployPowershellScriptContent() const {
  const std::string text = getResourceAsString(getResourcePath("ssh-deploy-script.ps1"), ResourceCharset::Utf16);
  std::string out;
  for (const char c : text) {
    if (c == '\r') continue;
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

std::string ResourceDeployScripts::getPosixBootstrapScriptOneliner() const {
  return ShellScriptsFuncs::asOneliner(getResourceAsString(getResourcePath("ssh-deploy-bootstrap.sh"), ResourceCharset::Utf8));
}

std::string ResourceDeployScripts::getPowershellBootstrapScriptOneliner() const {
  const std::string path = getResourcePath("ssh-deploy-bootstrap.ps1");
  std::vector<std::string> code;
  for (const auto& line : ShellScriptsFuncs::splitLines(getResourceAsString(path, ResourceCharset::Utf16))) {
    const std::string trimmed(trimUnicode(line));
    if (!trimmed.empty() && trimmed.front() != '#') code.push_back(trimmed);
  }
  if (code.size() != 1) {
    throw quill::util::IllegalStateException("Expecting one and only line from bootstrap '" + path + "', but got:\n" +
                                             joinLines(code, "\n"));
  }
  return code.front();
}

}  // namespace app::daemon::ssh::deploy
