#include "ombrix/service/bridge/bridge_service.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

#include "kernel/base/native_text.h"
#include "ombrix/entry/lifecycle/agent_runtime.h"
#include "ombrix/entry/lifecycle/span_executor.h"
#include "ombrix/logging/log.h"
#include "ombrix/logging/text_forms.h"
#include "ombrix/service/bridge/launcher.h"
#include "ombrix/service/bridge/listener.h"

namespace ombrix::bridge {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using service::PathFailure;

namespace {

constexpr std::string_view kProcessesTarget = "ombrix_service::processes";
constexpr std::string_view kDefinition = "ombrix_service::processes::definition";

std::string Key(const std::string& path) {
  std::string key = quill::util::Utf8OfPath(quill::util::PathOfUtf8(path).lexically_normal());
  if (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

// Runs `call` on the blocking pool inside the caller's span, so that its log lines read as before.
template <class Call>
auto RunBlockingInSpan(Call call) -> asio::awaitable<std::invoke_result_t<Call>> {
  struct Entered {
    std::shared_ptr<const logging::Span::Data> previous;
    ~Entered() { logging::SwapCurrentSpan(std::move(previous)); }
  };
  auto task = [call = std::move(call), span = logging::CurrentSpan()]() mutable {
    Entered entered{logging::SwapCurrentSpan(span)};
    return call();
  };
  co_return co_await lifecycle::RunBlocking(std::move(task));
}

}  // namespace

struct ExternalCliBridge::Registry {
  std::mutex mutex;
  std::unordered_map<std::int64_t, ExternalCliProcess> processes;

  void Insert(ExternalCliProcess process) {
    std::optional<ExternalCliProcess> replaced;  // released outside the lock
    std::lock_guard lock(mutex);
    auto [slot, fresh] = processes.try_emplace(process.launch_data.pid);
    if (!fresh) replaced = std::move(slot->second);
    slot->second = std::move(process);
  }
};

namespace {

// Registers every connected command before its launch data goes to the creating call, so that a
// client that attaches as soon as it hears of it finds it. Once nobody reads the launches, the
// listener's channel is closed: later commands are refused, and those queued already are still
// registered, unannounced.
asio::awaitable<void> RegisterLaunches(std::shared_ptr<ProcessQueue::Receiver> accepted,
                                       std::shared_ptr<ExternalCliBridge::Registry> registry,
                                       std::shared_ptr<LaunchQueue::Sender> launches) {
  for (;;) {
    auto process = co_await accepted->Receive();
    if (!process) break;
    Launch copy = process->launch_data;
    registry->Insert(std::move(*process));
    if (!launches) continue;
    const bool sent = co_await launches->Send(std::move(copy));
    if (sent) continue;
    launches.reset();
    accepted->Close();
  }
}

}  // namespace

ExternalCliBridge::ExternalCliBridge(std::shared_ptr<service::ExternalCliDirectory> directory, fs::path executable)
    : directory_(std::move(directory)), executable_(std::move(executable)), processes_(std::make_shared<Registry>()) {}

ExternalCliBridge::~ExternalCliBridge() = default;

namespace {

std::string FailureText(const lifecycle::IoError& error, const std::string& path) {
  return "Err((" + error.DebugForm() + ", " + logging::DebugQuote(path) + "))";
}

std::string LaunchText(const Launch& launch) {
  std::string args;
  for (const auto& arg : launch.args) args += (args.empty() ? "" : ", ") + logging::DebugQuote(arg);
  return "ExternalCliLaunch { pid: " + std::to_string(launch.pid) + ", exe_name: " + logging::DebugQuote(launch.exe_name) +
         ", workdir: " + logging::DebugQuote(launch.workdir) + ", args: [" + args + "], environment: {..} }";
}

}  // namespace

asio::awaitable<std::variant<ExternalCliBridge::Created, PathFailure>> ExternalCliBridge::Create(
    std::string file_prefix, std::optional<std::string> exact_name) {
  auto executor = lifecycle::WithoutSpan(co_await asio::this_coro::executor);
  auto span = logging::CategorySpanIfEnabled(logging::Level::Debug, "ombrix::-ext_cli::create_external_cli", kProcessesTarget,
                                     {logging::Str("file_prefix", file_prefix),
                                      logging::Raw("exact_name", exact_name ? "Some(" + logging::DebugQuote(*exact_name) + ")" : "None")});
  auto body = [](ExternalCliBridge* self, asio::any_io_executor executor, std::string file_prefix,
                 std::optional<std::string> exact_name) -> asio::awaitable<std::variant<Created, PathFailure>> {
    auto outcome = co_await self->CreateLauncher(executor, std::move(file_prefix), std::move(exact_name));
    if (logging::Enabled(logging::Level::Debug, kProcessesTarget)) {
      std::string text = std::holds_alternative<Created>(outcome)
                             ? "Ok((" + logging::DebugQuote(std::get<Created>(outcome).launcher) + ", Receiver { .. }))"
                             : FailureText(std::get<PathFailure>(outcome).error, std::get<PathFailure>(outcome).path);
      OMBRIX_DEBUG(kProcessesTarget, "", {logging::Raw("return", text)});
    }
    co_return outcome;
  };
  co_return co_await lifecycle::InSpan(std::move(span), body(this, executor, std::move(file_prefix), std::move(exact_name)));
}

// The file work of a creation: the directory, the launcher and its socket's bind. Blocking.
std::variant<ExternalCliBridge::Prepared, PathFailure> ExternalCliBridge::PrepareLauncher(
    const asio::any_io_executor& strand, const std::string& file_prefix, const std::optional<std::string>& exact_name) {
  auto directory = directory_->GetOrCreate(executable_);
  if (auto* failure = std::get_if<PathFailure>(&directory)) return std::move(*failure);
  std::error_code ec;
  const fs::path agent = executable_.empty() ? OwnExecutable(ec) : executable_;
  if (ec) return PathFailure{lifecycle::IoError(ec.value(), logging::OsErrorText(ec.value())), ""};
  auto written = WriteLauncher(agent, std::get<fs::path>(directory), file_prefix, exact_name);
  if (auto* failure = std::get_if<PathFailure>(&written)) return std::move(*failure);
  Prepared prepared{std::get<std::string>(written), nullptr, std::nullopt};
  auto bound = BindListener(strand, prepared.launcher);
  prepared.listener = std::move(bound.listener);
  prepared.listen_failure = std::move(bound.failure);
  return prepared;
}

asio::awaitable<std::variant<ExternalCliBridge::Created, PathFailure>> ExternalCliBridge::CreateLauncher(
    asio::any_io_executor executor, std::string file_prefix, std::optional<std::string> exact_name) {
  // Writing the launcher and binding its socket wait for the disk: done on the blocking pool, so
  // that a slow file system holds up this call only, not the connection's loop.
  asio::any_io_executor strand = asio::make_strand(executor);
  auto prepare = [this, strand, &file_prefix, &exact_name] { return PrepareLauncher(strand, file_prefix, exact_name); };
  auto prepared = co_await RunBlockingInSpan(prepare);
  if (auto* failure = std::get_if<PathFailure>(&prepared)) co_return std::move(*failure);
  auto& ready = std::get<Prepared>(prepared);
  if (ready.listen_failure) {
    OMBRIX_WARN(kDefinition, std::string("Socket listen error, ") + ready.listen_failure->what());
    co_return PathFailure{std::move(*ready.listen_failure), ready.launcher};
  }
  auto stop = std::make_shared<lifecycle::Event>();
  auto accepted = Listen(std::move(ready.listener), ready.launcher, stop);
  {
    std::lock_guard lock(launchers_mutex_);
    launchers_[Key(ready.launcher)] = LauncherEntry{stop, exact_name.has_value()};
  }
  auto [launch_sender, launch_receiver] = LaunchQueue::Create(1);
  asio::co_spawn(lifecycle::InCurrentSpan(executor), RegisterLaunches(std::move(accepted), processes_, std::move(launch_sender)),
                 lifecycle::PanicOnFailure);
  co_return Created{ready.launcher, std::move(launch_receiver)};
}

asio::awaitable<std::optional<lifecycle::IoError>> ExternalCliBridge::Remove(std::string launcher) {
  auto span = logging::CategorySpanIfEnabled(logging::Level::Debug, "ombrix::-ext_cli::remove_external_cli", kProcessesTarget,
                                     {logging::Str("path", launcher)});
  auto body = [](ExternalCliBridge* self, std::string launcher) -> asio::awaitable<std::optional<lifecycle::IoError>> {
    auto failure = co_await self->RemoveLauncher(std::move(launcher));
    OMBRIX_DEBUG(kProcessesTarget, "", {logging::Raw("return", failure ? "Err(" + failure->DebugForm() + ")" : "Ok(())")});
    co_return failure;
  };
  co_return co_await lifecycle::InSpan(std::move(span), body(this, std::move(launcher)));
}

namespace {

// Deletes a launcher (with its own directory). Blocking: remove_all walks the directory.
std::optional<lifecycle::IoError> DeleteLauncherFiles(const fs::path& path, bool in_own_directory) {
  std::error_code ec;
  if (in_own_directory && path.has_parent_path()) {
    // The stopped listener unlinks its socket on another thread, possibly while remove_all walks the
    // directory; an entry gone under the walk is no failure, so the walk is made once more.
    for (int walk = 0; walk < 2; ++walk) {
      ec.clear();
      fs::remove_all(path.parent_path(), ec);  // a link in its place is removed, not followed
      if (ec != std::errc::no_such_file_or_directory) break;
    }
  } else if (!fs::remove(path, ec) && !ec) {
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
  }
  if (ec) return lifecycle::IoError(ec.value(), logging::OsErrorText(ec.value()));
  return std::nullopt;
}

}  // namespace

asio::awaitable<std::optional<lifecycle::IoError>> ExternalCliBridge::RemoveLauncher(std::string launcher) {
  std::optional<LauncherEntry> entry;
  {
    std::lock_guard lock(launchers_mutex_);
    auto found = launchers_.find(Key(launcher));
    if (found != launchers_.end()) {
      entry = std::move(found->second);
      launchers_.erase(found);
    }
  }
  if (!entry) co_return lifecycle::IoError(0, "External CLI path not registered");
  entry->stop->Set();
  auto remove = [path = quill::util::PathOfUtf8(launcher), own = entry->in_own_directory] { return DeleteLauncherFiles(path, own); };
  co_return co_await RunBlockingInSpan(remove);
}

std::optional<ExternalCliProcess> ExternalCliBridge::Lookup(std::int64_t pid) {
  auto span = logging::CategorySpanIfEnabled(logging::Level::Debug, "ombrix::-ext_cli::lookup_external_cli_process", kProcessesTarget,
                                     {logging::Num("pid", pid)});
  std::optional<logging::SpanGuard> entered;
  if (span) entered.emplace(*span);
  std::optional<ExternalCliProcess> found;
  {
    std::lock_guard lock(processes_->mutex);
    auto entry = processes_->processes.find(pid);
    if (entry != processes_->processes.end()) {
      found = std::move(entry->second);
      processes_->processes.erase(entry);
    }
  }
  OMBRIX_DEBUG(kProcessesTarget, "",
               {logging::Raw("return", found ? "Some(ExternalCliProcess { launch_data: " + LaunchText(found->launch_data) +
                                                   ", messages_to: Sender { .. }, messages_from: Receiver { .. } })"
                                             : std::string("None"))});
  return found;
}

void ExternalCliBridge::RemoveLaunchers() {
  std::lock_guard lock(launchers_mutex_);
  for (const auto& [path, entry] : launchers_) {
    entry.stop->Set();
    OMBRIX_WARN(kProcessesTarget, "cleaning not properly removed external cli file: " + logging::DebugQuote(path));
    std::error_code ec;
    const fs::path file = quill::util::PathOfUtf8(path);
    if (!fs::remove(file, ec) || ec) {
      OMBRIX_ERROR(kProcessesTarget, "failed to remove external cli file: " + logging::DebugQuote(path));
      continue;
    }
    if (entry.in_own_directory && file.has_parent_path() && !fs::remove(file.parent_path(), ec))
      OMBRIX_ERROR(kProcessesTarget, "failed to remove external cli directory: " + logging::DebugQuote(path));
  }
}

}  // namespace ombrix::bridge
