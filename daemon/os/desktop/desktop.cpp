#include "daemon/os/desktop/desktop.h"

#include "applib/logger/logger.h"
#include "applib/uri/query.h"
#include "kernel/runtime/runtime.h"

namespace app::daemon::os::desktop {

namespace rt = quill::runtime;
using app::daemon::os::process::CommandRunner;
using app::daemon::uri::handler::shared::DebugInfoFuncs;

namespace {

const std::shared_ptr<app::logger::TaggedLogger>& startupLog() {
  static const auto logger = app::logger::taggedLogger("startup");
  return logger;
}

bool isBlank(const std::string& text) { return text.find_first_not_of(" \t\r\n\f\v") == std::string::npos; }

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  if (from.empty() || from == to) return;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) text.replace(at, from.size(), to);
}

// The output with every copy of the link in its loggable form.
std::string redacted(std::string output, const Uri& uri) {
  const std::string loggable = DebugInfoFuncs::debugInfo(uri);
  replaceAll(output, uri.asciiForm(), loggable);
  replaceAll(output, uri.text(), loggable);
  return output;
}

}  // namespace

std::optional<std::string> CommandLineUriLauncher::formatOutput(const std::string& text) {
  if (isBlank(text)) return std::nullopt;
  std::string out = "> ";
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      if (i + 1 == text.size()) break;  // the last line's end starts no new line
      out += "\n> ";
    } else {
      out += c;
    }
  }
  return out;
}

void CommandLineUriLauncher::throwWithDiagnostic(const Uri& uri, const std::string& output, std::exception_ptr outputReadError,
                                                 std::optional<int32_t> exitCode, std::exception_ptr cause) {
  std::string message = "Failed to open URI " + DebugInfoFuncs::debugInfo(uri);
  if (exitCode) message += ". Exit code: " + std::to_string(*exitCode);
  // Programs echo the link: its query and fragment must not reach the message through them.
  if (const auto formatted = formatOutput(redacted(output, uri))) message += ". Standard out/err:\n" + *formatted;
  // The read failure goes along as the cause when nothing else is one.
  throw quill::util::IOException(message, cause ? cause : outputReadError);
}

rt::Task<void> CommandLineUriLauncher::openUri(std::vector<std::string> command, Uri uri, CommandRunner::Configure adjust) {
  command.push_back(uri.asciiForm());
  std::optional<CommandRunner::CommandResult> result;
  std::exception_ptr failure;
  try {
    result = co_await CommandRunner::runCapturingOutput(command, adjust);
  } catch (const rt::CancellationException&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) throwWithDiagnostic(uri, "", nullptr, std::nullopt, failure);
  if (result->exitCode == 0) co_return;
  throwWithDiagnostic(uri, result->output.text.value_or(""), result->output.failure, result->exitCode, nullptr);
}

rt::Task<void> registerUriSchemeAtStartup(const SystemUriSchemeHandler& handler, bool switchedOn, rt::Scope scope) {
  if (!switchedOn) {
    startupLog()->info("System URI scheme handler is turned off");
    co_return;
  }
  startupLog()->debug("Registering 'velmora' URI scheme handler...");
  try {
    co_await handler.registerSystemUriSchemeHandler(scope);
  } catch (const rt::CancellationException&) {
    throw;
  } catch (...) {
    startupLog()->error("'registerSystemUriSchemeHandler' failed", std::current_exception());
  }
}

}  // namespace app::daemon::os::desktop
