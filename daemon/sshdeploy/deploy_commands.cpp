#include "daemon/sshdeploy/deploy_commands.h"

#include "daemon/sshdeploy/file_transfer.h"
#include "daemon/sshdeploy/text_units.h"

#include <algorithm>

namespace app::daemon::ssh::deploy {
namespace {

constexpr std::string_view kEndBootstrap = "~END BOOTSTRAP";
constexpr std::string_view kBootstrapState = "~STATE: in bootstrap";

bool lessByUtf16(const std::string& a, const std::string& b) {
  const std::string ua = toUtf16Le(a);
  const std::string ub = toUtf16Le(b);
  for (size_t i = 0; i + 1 < ua.size() && i + 1 < ub.size(); i += 2) {
    const unsigned x = static_cast<unsigned char>(ua[i]) | static_cast<unsigned char>(ua[i + 1]) << 8;
    const unsigned y = static_cast<unsigned char>(ub[i]) | static_cast<unsigned char>(ub[i + 1]) << 8;
    if (x != y) return x < y;
  }
  return ua.size() < ub.size();
}

std::span<const uint8_t> bytesOf(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::vector<std::string> DeployCommandsUtil::getPosixBootstrapCommand(bool interactive, const DeployScriptSet& deployScripts) {
  if (interactive) return {};
  return {"/bin/sh", "-c", "'" + deployScripts.getPosixBootstrapScriptOneliner() + "'"};
}

std::string DeployCommandsUtil::prepareDeployScript(const DeployVariables& variablesToSet, const DeployScriptSet& deployScripts) {
  DeployVariables sorted = variablesToSet;
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return lessByUtf16(a.first, b.first); });
  std::string out;
  for (const auto& [name, value] : sorted) out += name + "=" + FileTransferFuncs::shellString(value) + "\n";
  return out + deployScripts.getDeployShellScriptContent() + "\n";
}

void DeployCommandsUtil::appendByteAsPrintfFormat(uint8_t byte, std::string& out) {
  if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9')) {
    out += static_cast<char>(byte);
    return;
  }
  out += "\\0";
  out += static_cast<char>('0' + ((byte >> 6) & 7));
  out += static_cast<char>('0' + ((byte >> 3) & 7));
  out += static_cast<char>('0' + (byte & 7));
}

std::string DeployCommandsUtil::encodeUtf8ToPrintfFormat(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (const char c : text) appendByteAsPrintfFormat(static_cast<uint8_t>(c), out);
  return out;
}

std::string DeployCommandsUtil::encodeUtf8ToPrintfFormatChunked(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    std::string_view piece = utf16Prefix(text, kChunkUnits);
    if (piece.empty()) piece = text.substr(0, 1);  // cannot happen for a whole character; keeps the loop finite
    if (!out.empty()) out += '\n';
    out += encodeUtf8ToPrintfFormat(piece);
    text.remove_prefix(piece.size());
  }
  return out;
}

std::string DeployCommandsUtil::commandModeText(bool isWindows, const DeployVariables& variablesToSet,
                                                const DeployScriptSet& deployScripts) {
  const std::string separator = isWindows ? "\r\n" : "\n";
  std::string text;
  if (isWindows) {
    for (size_t i = 0; i < variablesToSet.size(); ++i) {
      if (i) text += "\r\n";
      text += "$" + variablesToSet[i].first + " = " + FileTransferFuncs::powershellString(variablesToSet[i].second);
    }
    text += "\r\n" + deployScripts.getDeployPowershellScriptContent();
  } else {
    text = encodeUtf8ToPrintfFormatChunked(prepareDeployScript(variablesToSet, deployScripts));
  }
  return text + separator + std::string(kEndBootstrap) + separator;
}

std::string DeployCommandsUtil::windowsBootstrapStart(bool isCmd, const DeployScriptSet& deployScripts) {
  const std::string encoded = base64Encode(toUtf16Le(deployScripts.getPowershellBootstrapScriptOneliner()));
  if (isCmd) {
    return "%SystemRoot%\\System32\\WindowsPowerShell\\v1.0\\powershell.exe -NoProfile -NonInteractive -EncodedCommand \"" +
           encoded + "\" & exit\r\n";
  }
  return "& \"$env:SystemRoot\\System32\\WindowsPowerShell\\v1.0\\powershell.exe\" -NoProfile -NonInteractive -EncodedCommand " +
         encoded + "; exit\r\n";
}

void DeployCommandsUtil::deployInCommandMode(bool isWindows, app::ssh::SshProcess& command, const DeployVariables& variablesToSet,
                                             const DeployScriptSet& deployScripts, app::logger::Logger& logger) {
  const std::string text = commandModeText(isWindows, variablesToSet, deployScripts);
  command.consumeInput(bytesOf(text));
  logger.debug("Successfully flushed deploy bootstrap script");
}

quill::runtime::Task<void> DeployCommandsUtil::deployInInteractiveMode(bool isWindows, bool isCmd, std::shared_ptr<app::ssh::SshProcess> process,
                                                                      DeployVariables variablesToSet,
                                                                      std::shared_ptr<const DeployScriptSet> deployScripts,
                                                                      std::shared_ptr<app::logger::Logger> logger) {
  if (isWindows) {
    const std::string typed = windowsBootstrapStart(isCmd, *deployScripts);
    logger->debug("Typing remote command: <<<" + typed + ">>>");
    process->consumeInput(bytesOf(typed));
    co_return;
  }
  const std::string encoded = encodeUtf8ToPrintfFormatChunked(prepareDeployScript(variablesToSet, *deployScripts));
  const std::string start = "exec /bin/sh -c '" + deployScripts->getPosixBootstrapScriptOneliner() + "'\n";
  logger->debug("Sending initial shell input:<<<" + start + ">>>");
  process->consumeInput(bytesOf(start));
  // A terminal echoes the typed start, which holds the state text inside its echo command; only the
  // bootstrap's own line (printed after it has put the terminal into raw mode) counts.
  co_await process->getOutput().First([](const std::string& line) {
    return line.find(kBootstrapState) != std::string::npos && line.find("echo \"~STATE: in bootstrap\"") == std::string::npos;
  });
  const std::string body = encoded + "\n" + std::string(kEndBootstrap) + "\n";
  logger->debug("Sending body shell input:<<<" + body + ">>>");
  process->consumeInput(bytesOf(body));
}

}  // namespace app::daemon::ssh::deploy
