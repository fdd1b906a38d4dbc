#include "daemon/os/win/win_desktop.h"

#include "applib/logger/logger.h"
#include "applib/os/win/argument_helper.h"
#include "applib/uri/query.h"
#include "kernel/base/native_text.h"
#include "kernel/runtime/runtime.h"

namespace app::daemon::os::win {

namespace rt = quill::runtime;
using app::os::win::Win32ArgumentHelper;

namespace {

const std::shared_ptr<app::logger::TaggedLogger>& locatorLog() {
  static const auto logger = app::logger::taggedLogger("WinSatchelAppLocator");
  return logger;
}

bool isBlank(const std::optional<std::string>& text) {
  return !text || text->find_first_not_of(" \t\r\n\f\v") == std::string::npos;
}

std::string withoutSuffix(std::string text, const std::string& suffix) {
  if (text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0) {
    text.resize(text.size() - suffix.size());
  }
  return text;
}

// A Windows path holds none of <>"|?* and a colon only after a drive letter.
bool isValidWindowsPath(const std::string& path) {
  if (path.empty() || path.find_first_of("<>\"|?*") != std::string::npos) return false;
  const size_t colon = path.find(':');
  return colon == std::string::npos || (colon == 1 && path.find(':', 2) == std::string::npos);
}

}  // namespace

EnvironmentReader processEnvironment() {
  return [](const std::string& name) { return quill::util::EnvironmentVariable(name); };
}

std::string joinWindowsPath(const std::string& directory, const std::string& file) {
  if (!directory.empty() && (directory.back() == '\\' || directory.back() == '/')) return directory + file;
  return directory + "\\" + file;
}

WinUriSchemeHandler::WinUriSchemeHandler(std::shared_ptr<app::os::win::Win32RegistryHelper> registry, std::string daemonExecutable,
                                         EnvironmentReader environment)
    : registry_(std::move(registry)), daemonExecutable_(std::move(daemonExecutable)), environment_(std::move(environment)) {}

std::vector<std::string> WinUriSchemeHandler::appUriHandlerCommand(const std::filesystem::path& location, const std::string& uri) const {
  return {joinWindowsPath(quill::util::Utf8OfPath(location), "velmora-satchel.exe"), uri};
}

rt::Task<void> WinUriSchemeHandler::registerSystemUriSchemeHandler(rt::Scope) const {
  const auto snapshotBase = environment_("VELMORA_DAEMON_SNAPSHOT_BASE_PATH");
  const auto launcher = environment_("VELMORA_DAEMON_URL_HANDLER_LAUNCHER");
  if (!isBlank(snapshotBase) && !isBlank(launcher)) {
    registry_->registerProtocolHandler("velmora", quill::util::PathOfUtf8(*launcher), {*snapshotBase, daemonExecutable_});
  } else {
    registry_->registerProtocolHandler("velmora", quill::util::PathOfUtf8(daemonExecutable_), {"handleUri"});
  }
  co_return;
}

std::optional<std::filesystem::path> WinSatchelAppLocator::findSatchelApp() const {
  const auto command = registry_->readProtocolHandler("velmora");
  if (!command) return std::nullopt;
  const std::string program = Win32ArgumentHelper::unquoteArgument(withoutSuffix(withoutSuffix(*command, " %1"), " \"%1\""));
  if (!isValidWindowsPath(program)) {
    locatorLog()->warn("Failed to parse velmora:// protocol handler path from registry",
                       std::make_exception_ptr(quill::util::IllegalArgumentException("Illegal char in path: " + program)));
    return std::nullopt;
  }
  const size_t separator = program.find_last_of("\\/");
  const std::string name = separator == std::string::npos ? program : program.substr(separator + 1);
  if (name != "velmora-satchel.exe" || separator == std::string::npos) return std::nullopt;
  return quill::util::PathOfUtf8(program.substr(0, separator));
}

rt::Task<void> WinUriLauncher::openUri(app::uri::Uri uri) const {
  auto call = [this, uri]() -> rt::Task<void> {
    int32_t lastError = 0;
    if (!shell_->shellExecuteOpen(uri.asciiForm(), lastError)) {
      throw LastNativeErrorException(lastError, "ShellExecuteEx", app::daemon::uri::handler::shared::DebugInfoFuncs::debugInfo(uri));
    }
    co_return;
  };
  co_await rt::WithContext(rt::Context(rt::dispatchers::Blocking()), call);
}

#ifndef _WIN32
std::shared_ptr<ShellApi> nativeShellApi() { throw quill::util::UnsupportedOperationException("ShellExecuteEx exists on Windows only"); }
#endif

}  // namespace app::daemon::os::win
