// The launcher's named pipe on Windows: the accept loop of the Windows layer runs on a thread of its
// own (its waits are blocking system calls); each connection whose launch message arrives is
// handed to the runtime as an overlapped stream, on which the two forwarding tasks run.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/windows/stream_handle.hpp>
#include <cerrno>
#include <thread>
#include <utility>

#include "ombrix/entry/lifecycle/agent_runtime.h"
#include "ombrix/entry/lifecycle/span_executor.h"
#include "ombrix/service/bridge/forwarding.h"
#include "ombrix/service/bridge/listener.h"
#include "ombrix/windows/bridge_acceptor.h"
#include "ombrix/windows/command_bridge.h"
#include "ombrix/windows/platform.h"
#include "ombrix/windows/wide_text.h"
#include "ombrix/windows/win32/windows_headers.h"

namespace ombrix::bridge {

namespace asio = boost::asio;
namespace platform = windows::platform;

// The executor of the handovers and the pipe's first instance, made at the bind so that a name that
// another bridge holds is refused there.
class PendingListener {
 public:
  PendingListener(asio::any_io_executor executor, platform::Handle first) : executor(std::move(executor)), first_(first) {}
  ~PendingListener() {
    if (first_ != nullptr) platform::CloseOwnedHandle(first_);
  }
  PendingListener(const PendingListener&) = delete;
  PendingListener& operator=(const PendingListener&) = delete;
  platform::Handle TakeFirst() { return std::exchange(first_, nullptr); }

  asio::any_io_executor executor;

 private:
  platform::Handle first_;
};

namespace {

constexpr std::string_view kWindowsTarget = "ombrix_service::external_cli::windows";

void Warn(const std::string& message, const std::string& error) {
  OMBRIX_WARN(kWindowsTarget, message, {logging::Str("error", error)});
}

struct Connection {
  Connection(const asio::any_io_executor& executor, platform::Handle pipe)
      : strand(asio::make_strand(executor)), stream(strand, static_cast<HANDLE>(pipe)) {}
  // A pipe has no half-close: the command ends once it has its exit code.
  void EndSending(boost::system::error_code&) {}
  asio::strand<asio::any_io_executor> strand;
  asio::windows::stream_handle stream;
};

// The cancel event of one listener, signalled once its stop is set; closed with its last user.
struct CancelEvent {
  platform::Handle handle = nullptr;
  ~CancelEvent() {
    if (handle != nullptr) platform::CloseOwnedHandle(handle);
  }
};

// Parameters, not a lambda's captures: the task outlives the call that starts it.
asio::awaitable<void> CancelOnStop(std::shared_ptr<lifecycle::Event> stop, std::shared_ptr<CancelEvent> cancel) {
  co_await stop->Wait();
  platform::SignalCancel(cancel->handle);
}

// The pipe's instances: the first one made at the bind, the later ones as clients take them.
class PipeInstances final : public windows::PipeEndpoint {
 public:
  PipeInstances(std::u16string name, platform::Handle first, std::shared_ptr<CancelEvent> cancel)
      : name_(std::move(name)), first_(first), cancel_(std::move(cancel)) {}
  ~PipeInstances() override {
    if (first_ != nullptr) platform::CloseOwnedHandle(first_);
  }
  std::variant<Instance, windows::WindowsFailure> Create(bool first) override {
    if (first && first_ != nullptr) return std::exchange(first_, nullptr);
    return platform::CreatePipeInstance(name_, first);
  }
  std::variant<bool, windows::WindowsFailure> AwaitClient(Instance instance) override {
    return platform::AwaitPipeClient(instance, cancel_->handle);
  }
  std::variant<std::optional<std::string>, windows::WindowsFailure> Read(Instance instance, std::size_t size,
                                                                        std::uint32_t timeout_ms) override {
    return platform::ReadPipe(instance, size, timeout_ms);
  }
  void Close(Instance instance) override { platform::CloseOwnedHandle(instance); }

 private:
  std::u16string name_;
  platform::Handle first_;
  std::shared_ptr<CancelEvent> cancel_;
};

asio::awaitable<bool> SendRecord(std::shared_ptr<ProcessQueue::Sender> processes, ExternalCliProcess process) {
  co_return co_await processes->Send(std::move(process));
}

// A client's first frame: its launch data starts the forwarding tasks and goes out as a record.
// Runs on the handshake's thread, which waits until the record has been taken.
void HandOver(const asio::any_io_executor& executor, platform::Handle instance, const std::string& payload,
              const std::shared_ptr<ProcessQueue::Sender>& processes) {
  std::optional<Launch> launch;
  try {
    auto message = DecodeFromCommand(payload);
    if (!std::holds_alternative<Launch>(message))
      throw BridgeProtocolError("First message from the external cli was not a Launch message");
    launch = std::get<Launch>(std::move(message));
  } catch (const BridgeProtocolError& error) {
    Warn("Could not read launch data from named pipe.", error.what());
    platform::CloseOwnedHandle(instance);
    return;
  }
  std::shared_ptr<Connection> connection;
  try {
    connection = std::make_shared<Connection>(executor, instance);
  } catch (const boost::system::system_error& error) {
    Warn("Could not read launch data from named pipe.", error.what());
    platform::CloseOwnedHandle(instance);
    return;
  }
  auto [to_sender, to_receiver] = ToCommandQueue::Create(1);
  auto [from_sender, from_receiver] = FromCommandQueue::Create(1);
  asio::co_spawn(connection->strand, ForwardMessagesToExternalCli(connection, std::move(to_receiver)), lifecycle::PanicOnFailure);
  asio::co_spawn(connection->strand, ForwardMessagesFromExternalCli(connection, std::move(from_sender)),
                 lifecycle::PanicOnFailure);
  ExternalCliProcess process{std::move(*launch), std::move(to_sender), std::move(from_receiver)};
  connection.reset();
  if (!asio::co_spawn(executor, SendRecord(processes, std::move(process)), asio::use_future).get())
    Warn("failed to send process to channel", "channel closed");
}

}  // namespace

std::filesystem::path OwnExecutable(std::error_code& error) {
  std::wstring path(32768, L'\0');
  const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  if (length == 0 || length >= path.size()) {
    error = std::error_code(static_cast<int>(length == 0 ? GetLastError() : ERROR_INSUFFICIENT_BUFFER), std::system_category());
    return {};
  }
  path.resize(length);
  return std::filesystem::path(path);
}

// A launcher's commands must reach its own bridge only: a pipe name that another bridge holds (its
// launcher has the same file stem) is refused, and the launcher just written is deleted, since its
// commands would reach the bridge that holds the name.
BoundListener BindListener(const asio::any_io_executor& strand, const std::string& launcher) {
  const std::string name = windows::PipeNameOf(launcher);
  auto first = platform::CreatePipeInstance(windows::Utf16Of(name), true);
  if (auto* failure = std::get_if<windows::WindowsFailure>(&first)) {
    std::error_code ignored;
    std::filesystem::remove(windows::Utf16Of(launcher), ignored);
    const bool taken = failure->hresult == windows::HresultFromWin32(ERROR_ACCESS_DENIED);
    const std::string why = taken ? " is held by another bridge (a launcher of the same file name)" : " could not be made";
    return {nullptr, lifecycle::IoError(taken ? EADDRINUSE : EIO, "The named pipe " + name + why + ": " + windows::TextOf(*failure))};
  }
  return {std::make_shared<PendingListener>(strand, std::get<platform::Handle>(first)), std::nullopt};
}

std::shared_ptr<ProcessQueue::Receiver> Listen(std::shared_ptr<PendingListener> listener, const std::string& launcher,
                                               std::shared_ptr<lifecycle::Event> stop) {
  const std::string name = windows::PipeNameOf(launcher);
  OMBRIX_INFO(kWindowsTarget, "Listening for external cli connections on named pipe " + name);
  auto [sender, receiver] = ProcessQueue::Create(1);
  auto cancel = std::make_shared<CancelEvent>();
  auto made = platform::MakeCancelEvent();
  if (auto* failure = std::get_if<windows::WindowsFailure>(&made)) {
    Warn("Failed to create named pipe instance for " + name, windows::TextOf(*failure));
    return receiver;
  }
  cancel->handle = std::get<platform::Handle>(made);
  auto executor = lifecycle::InCurrentSpan(listener->executor);
  asio::co_spawn(executor, CancelOnStop(stop, cancel), lifecycle::PanicOnFailure);
  std::thread([executor, name, first = listener->TakeFirst(), cancel, processes = std::move(sender)]() mutable {
    PipeInstances endpoint(windows::Utf16Of(name), first, cancel);
    windows::AcceptorEvents events;
    events.warn = Warn;
    events.first_frame = [&](platform::Handle instance, std::string payload) { HandOver(executor, instance, payload, processes); };
    windows::ServeBridgePipe(endpoint, name, events);
    processes.reset();  // the caller's receiver sees the end
  }).detach();
  return receiver;
}

}  // namespace ombrix::bridge
