// The Windows mutex lock and the macOS message-port lock over in-memory systems that keep their
// rules: a named mutex is recursive per owning thread, abandoned when its owner process ends, released
// only by its owner thread (ERROR_NOT_OWNER otherwise), and gone with its last handle; a local message
// port name has at most one port.

#include "applib/logger/recording_logger.h"
#include "daemon/core/lock/mac_message_port_lock.h"
#include "daemon/core/lock/windows_mutex_lock.h"
#include "daemon/os/desktop/desktop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

namespace app::daemon::lock {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

constexpr uint32_t ERROR_ACCESS_DENIED = 5;
constexpr uint32_t ERROR_INVALID_HANDLE = 6;
constexpr uint32_t ERROR_NOT_OWNER = 288;

struct Mutex {
  int handles = 0;
  std::optional<std::pair<int, std::thread::id>> owner;  // process and thread
  int recursion = 0;
  bool abandoned = false;
};

// The named objects of one machine, shared by its processes.
struct Machine {
  std::map<std::string, Mutex> mutexes;
  std::vector<std::string> createdNames;
};

class InMemoryProcess final : public MutexApi {
 public:
  InMemoryProcess(Machine& machine, int pid) : machine_(machine), pid_(pid) {}

  std::optional<uint32_t> failCreateWith;
  std::optional<uint32_t> waitResult;  // forced answer of WaitForSingleObject
  uint32_t waitError = ERROR_ACCESS_DENIED;

  MutexHandleValue createMutex(const std::string& name) override {
    machine_.createdNames.push_back(name);
    if (failCreateWith) return fail(*failCreateWith, 0);
    auto [it, created] = machine_.mutexes.try_emplace(name);
    ++it->second.handles;
    const MutexHandleValue handle = nextHandle_++;
    handles_[handle] = name;
    lastError_ = created ? 0 : ERROR_ALREADY_EXISTS;
    return handle;
  }
  uint32_t getLastError() override { return lastError_; }
  uint32_t waitForSingleObject(MutexHandleValue handle, uint32_t milliseconds) override {
    EXPECT_EQ(milliseconds, 0u) << "a lock never waits";
    if (waitResult) return fail(waitError, *waitResult);
    Mutex* mutex = find(handle);
    if (!mutex) return fail(ERROR_INVALID_HANDLE, WAIT_FAILED);
    const auto self = std::make_pair(pid_, std::this_thread::get_id());
    if (mutex->owner && *mutex->owner != self) return WAIT_TIMEOUT;
    const bool wasAbandoned = mutex->abandoned;
    mutex->owner = self;
    mutex->abandoned = false;
    ++mutex->recursion;
    return wasAbandoned ? WAIT_ABANDONED : WAIT_OBJECT_0;
  }
  bool releaseMutex(MutexHandleValue handle) override {
    Mutex* mutex = find(handle);
    if (!mutex) return fail(ERROR_INVALID_HANDLE, false);
    if (mutex->owner != std::make_pair(pid_, std::this_thread::get_id())) return fail(ERROR_NOT_OWNER, false);
    if (--mutex->recursion == 0) mutex->owner.reset();
    return true;
  }
  bool closeHandle(MutexHandleValue handle) override {
    const auto it = handles_.find(handle);
    if (it == handles_.end()) return fail(ERROR_INVALID_HANDLE, false);
    drop(it->second);
    handles_.erase(it);
    return true;
  }

  // The process ends: its handles close, and what it still owns is abandoned.
  void end() {
    for (auto& [name, mutex] : machine_.mutexes) {
      if (mutex.owner && mutex.owner->first == pid_) {
        mutex.owner.reset();
        mutex.recursion = 0;
        mutex.abandoned = true;
      }
    }
    for (const auto& [handle, name] : handles_) drop(name);
    handles_.clear();
  }
  size_t openHandles() const { return handles_.size(); }

 private:
  template <class R>
  R fail(uint32_t error, R result) {
    lastError_ = error;
    return result;
  }
  Mutex* find(MutexHandleValue handle) {
    const auto it = handles_.find(handle);
    return it == handles_.end() ? nullptr : &machine_.mutexes.at(it->second);
  }
  void drop(const std::string& name) {
    auto& mutex = machine_.mutexes.at(name);
    if (--mutex.handles == 0) machine_.mutexes.erase(name);
  }

  Machine& machine_;
  int pid_;
  uint32_t lastError_ = 0;
  MutexHandleValue nextHandle_ = 0x100;
  std::map<MutexHandleValue, std::string> handles_;
};

struct Captured {
  std::shared_ptr<app::logger::RecordingLogger> sink = std::make_shared<app::logger::RecordingLogger>();
  app::logger::DelegateHandle handle = app::logger::Companion::instance()->setGlobalDelegate(sink);
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (const auto& record : sink->records) out.push_back(record.message.value_or(""));
    return out;
  }
};

std::string failureOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const app::daemon::os::LastNativeErrorException& e) {
    return e.what();
  }
  return "no failure";
}

TEST(WindowsMutexLock, OneProcessHoldsTheMutexUntilItCloses) {
  Machine machine;
  auto first = std::make_shared<InMemoryProcess>(machine, 1);
  auto second = std::make_shared<InMemoryProcess>(machine, 2);
  Captured log;
  auto held = WinApiMutexLockFuncs::tryLockWindowsMutex(first, "velmorad-a-b");
  ASSERT_TRUE(held);
  EXPECT_FALSE(WinApiMutexLockFuncs::tryLockWindowsMutex(second, "velmorad-a-b"));
  EXPECT_EQ(second->openHandles(), 0u) << "the refused attempt closes its handle";
  held->close();
  EXPECT_EQ(first->openHandles(), 0u);
  EXPECT_TRUE(WinApiMutexLockFuncs::tryLockWindowsMutex(second, "velmorad-a-b"));
  EXPECT_EQ(machine.createdNames.front(), "Global\\velmorad-a-b");
  const auto lines = log.lines();
  EXPECT_THAT(lines, Contains("00000000 'velmorad-a-b' Mutex was acquired"));
  EXPECT_THAT(lines, Contains("'velmorad-a-b' CreateMutex already existed"));
  EXPECT_THAT(lines, Contains("00000102 'velmorad-a-b' Mutex was not acquired (already held)"));
  EXPECT_THAT(lines, Contains("'velmorad-a-b' Mutex released"));
  EXPECT_THAT(lines, Contains("'velmorad-a-b' Mutex handle closed"));
}

TEST(WindowsMutexLock, AMutexLeftByAnEndedProcessIsTakenAsAbandoned) {
  Machine machine;
  auto killed = std::make_shared<InMemoryProcess>(machine, 1);
  auto next = std::make_shared<InMemoryProcess>(machine, 2);
  auto held = WinApiMutexLockFuncs::tryLockWindowsMutex(killed, "velmorad-x");
  ASSERT_TRUE(held);
  // A second daemon starts while the killed one's handle is still open elsewhere.
  auto observer = std::make_shared<InMemoryProcess>(machine, 3);
  observer->createMutex("Global\\velmorad-x");
  killed->end();
  held.reset();  // its handles went with its process, so closing it fails and is only logged
  Captured log;
  EXPECT_TRUE(WinApiMutexLockFuncs::tryLockWindowsMutex(next, "velmorad-x"));
  EXPECT_THAT(log.lines(), Contains("00000080 'velmorad-x' Mutex was acquired (was abandoned)"));
}

TEST(WindowsMutexLock, FailedCallsRaiseWithTheLastErrorAndCloseTheHandle) {
  struct Case {
    std::optional<uint32_t> failCreate;
    std::optional<uint32_t> waitResult;
    std::string message;
  };
  const std::vector<Case> cases = {
      {ERROR_ACCESS_DENIED, std::nullopt, "0x00000005 CreateMutex"},
      {std::nullopt, MutexApi::WAIT_FAILED, "0x00000005 WaitForSingleObject"},
      {std::nullopt, 0x1234, "0x00000005 WaitForSingleObject Unexpected return value"},
  };
  for (const auto& c : cases) {
    Machine machine;
    auto process = std::make_shared<InMemoryProcess>(machine, 1);
    process->failCreateWith = c.failCreate;
    process->waitResult = c.waitResult;
    EXPECT_EQ(failureOf([&] { WinApiMutexLockFuncs::tryLockWindowsMutex(process, "velmorad-f"); }), c.message);
    EXPECT_EQ(process->openHandles(), 0u) << c.message;
  }
}

TEST(WindowsMutexLock, OnlyTheThreadThatTookTheMutexCanReleaseIt) {
  Machine machine;
  auto process = std::make_shared<InMemoryProcess>(machine, 1);
  auto held = WinApiMutexLockFuncs::tryLockWindowsMutex(process, "velmorad-t");
  ASSERT_TRUE(held);
  std::string failure;
  std::thread other([&] { failure = failureOf([&] { held->close(); }); });
  other.join();
  EXPECT_EQ(failure, "0x00000120 ReleaseMutex");
  EXPECT_EQ(process->openHandles(), 0u) << "the handle is closed all the same";
}

// Port names of one machine: a name has at most one port.
class InMemoryPorts final : public MessagePortApi {
 public:
  explicit InMemoryPorts(std::set<std::string>& names) : names_(names) {}
  Port createLocal(const std::string& name) override {
    if (!names_.insert(name).second) return nullptr;
    ports_.push_back(std::make_unique<std::string>(name));
    return ports_.back().get();
  }
  void invalidate(Port port) override {
    if (!ended_) names_.erase(*static_cast<std::string*>(port));
  }
  // The ports of an ended process are gone; invalidating them afterwards changes nothing.
  void end() {
    for (const auto& port : ports_) names_.erase(*port);
    ended_ = true;
  }

 private:
  std::set<std::string>& names_;
  std::vector<std::unique_ptr<std::string>> ports_;
  bool ended_ = false;
};

TEST(MacMessagePortLock, OnePortPerNameFreedByCloseAndByTheProcessEnd) {
  std::set<std::string> machine;
  auto first = std::make_shared<InMemoryPorts>(machine);
  auto second = std::make_shared<InMemoryPorts>(machine);
  Captured log;
  auto held = MacCfMessagePortLockFuncs::tryLockMacCfMessagePort(first, "velmorad-m");
  ASSERT_TRUE(held);
  EXPECT_FALSE(MacCfMessagePortLockFuncs::tryLockMacCfMessagePort(second, "velmorad-m"));
  EXPECT_TRUE(MacCfMessagePortLockFuncs::tryLockMacCfMessagePort(second, "velmorad-installation-m")) << "names are apart";
  held->close();
  EXPECT_THAT(log.lines(), Contains("'velmorad-m' Invalidating message port..."));
  auto again = MacCfMessagePortLockFuncs::tryLockMacCfMessagePort(second, "velmorad-m");
  ASSERT_TRUE(again);
  second->end();
  again.reset();
  EXPECT_TRUE(MacCfMessagePortLockFuncs::tryLockMacCfMessagePort(first, "velmorad-m"));
}

}  // namespace
}  // namespace app::daemon::lock
