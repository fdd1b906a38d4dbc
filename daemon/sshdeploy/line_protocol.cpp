#include "daemon/sshdeploy/line_protocol.h"

#include "applib/text/pattern.h"
#include "daemon/sshdeploy/text_units.h"
#include "kernel/base/errors.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <sstream>

namespace app::daemon::ssh::deploy {
namespace {

struct Patterns {
  app::text::Pattern powershellCore{"PowerShell 7.(.*)"};
  app::text::Pattern channelTraffic{"^debug2: channel \\d+: (rcvd|written) .*$"};
  // Split where "??(" would read as a trigraph.
  app::text::Pattern escapeSequence{"(?i)\\x{1b}[\\[\\]]\\?" "?(?:[0-9]*;?)*[a-zA-Z]?"};
  app::text::Pattern consoleTitle{"(?i);[a-z]:\\\\[a-z0-9]+\\\\system32\\\\(?:cmd|conhost)\\.exe"};
};

const Patterns& patterns() {
  static const Patterns compiled;
  return compiled;
}

app::logger::Logger& sharedLogger() {
  static const auto logger = app::logger::tag(app::logger::Companion::instance(), "SharedDeployUtil");
  return *logger;
}

bool beginsWith(const std::string& line, std::string_view prefix) { return line.compare(0, prefix.size(), prefix) == 0; }
bool contains(const std::string& line, std::string_view text) { return line.find(text) != std::string::npos; }

// An optional sign and at least one digit, nothing else, within the range of T.
template <class T>
std::optional<T> parseSigned(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
  }
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

template <class T>
std::optional<T> parseNumberAfter(const std::string& line, std::string_view marker, app::logger::Logger& logger,
                                  std::string_view failureHead) {
  if (!beginsWith(line, marker)) return std::nullopt;
  const std::string trimmed(trimUnicode(std::string_view(line).substr(marker.size())));
  if (auto value = parseSigned<T>(trimmed)) return value;
  logger.error(std::string(failureHead) + trimmed + " (from " + line + ")");
  return std::nullopt;
}

}  // namespace

std::string toString(const DownloadFileRequest& request) {
  return "DownloadFileRequest(url=" + request.url + ", remotePath=" + request.remotePath + ")";
}

std::string toString(const CapturedSshOutput& output) {
  return output.truncated ? output.text + "\n[Output truncated]" : output.text;
}

int32_t hashOf(const CapturedSshOutput& output) {
  return static_cast<int32_t>(31u * static_cast<uint32_t>(quill::records::TextHash(output.text)) + (output.truncated ? 1231u : 1237u));
}

LogLineMask hidePayloadAfter(std::string prefix) {
  return [prefix = std::move(prefix)](const std::string& line) {
    return line.compare(0, prefix.size(), prefix) == 0 ? prefix + "<hidden>" : line;
  };
}

LogLineMask combineMasks(std::vector<LogLineMask> masks) {
  return [masks = std::move(masks)](const std::string& line) {
    std::string out = line;
    for (const auto& mask : masks) {
      if (mask) out = mask(out);
    }
    return out;
  };
}

bool SshDeployLineProtocol::isInDeployBootstrapState(const std::string& line) { return contains(line, "~STATE: in bootstrap"); }

bool SshDeployLineProtocol::isEndDeployScriptLine(const std::string& line) { return beginsWith(line, "~END DEPLOY SCRIPT"); }

std::optional<std::string> SshDeployLineProtocol::extractDeployError(const std::string& line) {
  static constexpr std::string_view kMarker = "~ERROR: ";
  if (!beginsWith(line, kMarker)) return std::nullopt;
  return line.substr(kMarker.size());
}

std::optional<int32_t> SshDeployLineProtocol::parseDeployExitCode(const std::string& line, app::logger::Logger& logger) {
  return parseNumberAfter<int32_t>(line, "~EXIT-CODE: ", logger, "Could not convert exit code string to int: ");
}

std::optional<int64_t> SshDeployLineProtocol::parseDeployMainInstancePid(const std::string& line, app::logger::Logger& logger) {
  return parseNumberAfter<int64_t>(line, "~MAIN_INSTANCE_PID ", logger, "Could not convert main instance PID string to long: ");
}

std::optional<DownloadFileRequest> SshDeployLineProtocol::parseDeployDownloadFileRequest(const std::string& line) {
  static constexpr std::string_view kMarker = "~STATE: download file ";
  if (!beginsWith(line, kMarker)) return std::nullopt;
  const std::string_view rest = std::string_view(line).substr(kMarker.size());
  const size_t separator = rest.find(":::");
  if (separator == std::string_view::npos) {
    throw quill::util::IndexOutOfBoundsException("Malformed download request, no ':::' in: " + line);
  }
  const std::string_view afterUrl = rest.substr(separator + 3);
  const std::string_view path = afterUrl.substr(0, afterUrl.find(":::"));
  return DownloadFileRequest{std::string(trimUnicode(rest.substr(0, separator))), std::string(trimUnicode(path))};
}

std::optional<std::string> SshDeployLineProtocol::extractJsonPayload(const std::string& line, const std::string& prefix,
                                                                     const LogLineMask& mask) {
  auto& logger = sharedLogger();
  const auto shown = [&] { return mask ? mask(line) : line; };
  if (!beginsWith(line, prefix)) {
    logger.debug([&] { return "Tried to parse line: " + shown() + ". Prefix is not " + prefix; });
    return std::nullopt;
  }
  const std::string payload(trimUnicode(std::string_view(line).substr(prefix.size())));
  if (payload.empty()) {
    logger.debug([&] { return "Tried to parse line: " + shown() + ". It's blank after prefix"; });
    return std::nullopt;
  }
  if (payload.front() != '{') {
    logger.debug([&] { return "Tried to parse line: " + shown() + ". It's not a JSON (does not start with '{'"; });
    return std::nullopt;
  }
  return takeFirstJsonOnly(payload);
}

std::string SshDeployLineProtocol::takeFirstJsonOnly(const std::string& payload) {
  // The stream reader stops after the first value and leaves whatever follows unread.
  std::istringstream in(payload);
  nlohmann::ordered_json value;
  in >> value;
  return value.dump();
}

std::string SshDeployLineProtocol::stripEscapeSequences(const std::string& rawLine) {
  const size_t backspace = rawLine.find('\b');
  std::string line = backspace == std::string::npos ? rawLine : rawLine.substr(backspace + 1);
  const auto removed = [](std::string_view) { return std::string(); };
  line = patterns().consoleTitle.replaceAll(line, removed);
  line = patterns().escapeSequence.replaceAll(line, removed);
  std::string out;
  out.reserve(line.size());
  for (const char c : line) {
    if (static_cast<unsigned char>(c) >= 0x20) out += c;
  }
  return out;
}

bool SshDeployLineProtocol::isMaybePowershellCore(const std::string& line) {
  return patterns().powershellCore.search(line).has_value();
}

bool SshDeployLineProtocol::isMissingPosixShellLine(const std::string& line) {
  return contains(line, "ObjectNotFound: (/bin/sh:String)") || contains(line, "The system cannot find the path specified.");
}

bool SshDeployLineProtocol::isForwardingFailureLine(const std::string& line) {
  return contains(line, "Could not request local forwarding.");
}

bool SshDeployLineProtocol::isRemoteWindowsOpenSshLine(const std::string& line) {
  return beginsWith(line, "debug1: Remote protocol") && contains(line, "remote software version OpenSSH_for_Windows");
}

bool SshDeployLineProtocol::isSshShellRequestAcceptedLine(const std::string& line) {
  return beginsWith(line, "debug2: shell request accepted ") || beginsWith(line, "debug1: mux_client_request_session");
}

bool SshDeployLineProtocol::isUselessSshDebugLine(const std::string& line) {
  return patterns().channelTraffic.matchEntire(line).has_value();
}

}  // namespace app::daemon::ssh::deploy
