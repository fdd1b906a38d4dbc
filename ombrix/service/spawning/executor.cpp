#include "ombrix/service/spawning/executor.h"

#include <algorithm>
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

#ifdef _WIN32
bool NamesTerm(const std::string& name) {
  return name.size() == 4 && std::equal(name.begin(), name.end(), "term", [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
         });
}

bool HasTerm(const Environment& variables) {
  return std::any_of(variables.begin(), variables.end(), [](const auto& entry) { return NamesTerm(entry.first); });
}

// A terminal child without TERM gets TERM=xterm. Windows names are one name whatever their case and
// the launch merges them so, whereas a concrete map of the agent's variables could hold a name twice
// beside the launch's own: the policy keeps its kind and only gains the variable.
EnvPolicy WithTerminalDefault(EnvPolicy policy) {
  using Kind = EnvPolicy::Kind;
  const bool inherits = policy.kind == Kind::kInherit || policy.kind == Kind::kMerge;
  if (HasTerm(policy.value) || (inherits && HasTerm(CurrentEnvironment()))) return policy;
  auto variables = std::move(policy.value);
  variables.emplace("TERM", "xterm");
  return inherits ? EnvPolicy::Merge(std::move(variables)) : EnvPolicy::Replace(std::move(variables));
}
#else
// A terminal child without TERM gets TERM=xterm, in an environment made concrete now.
EnvPolicy WithTerminalDefault(const EnvPolicy& policy) {
  auto variables = BuildEnvironment(policy);
  variables.try_emplace("TERM", "xterm");
  return EnvPolicy::Replace(std::move(variables));
}
#endif

}  // namespace

asio::awaitable<SpawnedChild> StartProcess(Command command, StdioMode stdio) {
  const auto log_id = LogId();
  OMBRIX_DEBUG(kTarget, "Going to start a process",
               {logging::Raw("command", TextOf(command)), logging::Num("log_id", log_id)});
  if (std::holds_alternative<PtyOptions>(stdio)) command.env = WithTerminalDefault(std::move(command.env));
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
