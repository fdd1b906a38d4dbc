#include "ombrix/entry/lifecycle/process_exit.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <pthread.h>
#include <string>
#include <typeinfo>
#include <unistd.h>
#ifdef _WIN32
#include <windows.h>
#endif

namespace ombrix::lifecycle {
namespace {

std::atomic_flag exiting = ATOMIC_FLAG_INIT;

#ifdef _WIN32
// Windows has no thread whose id is the process's: the thread that runs static initialisation is
// the main one.
const DWORD main_thread_id = ::GetCurrentThreadId();
DWORD MainThreadId() { return main_thread_id; }
#endif

std::string ThreadName() {
  char name[32] = {};
#ifdef _WIN32
  if (MainThreadId() == ::GetCurrentThreadId()) return "main";
#else
  if (::getpid() == ::gettid()) return "main";
#endif
  if (pthread_getname_np(pthread_self(), name, sizeof name) == 0 && name[0] != '\0') return name;
  return "<unnamed>";
}

void WriteStderr(const std::string& text) {
  const char* data = text.data();
  size_t size = text.size();
  while (size > 0) {
    const ssize_t n = ::write(2, data, size);
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

void TerminateHandler() {
  std::string message = "explicit panic";
  if (const auto failure = std::current_exception()) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
      message = "unknown failure";
    }
  }
  WriteStderr(fmt::format("thread '{}' panicked:\n{}\n", ThreadName(), message));
  ExitProcess(kPanicStatus);
}

}  // namespace

std::recursive_mutex& StdoutMutex() {
  static auto* mutex = new std::recursive_mutex;
  return *mutex;
}

bool WriteStdout(std::string_view bytes, bool flush) {
  std::lock_guard lock(StdoutMutex());
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size()) return false;
  return !flush || std::fflush(stdout) == 0;
}

void ExitProcess(int status) {
  if (exiting.test_and_set()) {
#ifdef _WIN32
    for (;;) ::Sleep(INFINITE);
#else
    for (;;) ::pause();
#endif
  }
  if (StdoutMutex().try_lock()) {
    std::fflush(stdout);
    // Held until the end: nothing more reaches standard output.
  }
  ::_exit(status);
}

void Panic(std::string_view message, std::source_location where) {
  WriteStderr(fmt::format("thread '{}' panicked at {}:{}:\n{}\n", ThreadName(), where.file_name(), where.line(), message));
  ExitProcess(kPanicStatus);
}

void InstallExitOnPanicHook() { std::set_terminate(TerminateHandler); }

}  // namespace ombrix::lifecycle
