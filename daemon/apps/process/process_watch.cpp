#include "daemon/apps/process/process_watch.h"

#include "applib/logger/logger.h"
#include "kernel/rete/queries.h"
#include "kernel/rete/service/rete_funcs.h"
#include "kernel/transactor/entities.h"
#include "kernel/runtime/asio.h"
#include "kernel/runtime/runtime.h"

#ifdef _WIN32
#include "daemon/os/platform/windows_process_wait.h"
#else
#include <boost/asio/posix/stream_descriptor.hpp>

#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <climits>

namespace app::daemon::applications {

namespace rt = quill::runtime;

namespace {

const std::shared_ptr<app::logger::TaggedLogger>& log() {
  static const auto logger = app::logger::taggedLogger("ProcessWatcherUtil");
  return logger;
}

// Once the watch holds the process and waits for its end; the tests end a watched child only then.
void logWaiting(int64_t pid) { log()->debug("Waiting for process " + std::to_string(pid) + " to exit"); }

#ifdef _WIN32
namespace platform = app::daemon::os::platform;

// The system's calls, with the line above once the wait on the process handle is registered.
class AnnouncedProcessWait final : public platform::ProcessWaitApi {
 public:
  AnnouncedProcessWait(std::shared_ptr<platform::ProcessWaitApi> calls, int64_t pid) : calls_(std::move(calls)), pid_(pid) {}
  platform::Handle openProcess(uint32_t access, uint32_t processId) override { return calls_->openProcess(access, processId); }
  bool getExitCodeProcess(platform::Handle process, uint32_t* code) override { return calls_->getExitCodeProcess(process, code); }
  platform::Handle registerWait(platform::Handle process, std::function<void()> signalled) override {
    const platform::Handle wait = calls_->registerWait(process, std::move(signalled));
    if (wait) logWaiting(pid_);
    return wait;
  }
  void unregisterWait(platform::Handle wait) override { calls_->unregisterWait(wait); }
  void closeHandle(platform::Handle handle) override { calls_->closeHandle(handle); }
  uint32_t lastError() override { return calls_->lastError(); }

 private:
  std::shared_ptr<platform::ProcessWaitApi> calls_;
  int64_t pid_;
};

rt::Task<bool> awaitExit(int64_t pid) {
  auto calls = std::make_shared<AnnouncedProcessWait>(platform::nativeProcessWaitApi(), pid);
  auto wait = platform::WindowsProcessWait::awaitExit(calls, pid);
  co_return co_await std::move(wait);
}
#else
// A pidfd of the live process, or -1.
int openProcess(int64_t pid) {
  if (pid <= 0 || pid > INT32_MAX) return -1;
  return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
}

// True once the process has exited; false when it has no pidfd.
rt::Task<bool> awaitExit(int64_t pid) {
  const int pidfd = openProcess(pid);
  if (pidfd < 0) co_return false;
  // The descriptor owns the pidfd; it becomes readable when the process has exited.
  boost::asio::posix::stream_descriptor descriptor(rt::Reactor(), pidfd);
  logWaiting(pid);
  co_await descriptor.async_wait(boost::asio::posix::stream_descriptor::wait_read, rt::use_task);
  co_return true;
}
#endif

}  // namespace

rt::Task<bool> ProcessWatcherUtilFuncs::awaitOsProcessGone(int64_t pid) {
  const bool exited = co_await awaitExit(pid);
  if (exited) co_return true;
  log()->info("Cannot get a handle for process " + std::to_string(pid) + "; its connection to the daemon decides when it is gone");
  co_return false;
}

rt::Task<void> ProcessWatcherUtilFuncs::processWatcherBody(int64_t pid, GoneCallback gone) {
  const bool exited = co_await awaitOsProcessGone(pid);
  co_await gone(pid, exited);
  log()->info("Removing process " + std::to_string(pid) + " because it exited");
}

rt::JobPtr ProcessWatcherUtilFuncs::launchProcessWatcher(const rt::Scope& scope, std::string name,
                                                          const ApplicationProcessEntity::Type& type,
                                                          std::function<void(const ApplicationProcessEntity&)> firstLine,
                                                          GoneCallback gone) {
  auto watchAll = [&type, firstLine, gone]() -> rt::Task<void> {
    auto watchOne = [firstLine, gone](rt::Scope, tendrildb::EntityPtr entity) -> rt::Task<void> {
      auto body = [firstLine, gone](rt::Scope, tendrildb::EntityPtr watched) -> rt::Task<void> {
        const auto& process = static_cast<const ApplicationProcessEntity&>(*watched);
        firstLine(process);
        co_await processWatcherBody(process.getPid(), gone);
      };
      co_await quill::kernel::EntitiesFuncs::useEntity(entity, body);
    };
    co_await quill::kernel::rete::ReteFuncs::launchOnEach(quill::kernel::rete::QueriesFuncs::each(type), watchOne);
  };
  return scope.Launch(watchAll, rt::LaunchOptions(rt::Context(std::make_shared<rt::TaskName>(std::move(name)))));
}

rt::JobPtr SatchelAppProcessFuncs::launchSatchelAppProcessWorker(const rt::Scope& scope, GoneCallback gone) {
  static const auto logger = app::logger::taggedLogger("SatchelAppProcess");
  auto firstLine = [](const ApplicationProcessEntity& process) {
    logger->info("Watching process " + std::to_string(process.getPid()));
  };
  return ProcessWatcherUtilFuncs::launchProcessWatcher(scope, "SatchelAppProcess watcher", SatchelAppProcess::type(),
                                                       firstLine, std::move(gone));
}

}  // namespace app::daemon::applications
