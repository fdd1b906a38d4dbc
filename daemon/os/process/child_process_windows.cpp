// The child process on Windows: CreateProcessW (through the platform's one wrapper of it) with the
// child's own command line and environment block, pipes and files as C runtime descriptors, a job
// object around the child and the system's wait on its handle.
#include "daemon/os/process/child_process.h"

#include "daemon/os/platform/windows_deelevation.h"
#include "daemon/os/platform/windows_launch.h"
#include "daemon/os/platform/windows_process_wait.h"
#include "kernel/runtime/runtime.h"

#include <windows.h>

#include "applib/os/platform/windows_calls.h"
#include "daemon/os/platform/windows_handles.h"

#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace app::daemon::os::process {

namespace rt = quill::runtime;
namespace platform = app::daemon::os::platform;
using quill::util::IOException;
using app::os::windows_calls::narrow;
using app::os::windows_calls::wide;

namespace {

// Every start makes its handles inheritable only while it holds this lock, so that no other start
// hands them to its child (a pipe end held by a stranger would never see its end of input).
std::mutex& startLock() {
  static std::mutex lock;
  return lock;
}

std::string systemText(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out = length ? narrow(text) : "error " + std::to_string(code);
  LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.')) out.pop_back();
  return out;
}

}  // namespace

std::string ProcessStartException::textOf(int error) { return systemText(static_cast<DWORD>(error)); }

namespace {

[[noreturn]] void failed(const std::string& call) { throw IOException(call + " failed: " + systemText(GetLastError())); }

void closeHandle(HANDLE& handle) {
  if (handle && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  handle = nullptr;
}

void closeFd(int& fd) {
  if (fd >= 0) ::_close(fd);
  fd = -1;
}

// A C runtime descriptor that owns `handle`.
int descriptorOf(HANDLE& handle, int flags) {
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), flags);
  if (fd < 0) failed("_open_osfhandle");
  handle = nullptr;
  return fd;
}

HANDLE inheritableCopy(HANDLE handle) {
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    failed("DuplicateHandle");
  }
  return copy;
}

// A pipe whose read end is opened for overlapped reads, which the reactor can wait on (an anonymous
// pipe cannot be); the writer's end is an ordinary one for the child. The name is used once, by one
// client: whoever else opened it first would make this open fail, not share the pipe.
void overlappedPipe(HANDLE& reader, HANDLE& writer) {
  static std::atomic<uint64_t> serial{0};
  const std::wstring name =
      L"\\\\.\\pipe\\velmorad-output-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++serial);
  reader = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 65536, 65536, 0, nullptr);
  if (reader == INVALID_HANDLE_VALUE) {
    reader = nullptr;
    failed("CreateNamedPipeW");
  }
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  writer = CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inheritable, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (writer == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    writer = nullptr;
    closeHandle(reader);
    SetLastError(error);
    failed("CreateFileW of a pipe");
  }
}

// The child's ends of its three streams (inheritable) and the parent's ends of its pipes.
class Streams {
 public:
  explicit Streams(const ProcessStart& start) {
    try {
      plan(start.input, child_[0], parent_[0], true, false);
      plan(start.output, child_[1], parent_[1], false, start.overlappedOutput);
      if (start.redirectErrorStream) {
        child_[2] = inheritableCopy(child_[1]);
      } else {
        plan(start.error, child_[2], parent_[2], false, start.overlappedOutput);
      }
    } catch (...) {
      close();
      throw;
    }
  }
  ~Streams() { close(); }
  HANDLE child(int stream) const { return child_[stream]; }
  // After the start: the parent's ends as descriptors (-1 for a stream that is not a pipe).
  int takeParent(int stream) {
    closeHandle(child_[stream]);
    if (!parent_[stream]) return -1;
    return descriptorOf(parent_[stream], stream == 0 ? _O_WRONLY | _O_BINARY : _O_RDONLY | _O_BINARY);
  }

 private:
  void plan(const Redirect& redirect, HANDLE& child, HANDLE& parent, bool childReads, bool overlapped) {
    switch (redirect.kind) {
      case Redirect::Kind::Pipe: {
        SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
        HANDLE reader = nullptr;
        HANDLE writer = nullptr;
        if (overlapped) {
          overlappedPipe(reader, writer);
        } else if (!CreatePipe(&reader, &writer, &inheritable, 0)) {
          failed("CreatePipe");
        }
        child = childReads ? reader : writer;
        parent = childReads ? writer : reader;
        SetHandleInformation(parent, HANDLE_FLAG_INHERIT, 0);
        break;
      }
      case Redirect::Kind::Discard: {
        SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
        child = CreateFileW(L"NUL", childReads ? GENERIC_READ : GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (child == INVALID_HANDLE_VALUE) {
          child = nullptr;
          failed("CreateFileW for NUL");
        }
        break;
      }
      case Redirect::Kind::File: {
        const intptr_t handle = ::_get_osfhandle(redirect.fd);
        if (handle == -1) throw IOException("Not an open descriptor: " + std::to_string(redirect.fd));
        child = inheritableCopy(reinterpret_cast<HANDLE>(handle));
        break;
      }
    }
  }
  void close() {
    for (HANDLE& handle : child_) closeHandle(handle);
    for (HANDLE& handle : parent_) closeHandle(handle);
  }

  HANDLE child_[3] = {};
  HANDLE parent_[3] = {};
};

bool hasDirectory(const std::string& program) { return program.find_first_of("/\\:") != std::string::npos; }

// The program as the child's own PATH finds it (the name, then with ".exe"); the name itself when no
// entry holds it, so that the start fails with the system's "file not found".
std::string locate(const ProcessStart& start) {
  const std::string& program = start.command.front();
  if (hasDirectory(program)) return program;
  std::optional<std::string> path;
  for (const auto& [name, value] : start.environment) {
    if (_stricmp(name.c_str(), "PATH") == 0) path = value;
  }
  if (!path) return program;
  size_t from = 0;
  while (from <= path->size()) {
    const size_t semicolon = path->find(';', from);
    const std::string directory = path->substr(from, semicolon == std::string::npos ? std::string::npos : semicolon - from);
    if (!directory.empty()) {
      for (const std::string& candidate : {directory + "\\" + program, directory + "\\" + program + ".exe"}) {
        const DWORD attributes = GetFileAttributesW(wide(candidate).c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return candidate;
      }
    }
    if (semicolon == std::string::npos) break;
    from = semicolon + 1;
  }
  return program;
}

// A job that the child and everything it starts belong to; none where the system refuses one (the
// child is then ended alone).
HANDLE jobFor(HANDLE process) {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (!job) return nullptr;
  if (!AssignProcessToJobObject(job, process)) closeHandle(job);
  return job;
}

std::optional<int64_t> creationMillis(HANDLE process) {
  FILETIME creation{}, exit{}, kernel{}, user{};
  if (!GetProcessTimes(process, &creation, &exit, &kernel, &user)) return std::nullopt;
  const uint64_t ticks = (static_cast<uint64_t>(creation.dwHighDateTime) << 32) | creation.dwLowDateTime;
  constexpr uint64_t kEpochTicks = 116444736000000000ULL;  // 1970-01-01 in 100 ns since 1601
  if (ticks <= kEpochTicks) return std::nullopt;
  return static_cast<int64_t>((ticks - kEpochTicks) / 10000);
}

}  // namespace

std::map<std::string, std::string> ProcessStart::currentEnvironment() {
  std::map<std::string, std::string> out;
  wchar_t* block = GetEnvironmentStringsW();
  if (!block) return out;
  for (const wchar_t* entry = block; *entry; entry += std::wcslen(entry) + 1) {
    const std::string text = narrow(entry);
    const size_t eq = text.find('=');
    // Entries such as "=C:=C:\dir" are the shell's per-drive directories, not variables.
    if (eq == std::string::npos || eq == 0) continue;
    out.emplace(text.substr(0, eq), text.substr(eq + 1));
  }
  FreeEnvironmentStringsW(block);
  return out;
}

std::shared_ptr<ChildProcess> ChildProcess::start(const ProcessStart& start) {
  if (start.command.empty()) throw quill::util::IllegalArgumentException("command is empty");
  const std::string application = locate(start);
  const std::string commandLine = platform::WindowsLaunchFuncs::buildCommandLine(start.command);
  const std::string environment = platform::WindowsLaunchFuncs::buildEnvironmentBlock(
      std::vector<std::pair<std::string, std::string>>(start.environment.begin(), start.environment.end()));
  const std::optional<std::string> directory =
      start.workingDirectory ? std::optional(platform::WindowsLaunchFuncs::normalizeSeparators(start.workingDirectory->string()))
                             : std::nullopt;
  const auto native = platform::nativeWindows();
  using L = platform::DeElevatedLaunchApi;
  std::lock_guard lock(startLock());
  Streams streams(start);
  const L::StartupInfo startup{STARTF_USESTDHANDLES, platform::portable(streams.child(0)), platform::portable(streams.child(1)),
                               platform::portable(streams.child(2))};
  // Suspended until it is in its job, so that nothing it starts escapes the job.
  const uint32_t flags = CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED | (start.newSession ? DETACHED_PROCESS : 0) |
                        (start.withoutWindow && !start.newSession ? CREATE_NO_WINDOW : 0);
  L::ProcessInformation created;
  if (!native.launch->createProcess(application, commandLine, flags, environment, directory, startup, &created)) {
    const DWORD error = native.advapi32->lastError();
    throw ProcessStartException("Cannot run program \"" + start.command.front() + "\": error=" + std::to_string(error) + ", " +
                                    systemText(error),
                                static_cast<int>(error));
  }
  std::shared_ptr<ChildProcess> child(new ChildProcess());
  child->pid_ = created.processId;
  child->process_ = created.process;
  HANDLE thread = platform::native(created.thread);
  child->job_ = platform::portable(jobFor(platform::native(created.process)));
  ResumeThread(thread);
  closeHandle(thread);
  child->startInstant_ = creationMillis(platform::native(created.process));
  child->input_ = streams.takeParent(0);
  child->output_ = streams.takeParent(1);
  child->errorOutput_ = streams.takeParent(2);
  return child;
}

ChildProcess::~ChildProcess() {
  HANDLE process = platform::native(process_);
  HANDLE job = platform::native(job_);
  closeHandle(job);
  closeHandle(process);
  closeFd(input_);
  closeFd(output_);
  closeFd(errorOutput_);
}

void ChildProcess::writeInput(std::span<const uint8_t> bytes) {
  std::lock_guard lock(inputMutex_);
  if (input_ < 0) throw IOException("Stream closed");
  size_t written = 0;
  while (written < bytes.size()) {
    const unsigned chunk = static_cast<unsigned>(std::min<size_t>(bytes.size() - written, 1 << 20));
    const int n = ::_write(input_, bytes.data() + written, chunk);
    if (n < 0) throw IOException(std::string("Write to process failed: ") + std::strerror(errno));
    written += static_cast<size_t>(n);
  }
}

void ChildProcess::closeInput() {
  std::lock_guard lock(inputMutex_);
  closeFd(input_);
}

bool ChildProcess::tryReap() {
  if (exitCode_) return true;
  if (!process_) return false;
  if (WaitForSingleObject(platform::native(process_), 0) != WAIT_OBJECT_0) return false;
  DWORD code = 0;
  exitCode_ = GetExitCodeProcess(platform::native(process_), &code) ? static_cast<int32_t>(code) : -1;
  return true;
}

rt::Task<int32_t> ChildProcess::awaitExit() {
  // The wait is on the handle this object holds, not on a handle opened again from the id: a child
  // that has just exited may already read as ended before its handle is signalled.
  while (!reaped()) {
    const bool watched = co_await platform::WindowsProcessWait::awaitSignalled(platform::nativeProcessWaitApi(), process_);
    if (!watched && !reaped()) throw IOException("Cannot watch process " + std::to_string(pid_));
  }
  co_return *exitCode();
}

std::optional<int32_t> ChildProcess::waitFor(std::chrono::milliseconds limit) {
  if (!reaped()) WaitForSingleObject(platform::native(process_), static_cast<DWORD>(std::max<int64_t>(limit.count(), 0)));
  if (!reaped()) return std::nullopt;
  return exitCode();
}

void ChildProcess::terminate(bool) {
  std::lock_guard lock(mutex_);
  if (tryReap()) return;
  // A refused request is not reported: only the later wait tells whether the child ended.
  if (!job_ || !TerminateJobObject(platform::native(job_), 1)) TerminateProcess(platform::native(process_), 1);
}

std::optional<int64_t> processStartInstantMillis(int64_t pid) {
  if (pid <= 0 || pid > INT32_MAX) return std::nullopt;
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (!process) return std::nullopt;
  const auto millis = creationMillis(process);
  CloseHandle(process);
  return millis;
}

}  // namespace app::daemon::os::process
