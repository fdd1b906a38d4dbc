#include "daemon/os/mac/mac_desktop.h"

#include "applib/logger/logger.h"
#include "applib/worker/worker.h"


#include <cerrno>
#include <fstream>

namespace app::daemon::os::mac {

namespace rt = quill::runtime;
using quill::util::IOException;

namespace {

const std::shared_ptr<app::logger::TaggedLogger>& log() {
  static const auto logger = app::logger::taggedLogger("MacSystemUriSchemeHandler");
  return logger;
}

// An empty string counts as blank too.
bool isBlank(const std::string& text) { return text.find_first_not_of(" \t\r\n\f\v") == std::string::npos; }

// The inside of a double-quoted shell word that reads back as `text`.
std::string shellEscaped(const std::string& text) {
  // Inside double quotes the shell still interprets these four characters, so each gets a
  // backslash: a"$b becomes a\"\$b. A single quote has no meaning there and passes unchanged. The
  // surrounding quotes are the caller's to add.
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

MacUriSchemeHandler::MacUriSchemeHandler(MacInstallation installation, std::shared_ptr<LaunchServicesApi> launchServices, Run run)
    : installation_(std::move(installation)), launchServices_(std::move(launchServices)), run_(std::move(run)) {
  // An empty run function selects the real command runner; tests pass their own.
  if (!run_) run_ = [](std::vector<std::string> command) { return CommandRunner::runCapturingOutput(std::move(command)); };
}

std::vector<std::string> MacUriSchemeHandler::appUriHandlerCommand(const fs::path& location, const std::string& uri) const {
  // With -n a new instance is started even if the application is already running. Without it, open
  // would just bring the running one forward and the arguments after --args would not reach it.
  return {"/usr/bin/open", "-n", "-a", location.string(), "--args", uri};
}

void MacUriSchemeHandler::writeSnapshotUriHandlerScript() const {
  const auto& base = installation_.snapshotBase;
  // Without a base, or with a blank one, nothing is written, and a script from an earlier run is
  // left alone.
  if (!base || isBlank(*base)) return;
  const fs::path script = installation_.currentBundleDirectory / SNAPSHOT_URI_HANDLER_SCRIPT_NAME;
  log()->debug("Writing snapshot URI handler script at " + script.string());
  std::ofstream out(script, std::ios::binary | std::ios::trunc);
  // The base and the executable are escaped as they go in, while "$1" is written as it stands, so
  // that bash fills in the link when the script runs. The exec puts the daemon in the place of the
  // shell.
  out << "#!/bin/bash\nset -eux\nexport VELMORA_DAEMON_SNAPSHOT_BASE_PATH=\"" << shellEscaped(*base) << "\"\nexec \""
      << shellEscaped(installation_.daemonExecutable.string()) << "\" handleUri \"$1\"\n";
  // Closing flushes the buffer, so the single check after it covers a failed open, write or flush.
  // Permissions are set once the content is complete.
  out.close();
  if (!out) throw IOException("Cannot write " + script.string());
  fs::permissions(script, fs::perms(0755));
}

// There are three outcomes: exit code 0 is success, a failure whose output could be read is logged
// and returns normally, and a failure with unreadable output throws with the read error as its
// cause. A normal return therefore doesn't prove that the helper registered.
rt::Task<void> MacUriSchemeHandler::registerViaHelper() const {
  const fs::path helper = installation_.helperBundle();
  log()->debug("Registering URI scheme handler via helper at " + helper.string());
  const std::vector<std::string> command = {"/usr/bin/open", "-a", helper.string(), "--args", "--register"};
  const auto result = co_await run_(command);
  if (result.exitCode == 0) {
    log()->debug("Helper registration succeeded");
    co_return;
  }
  if (!result.output.text) {
    throw IOException("Failed to read helper process output (exit code: " + std::to_string(result.exitCode) + ")",
                      result.output.failure);
  }
  const std::string output = isBlank(*result.output.text) ? "<empty>" : *result.output.text;
  log()->error("Helper process exited with code:" + std::to_string(result.exitCode) + ", output=" + output);
}

rt::Task<bool> MacUriSchemeHandler::checkDefaultHandler() const {
  const auto current = launchServices_->defaultHandlerBundleId("velmora");
  // An empty optional differs from the identifier, so a scheme without a handler also leads to a
  // new registration. The true returned below means that the helper was run, not that it
  // succeeded.
  if (current == HELPER_BUNDLE_ID) co_return false;
  log()->info("The velmora:// handler is " + current.value_or("none") + ", registering the helper again");
  co_await registerViaHelper();
  co_return true;
}

rt::Task<void> MacUriSchemeHandler::registerSystemUriSchemeHandler(rt::Scope scope) const {
  writeSnapshotUriHandlerScript();
  const fs::path helper = installation_.helperBundle();
  // Checked before open is run, so a missing helper gives a clear error and no check is started.
  // The snapshot script has already been written by then.
  if (!fs::exists(helper)) throw IOException("Helper bundle not found at " + helper.string());
  co_await registerViaHelper();
  // The periodic check keeps a plain pointer to this object, so the handler has to outlive the
  // scope it was registered in.
  const MacUriSchemeHandler* self = this;
  std::function<rt::Task<void>(rt::Scope)> check = [self](rt::Scope) -> rt::Task<void> {
    // The LaunchServices query is an ordinary blocking call, so the check moves to the dispatcher
    // for blocking work.
    auto onPool = [self]() -> rt::Task<void> { co_await self->checkDefaultHandler(); };
    co_await rt::WithContext(rt::Context(rt::dispatchers::Blocking()), onPool);
  };
  app::worker::periodicWorker(scope, "registerSystemUriSchemeHandler", DEFAULT_HANDLER_POLL_TIMEOUT, DEFAULT_HANDLER_POLL_TIMEOUT,
                              std::move(check));
}

std::optional<fs::path> MacSatchelAppLocator::findSatchelApp() const {
  const auto bundleId = launchServices_->defaultHandlerBundleId("velmora");
  // Either lookup can come back empty: the scheme may have no handler, or the identifier may have
  // no application on disk.
  if (!bundleId) return std::nullopt;
  const auto path = launchServices_->applicationPath(*bundleId);
  if (!path) return std::nullopt;
  return fs::path(*path);
}

rt::Task<void> MacUriLauncher::openUri(app::uri::Uri uri) const {
  const std::vector<std::string> command = {"/usr/bin/open"};
  co_await app::daemon::os::desktop::CommandLineUriLauncher::openUri(command, std::move(uri));
}

}  // namespace app::daemon::os::mac
