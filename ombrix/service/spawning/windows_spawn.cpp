// Starting a child on Windows: the launch prepared by the Windows layer (program search, command line,
// environment block, working directory) inside the spans "resolve_exec" and "find_exec", then the
// process created with pipes or a pseudo console.

#include <variant>

#include "ombrix/logging/log.h"
#include "ombrix/logging/text_forms.h"
#include "ombrix/service/spawning/spawn.h"
#include "ombrix/windows/platform.h"
#include "ombrix/windows/wide_text.h"

namespace ombrix::service::spawning {

namespace {

namespace lg = ombrix::logging;
namespace win = ombrix::windows;
constexpr std::string_view kUtilTarget = "exec::windows::util";

std::string FailureText(const win::WindowsFailure& failure) {
  if (!failure.hresult) return failure.text;
  auto system = win::platform::SystemErrorText(*failure.hresult);
  return failure.text.empty() ? system : failure.text + ": " + system;
}

[[noreturn]] void Fail(const win::WindowsFailure& failure) {
  throw SpawnError(failure.hresult.value_or(0), FailureText(failure));
}

std::string ArgumentsText(const std::vector<std::string>& arguments) {
  std::string text = "[";
  for (const auto& argument : arguments) text += (text.size() > 1 ? ", " : "") + lg::DebugQuote(argument);
  return text + "]";
}

win::FoundProgram FindProgram(const win::LaunchHost& host, const Command& command) {
  lg::Span span(lg::Level::Info, "find_exec", kUtilTarget, {lg::Str("program", command.program)});
  lg::SpanGuard entered(span);
  auto found = win::FindExec(host, win::Utf16Of(command.program));
  if (auto* failure = std::get_if<win::WindowsFailure>(&found)) {
    OMBRIX_ERROR(kUtilTarget, "", {lg::Str("error", FailureText(*failure))});
    Fail(*failure);
  }
  auto& program = std::get<win::FoundProgram>(found);
  for (const auto& skipped : program.skipped)
    OMBRIX_WARN(kUtilTarget, "failed to expand environment variables",
                {lg::Str("error", FailureText(skipped.failure)), lg::Str("path", win::LossyUtf8Of(skipped.entry))});
  program.skipped.clear();
  return std::move(program);
}

win::PreparedLaunch Prepare(const Command& command) {
  lg::Span span(lg::Level::Info, "resolve_exec", kUtilTarget,
                {lg::Str("program", command.program), lg::Raw("arguments", ArgumentsText(command.arguments))});
  lg::SpanGuard entered(span);
  auto host = win::platform::MakeLaunchHost();
  auto found = FindProgram(*host, command);
  std::vector<std::u16string> arguments;
  for (const auto& argument : command.arguments) arguments.push_back(win::Utf16Of(argument));
  std::optional<std::u16string> directory;
  if (command.current_dir) directory = win::Utf16Of(*command.current_dir);
  auto prepared = win::PrepareFoundProgram(*host, std::move(found), arguments, command.env, directory);
  if (auto* failure = std::get_if<win::WindowsFailure>(&prepared)) Fail(*failure);
  return std::get<win::PreparedLaunch>(std::move(prepared));
}

win::platform::ErrorSide SideOf(StderrMode mode) {
  switch (mode) {
    case StderrMode::kDiscard: return win::platform::ErrorSide::kDiscard;
    case StderrMode::kIntoStdout: return win::platform::ErrorSide::kIntoOutput;
    case StderrMode::kSeparate: break;
  }
  return win::platform::ErrorSide::kPiped;
}

}  // namespace

// The signal state of a child is a Unix matter: `reset_signals` has nothing to reset here.
boost::asio::awaitable<SpawnedChild> SpawnChildProcess(Command command, StdioMode stdio, bool) {
  auto prepared = Prepare(command);
  std::optional<win::platform::ConsoleSize> console;
  auto side = win::platform::ErrorSide::kPiped;
  if (auto* pty = std::get_if<PtyOptions>(&stdio)) {
    console = win::platform::ConsoleSize{pty->rows, pty->cols};
  } else {
    side = SideOf(std::get<StderrMode>(stdio));
  }
  auto spawned = win::platform::SpawnProcess(prepared, console, side);
  if (auto* failure = std::get_if<win::WindowsFailure>(&spawned)) Fail(*failure);
  const auto& made = std::get<win::platform::SpawnedChild>(spawned);
  SpawnedChild child;
  child.pid = static_cast<pid_t>(made.pid);
  auto pipes = win::SystemPipeCalls();
  child.stdin_writer = std::make_unique<AsyncWriter>(win::PipeWriter(pipes, made.input));
  child.stdout_reader = std::make_unique<AsyncReader>(pipes, made.output);
  if (made.error != nullptr) child.stderr_reader = std::make_unique<AsyncReader>(pipes, made.error);
  if (made.console != nullptr) child.pty = std::make_shared<PtyControl>(made.console);
  auto process = std::make_shared<win::WindowsProcess>(win::SystemChildCalls(), made.process, made.thread, made.pid);
  child.process = std::make_shared<WindowsChild>(std::move(process), child.pty);
  co_return child;
}

}  // namespace ombrix::service::spawning
