// ssh's children on Windows through the real calls: their output pipes are read on the reactor, so a
// hundred children that have written a mebibyte on each stream and keep both open hold none of the
// blocking pool's threads; and a start that fails reads as the system's own text of its error.

#include "daemon/openssh/impl/child_process.h"
#include "daemon/openssh/impl/platform/pipe_reader.h"
#include "daemon/openssh/impl/tests/windows/flood_pattern.h"
#include "kernel/base/native_text.h"
#include "kernel/runtime/runtime.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace app::daemon::openssh::impl {
namespace {

namespace rt = quill::runtime;
using app::daemon::openssh::testing::floodByte;
using app::daemon::openssh::testing::kFloodBytes;

constexpr int kChildren = 100;

// The child program, built beside this one.
std::string floodChild() {
  std::wstring path(MAX_PATH, L'\0');
  path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return quill::util::Utf8OfWide(path.substr(0, path.find_last_of(L'\\') + 1) + L"daemon_openssh_flood_child.exe");
}

std::vector<uint8_t> expectedFlood(int stream) {
  std::vector<uint8_t> bytes(kFloodBytes);
  for (size_t at = 0; at < kFloodBytes; ++at) bytes[at] = floodByte(stream, at);
  return bytes;
}

struct Received {
  std::vector<uint8_t> bytes[2];
};

TEST(WindowsChildPipes, AHundredChildrenAreReadToTheLastByteWhileTheBlockingPoolStaysFree) {
  const std::string program = floodChild();
  ASSERT_NE(GetFileAttributesW(quill::util::WideOfUtf8(program).c_str()), INVALID_FILE_ATTRIBUTES) << program;
  std::vector<std::shared_ptr<ChildProcess>> children;
  for (int i = 0; i < kChildren; ++i) children.push_back(startProcess(ProcessDescription{{program}, {}, false}));
  std::vector<Received> received(kChildren);
  bool filled = false;
  bool blockingRan = false;
  int aliveWhileBlocking = 0;
  rt::RunBlocking(
      [&]() -> rt::Task<void> {
        const rt::CompletableDeferred<void> allFull;
        auto full = std::make_shared<std::atomic<int>>(0);
        co_await rt::CoroutineScope([&](rt::Scope scope) -> rt::Task<void> {
          for (int i = 0; i < kChildren; ++i) {
            for (int stream = 0; stream < 2; ++stream) {
              const int fd = stream == 0 ? children[i]->takeOutput() : children[i]->takeErrorOutput();
              std::vector<uint8_t>* bytes = &received[i].bytes[stream];
              scope.Launch([fd, bytes, full, allFull]() -> rt::Task<void> {
                platform::PipeReader reader(fd);
                std::vector<uint8_t> buffer(65536);
                while (const size_t n = co_await reader.readSome(buffer)) {
                  bytes->insert(bytes->end(), buffer.begin(), buffer.begin() + static_cast<long>(n));
                  if (bytes->size() == kFloodBytes && ++*full == 2 * kChildren) allFull.Complete();
                }
              });
            }
          }
          // Limits against a hang only: every child has written all it will while it still runs.
          auto waitFull = [allFull]() -> rt::Task<bool> {
            co_await allFull.Await();
            co_return true;
          };
          filled = (co_await rt::WithTimeoutOrNull(std::chrono::minutes(3), waitFull)).has_value();
          if (filled) {
            auto onBlockingPool = [&]() -> rt::Task<bool> {
              co_return co_await rt::WithContext(rt::Context(rt::dispatchers::Blocking()), [&]() -> rt::Task<bool> {
                for (const auto& child : children) aliveWhileBlocking += child->isAlive() ? 1 : 0;
                co_return true;
              });
            };
            blockingRan = (co_await rt::WithTimeoutOrNull(std::chrono::minutes(1), onBlockingPool)).has_value();
          }
          for (const auto& child : children) {
            child->closeInput();
            if (!filled) child->terminate(true);
          }
        });
      },
      rt::Context(rt::dispatchers::Default()));
  EXPECT_TRUE(filled) << "the children's output was not read while they kept their pipes open";
  EXPECT_TRUE(blockingRan) << "a task of the blocking pool did not run while the children were read";
  EXPECT_EQ(aliveWhileBlocking, kChildren);
  const std::vector<uint8_t> expected[2] = {expectedFlood(0), expectedFlood(1)};
  for (int i = 0; i < kChildren; ++i) {
    for (int stream = 0; stream < 2; ++stream) {
      EXPECT_TRUE(received[i].bytes[stream] == expected[stream]) << "child " << i << " stream " << stream << ": "
                                                                 << received[i].bytes[stream].size() << " bytes";
    }
    const int32_t exit = rt::RunBlocking([&]() -> rt::Task<int32_t> { co_return co_await children[i]->awaitExit(); });
    if (filled) {
      EXPECT_EQ(exit, 0) << "child " << i;
    }
  }
}

TEST(WindowsChildPipes, WhatIsLeftAfterTheExitIsDrainedByTheCallingThread) {
  const auto child = startProcess(ProcessDescription{{floodChild()}, {}, false});
  child->closeInput();
  const int out = child->takeOutput();
  const int err = child->takeErrorOutput();
  // The child writes a mebibyte on each stream, more than a pipe holds: both are read at once.
  std::vector<uint8_t> errors;
  std::thread other([&] { errors = platform::PipeReader::drain(err); });
  const std::vector<uint8_t> output = platform::PipeReader::drain(out);
  other.join();
  EXPECT_TRUE(output == expectedFlood(0)) << output.size();
  EXPECT_TRUE(errors == expectedFlood(1)) << errors.size();
  EXPECT_EQ(rt::RunBlocking([&]() -> rt::Task<int32_t> { co_return co_await child->awaitExit(); }), 0);
}

// Code 3 is the usual code of a missing folder: strerror's text for 3 would be "No such process".
TEST(WindowsChildPipes, AFailedStartReadsAsTheSystemsTextOfItsCode) {
  wchar_t* text = nullptr;
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                 ERROR_PATH_NOT_FOUND, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string system = text ? quill::util::Utf8OfWide(text) : "";
  LocalFree(text);
  while (!system.empty() && (system.back() == '\n' || system.back() == '\r' || system.back() == '.')) system.pop_back();
  ASSERT_FALSE(system.empty());
  try {
    startProcess(ProcessDescription{{"C:\\velmora-missing-folder\\ssh.exe", "-V"}, {}, false});
    FAIL() << "started";
  } catch (const ProcessStartException& failure) {
    EXPECT_EQ(failure.error, ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(std::string(failure.what()), "Exec failed, error: 3 (" + system + ")");
  }
}

}  // namespace
}  // namespace app::daemon::openssh::impl
