#include "ombrix/service/spawning/executor.h"

#include <random>

#include "ombrix/entry/lifecycle/span_executor.h"
#include "ombrix/logging/log.h"

namespace ombrix::service::spawning {

namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "ombrix_service::processes::definition";

std::uint16_t LogId() {
  thread_local std::mt19937 generator{std::random_device{}()};
  return static_cast<std::uint16_t>(generator());
}

asio::awaitable<SpawnedChild> Spawn(Command command, StdioMode stdio) {
  const bool pty = std::holds_alternative<PtyOptions>(stdio);
  if (pty && logging::Enabled(logging::Level::Trace, "exec::executor"))
    OMBRIX_TRACE("exec::executor", "spawn_pty command=" + TextOf(command) + ", pty=" + TextOf(std::get<PtyOptions>(stdio)));
  auto span = logging::SpanIfEnabled(logging::Level::Info, pty ? "spawn_pty" : "spawn_no_pty", "exec::executor",
                                     {logging::Str("program", command.program)});
  co_return co_await lifecycle::InSpan(std::move(span), SpawnChildProcess(std::move(command), stdio, true));
}

}  // namespace

asio::awaitable<SpawnedChild> StartProcess(Command command, StdioMode stdio) {
  const auto log_id = LogId();
  OMBRIX_DEBUG(kTarget, "Going to start a process",
               {logging::Raw("command", TextOf(command)), logging::Num("log_id", log_id)});
  if (kTerminalChildrenGetTerm && std::holds_alternative<PtyOptions>(stdio)) {
    auto env = BuildEnvironment(command.env);
    env.try_emplace("TERM", "xterm");
    command.env = EnvPolicy::Replace(std::move(env));
  }
  try {
    auto child = co_await Spawn(std::move(command), stdio);
    OMBRIX_DEBUG(kTarget, "Started a process", {logging::Num("pid", child.pid), logging::Num("log_id", log_id)});
    co_return child;
  } catch (const SpawnError&) {
    auto failure = std::current_exception();
    OMBRIX_DEBUG(kTarget, "Failed to start a process",
                 {logging::Num("log_id", log_id), logging::Str("err", ChainText(failure))});
    throw;
  }
}

}  // namespace ombrix::service::spawning
