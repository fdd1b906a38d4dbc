#include "daemon/os/linux/linux_desktop.h"

#include "applib/logger/logger.h"
#include "daemon/core/shared/platform/account.h"
#include "kernel/runtime/runtime.h"


#include <cstdlib>
#include <fstream>
#include <sstream>

namespace app::daemon::os::linux_ {

namespace rt = quill::runtime;
using app::daemon::os::process::CommandRunner;
using app::daemon::os::process::ProcessStart;
using quill::util::IOException;

namespace {

const std::shared_ptr<app::logger::TaggedLogger>& entryLog() {
  static const auto logger = app::logger::taggedLogger("ProtocolHandlerDesktopEntry");
  return logger;
}
const std::shared_ptr<app::logger::TaggedLogger>& locatorLog() {
  static const auto logger = app::logger::taggedLogger("LinuxSatchelAppLocator");
  return logger;
}

constexpr std::string_view kQuoteRequiring = "\" $`\t\n<>~|&;*?#()";
constexpr std::string_view kEscapeRequiring = "`$\"\\";
// What the shell reads specially outside quotes, beyond the characters above.
constexpr std::string_view kShellSpecial = "'\\!{}[]=%^,\r";

bool isBlank(const std::string& text) { return text.find_first_not_of(" \t\r\n\f\v") == std::string::npos; }

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (kEscapeRequiring.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

std::vector<std::string> readLines(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw IOException("Cannot read " + file.string());
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  if (in.bad()) throw IOException("Cannot read " + file.string());
  return lines;
}

void writeText(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) throw IOException("Cannot write " + file.string());
}

std::string trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return "";
  const size_t last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

}  // namespace

DesktopDirectories DesktopDirectories::fromEnvironment() {
  DesktopDirectories dirs;
  std::string home;
  if (const auto account = app::daemon::shared::CurrentAccount::home(); account && !isBlank(account->string())) {
    home = account->string();
  } else if (const auto fromEnv = env("HOME")) {
    home = *fromEnv;
  } else {
    throw quill::util::IllegalStateException("Could not determine user home directory");
  }
  dirs.userHome = home;
  const auto config = env("XDG_CONFIG_HOME");
  dirs.configDir = config && !isBlank(*config) ? fs::path(*config) : dirs.userHome / ".config";
  const auto data = env("XDG_DATA_HOME");
  dirs.desktopEntriesDir = (data && !isBlank(*data) ? fs::path(*data) : dirs.userHome / ".local/share") / "applications";
  return dirs;
}

const DesktopDirectories& DesktopDirectories::current() {
  static const DesktopDirectories dirs = fromEnvironment();
  return dirs;
}

std::string ProcessRunResult::Text() const {
  return "ProcessRunResult(exitCode=" + std::to_string(exitCode) + ", output=" + output + ", error=" + error + ")";
}

std::string ProtocolHandlerDesktopEntryFuncs::quoteExecutablePathIfNeeded(const std::string& path) {
  if (path.find_first_of(kQuoteRequiring) == std::string::npos) return path;
  return "\"" + escaped(path) + "\"";
}

std::string ProtocolHandlerDesktopEntryFuncs::shellWord(const std::string& text) {
  if (!text.empty() && text.find_first_of(kQuoteRequiring) == std::string::npos &&
      text.find_first_of(kShellSpecial) == std::string::npos) {
    return text;
  }
  return "\"" + escaped(text) + "\"";
}

void ProtocolHandlerDesktopEntryFuncs::writeDesktopFileForDaemon(const fs::path& desktopFilePath,
                                                                 const std::vector<std::string>& protocolNames,
                                                                 const fs::path& executable,
                                                                 const std::vector<std::string>& executableArguments) {
  const auto snapshotBase = env("VELMORA_DAEMON_SNAPSHOT_BASE_PATH");
  std::string mimeTypes;
  for (const auto& name : protocolNames) mimeTypes += (mimeTypes.empty() ? "" : ";") + std::string("x-scheme-handler/") + name;
  std::string arguments;
  for (const auto& argument : executableArguments) arguments += " " + argument;
  std::string exec;
  if (snapshotBase && !isBlank(*snapshotBase)) {
    // The script is read by the shell: every inserted value comes back unchanged.
    const fs::path script = executable.parent_path() / "snapshot_url_handler.sh";
    writeText(script, "VELMORA_DAEMON_SNAPSHOT_BASE_PATH=\"" + escaped(*snapshotBase) + "\" " + shellWord(executable.string()) +
                          arguments + " \"$1\"\n");
    fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                                fs::perms::others_exec);
    exec = quoteExecutablePathIfNeeded(script.string());
  } else {
    exec = quoteExecutablePathIfNeeded(executable.string()) + arguments;
  }
  const std::string text = "[Desktop Entry]\nVersion=1.5\nName=Velmora\nType=Application\nNoDisplay=true\nMimeType=" + mimeTypes +
                           ";\nExec=" + exec + " %u\n";
  fs::create_directories(desktopFilePath.parent_path());
  const fs::path temporary = desktopFilePath.string() + ".tmp";
  writeText(temporary, text);
  fs::rename(temporary, desktopFilePath);
}

void ProtocolHandlerDesktopEntryFuncs::breakSatchelMimeAssociation(const DesktopDirectories& dirs) {
  const fs::path entry = dirs.satchelDesktopFilePath();
  if (!fs::exists(entry)) return;
  const auto lines = readLines(entry);
  bool claims = false;
  for (const auto& line : lines) claims = claims || line == "MimeTypes=x-scheme-handler/velmora;";
  if (!claims) {
    entryLog()->debug("No need to modify Satchel desktop entry as it doesn't contain velmora:// protocol association");
    return;
  }
  std::string text;
  for (const auto& line : lines) {
    if (line.rfind("MimeTypes=", 0) != 0) text += line + "\n";
  }
  writeText(entry, text);
}

std::optional<std::string> ProtocolHandlerDesktopEntryFuncs::getLineFromIniLikeFile(const fs::path& file, const std::string& section,
                                                                                  const std::string& key) {
  std::error_code missing;
  if (!fs::exists(file, missing)) return std::nullopt;
  bool inSection = section.empty();
  const std::string prefix = key + "=";
  for (const auto& raw : readLines(file)) {
    const std::string line = trim(raw);
    if (line.rfind("[", 0) == 0) {
      inSection = line == "[" + section + "]";
    } else if (inSection && line.rfind(prefix, 0) == 0) {
      return line.substr(prefix.size());
    }
  }
  return std::nullopt;
}

bool ProtocolHandlerDesktopEntryFuncs::isDaemonDefaultHandler(const DesktopDirectories& dirs) {
  const auto cached = getLineFromIniLikeFile(dirs.desktopEntriesDir / "mimeinfo.cache", "MIME Cache", schemeHandlerVelmora);
  entryLog()->debug("mimeinfo.cache: " + cached.value_or("null"));
  if (!cached || cached->find(daemonDesktopFileName) == std::string::npos) return false;
  const auto defaults = getLineFromIniLikeFile(dirs.configDir / "mimeapps.list", "Default Applications", schemeHandlerVelmora);
  entryLog()->debug("mimeapps.list: " + defaults.value_or("null"));
  return defaults && defaults->find(daemonDesktopFileName) != std::string::npos;
}

rt::Task<ProcessRunResult> ProtocolHandlerDesktopEntryFuncs::runProcessAndGetOutput(std::vector<std::string> command) {
  const auto result = co_await CommandRunner::runCapturingOutput(command);
  if (result.output.failure) std::rethrow_exception(result.output.failure);
  co_return ProcessRunResult{result.exitCode, result.output.text.value_or(""), ""};
}

rt::Task<void> ProtocolHandlerDesktopEntryFuncs::runProcessAndLogOutput(std::vector<std::string> command, bool throwOnFailure) {
  const std::string name = command.front();
  const auto result = co_await runProcessAndGetOutput(command);
  if (result.exitCode == 0) {
    entryLog()->debug(name + " output: " + result.output);
  } else if (result.exitCode == 127) {
    entryLog()->warn(name + " not found (" + result.output + ")");
  } else {
    const std::string message = name + " failed with " + std::to_string(result.exitCode) + ", output: " + result.output;
    entryLog()->error(message);
    if (throwOnFailure) throw quill::util::Error(message);
  }
}

rt::Task<void> ProtocolHandlerDesktopEntryFuncs::setProtocolHandlerToDesktopFile(const DesktopDirectories& dirs,
                                                                                 const fs::path& desktopFile,
                                                                                 const std::string& protocolName) {
  if (isDaemonDefaultHandler(dirs)) {
    entryLog()->debug("velmorad is already the handler for velmora:// protocol. Skipping re-registering");
    co_return;
  }
  entryLog()->debug("Adding velmora:// protocol handler to mimeapps.list");
  try {
    const std::vector<std::string> mime = {"/usr/bin/env", "xdg-mime", "default", desktopFile.filename().string(),
                                           "x-scheme-handler/" + protocolName};
    co_await runProcessAndLogOutput(mime, false);
    const std::vector<std::string> database = {"/usr/bin/env", "update-desktop-database", desktopFile.parent_path().string()};
    co_await runProcessAndLogOutput(database, true);
  } catch (const rt::CancellationException&) {
    throw;
  } catch (...) {
    entryLog()->error("Failed to set velmora:// protocol handler", std::current_exception());
  }
}

rt::Task<void> ProtocolHandlerDesktopEntryFuncs::registerUrlHandlerToDaemon(const DesktopDirectories& dirs, const fs::path& executable) {
  const fs::path entry = dirs.daemonDesktopFilePath();
  entryLog()->debug("Writing " + entry.string());
  const std::vector<std::string> schemes = {"velmora"};
  const std::vector<std::string> arguments = {"handleUri"};
  writeDesktopFileForDaemon(entry, schemes, executable, arguments);
  breakSatchelMimeAssociation(dirs);
  co_await setProtocolHandlerToDesktopFile(dirs, entry, "velmora");
}

LinuxUriSchemeHandler::LinuxUriSchemeHandler(DesktopDirectories dirs, fs::path executable)
    : dirs_(std::move(dirs)), executable_(std::move(executable)) {}

std::vector<std::string> LinuxUriSchemeHandler::appUriHandlerCommand(const fs::path& location, const std::string& uri) const {
  return {(location / "velmora-satchel").string(), uri};
}

rt::Task<void> LinuxUriSchemeHandler::registerSystemUriSchemeHandler(rt::Scope) const {
  co_await ProtocolHandlerDesktopEntryFuncs::registerUrlHandlerToDaemon(dirs_, executable_);
}

std::optional<fs::path> LinuxSatchelAppLocator::findSatchelApp() const {
  const fs::path entry = dirs_.satchelDesktopFilePath();
  if (!fs::exists(entry)) {
    locatorLog()->debug("No satchel desktop entry found at " + entry.string());
    return std::nullopt;
  }
  std::optional<std::string> exec;
  for (const auto& line : readLines(entry)) {
    if (line.rfind("Exec=", 0) == 0) {
      exec = line.substr(5);
      break;
    }
  }
  if (!exec) {
    locatorLog()->warn("Satchel desktop entry found at " + entry.string() + ", but no Exec line found.");
    return std::nullopt;
  }
  const size_t placeholder = exec->find(" %u");
  const std::string value = placeholder == std::string::npos ? *exec : exec->substr(0, placeholder);
  if (value.find('\0') != std::string::npos) {
    locatorLog()->warn("Cannot parse Exec line in " + entry.string() + ": '" + value + "'");
    return std::nullopt;
  }
  const fs::path program(value);
  if (!program.has_parent_path()) return std::nullopt;
  return program.parent_path();
}

rt::Task<void> LinuxUriLauncher::openUri(app::uri::Uri uri) const {
  auto open = [uri]() -> rt::Task<void> {
    const std::vector<std::string> command = {"xdg-open"};
    const CommandRunner::Configure withoutBrowser = [](ProcessStart& start) { start.environment.erase("BROWSER"); };
    co_await app::daemon::os::desktop::CommandLineUriLauncher::openUri(command, uri, withoutBrowser);
  };
  co_await rt::WithTimeoutOrNull(LIMIT, open);
}

}  // namespace app::daemon::os::linux_
