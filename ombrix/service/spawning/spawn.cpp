#include "ombrix/service/spawning/spawn.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "ombrix/entry/lifecycle/process_exit.h"
#include "ombrix/entry/lifecycle/span_executor.h"
#include "ombrix/logging/log.h"
#include "ombrix/logging/text_forms.h"
#include "ombrix/entry/lifecycle/signals.h"
#include "ombrix/service/spawning/reaper.h"

namespace ombrix::service::spawning {

namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "exec::unix";

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELMORA_CHILD_SHARES_MEMORY 0
#else
#define VELMORA_CHILD_SHARES_MEMORY 1
#endif
constexpr bool kChildSharesMemory = VELMORA_CHILD_SHARES_MEMORY;

// Where the child failed, as the error pipe carries it.
enum Stage : std::uint32_t {
  kChdir = 1, kTermiosSet = 2, kExec = 3, kPanic = 4, kSetsid = 5, kDup2 = 6, kOpenNull = 7, kClose = 8
};
constexpr const char* kStageNames[] = {"", "Chdir", "TermiosSet", "Exec", "Panic", "Setsid", "Dup2", "OpenNull", "Close"};
constexpr const char* kStageChildNames[] = {"",       "chdir", "termios",         "execvp", "panic!",
                                            "setsid", "dup2",  "open(/dev/null)", "close"};

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    Reset();
    fd_ = std::exchange(other.fd_, -1);
    return *this;
  }
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

SpawnError OsFailure(int error_number) { return SpawnError(error_number, logging::OsErrorText(error_number)); }
SpawnError ErrnoFailure(int error_number) { return SpawnError(error_number, ErrnoText(error_number)); }

Pipe MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw ErrnoFailure(errno);
  return {Fd(fds[0]), Fd(fds[1])};
}

// Everything the child needs, made before the fork: the child allocates nothing.
struct Prepared {
  std::vector<std::string> strings;  // owns what the pointer arrays point into
  std::shared_ptr<const InheritedEnvironment> inherited;  // owns the agent's entries in `envp`
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::vector<const char*> candidates;  // execve() targets of the PATH search, in order
  std::vector<char*> shell_argv;        // "/bin/sh", <candidate>, arguments...: for ENOEXEC
  const char* dir = nullptr;
  bool searched = false;  // the program had no "/"
  bool denied = false;    // a candidate the parent left out was refused with EACCES
};

void CheckNoNul(const std::string& text, const char* what) {
  auto at = text.find('\0');
  if (at == std::string::npos) return;
  auto cause = std::make_exception_ptr(
      quill::util::Error("nul byte found in provided data at position: " + std::to_string(at)));
  throw SpawnError(0, what, cause);
}

// Stable storage: reserve() first, so that the c_str() pointers stay valid.
char* Keep(Prepared& prepared, std::string text) {
  prepared.strings.push_back(std::move(text));
  return prepared.strings.back().data();
}

std::vector<std::string> SearchCandidates(const std::string& program, const std::string* path) {
  if (program.find('/') != std::string::npos) return {program};
  if (program.empty()) return {};
  std::string_view dirs = path ? std::string_view(*path) : std::string_view("/bin:/usr/bin");
  std::vector<std::string> candidates;
  for (;;) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    if (dir.empty()) {
      candidates.push_back(program);
    } else {
      candidates.push_back(std::string(dir) + (dir.back() == '/' ? "" : "/") + program);
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return candidates;
}

bool SearchGoesOn(int error_number) {
  return error_number == ENOENT || error_number == ENOTDIR || error_number == ESTALE || error_number == ENODEV ||
         error_number == ETIMEDOUT || error_number == EACCES;
}

// What execve() of a search candidate would fail with, 0 when it may run: missing, not a regular
// file (a directory), or not executable. A relative candidate is looked up from the child's working
// directory, where the child runs it.
int ExecRefusal(const std::string& candidate, const std::optional<std::string>& dir) {
  const std::string path = candidate.front() == '/' || !dir ? candidate : *dir + "/" + candidate;
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return errno;
  if (!S_ISREG(info.st_mode)) return EACCES;
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) return errno;
  return 0;
}

// Leaves out the leading candidates that execve() would refuse with an error on which the search goes
// on, so that the child's first execve() is the one that runs the program. The last candidate stays
// for the child to report the search's failure; whether one left out was refused with EACCES
// decides that failure as it does in the child.
std::size_t SkipRefused(const std::vector<std::string>& candidates, const std::optional<std::string>& dir,
                        bool& denied) {
  std::size_t skipped = 0;
  while (skipped + 1 < candidates.size()) {
    const int refusal = ExecRefusal(candidates[skipped], dir);
    if (refusal == 0 || !SearchGoesOn(refusal)) break;
    denied = denied || refusal == EACCES;
    ++skipped;
  }
  return skipped;
}

// The variables `policy` gives on top of (or in place of) the agent's.
const Environment& GivenVariables(const EnvPolicy& policy) {
  static const Environment kNone;
  const bool gives = policy.kind == EnvPolicy::Kind::kReplace || policy.kind == EnvPolicy::Kind::kMerge;
  return gives ? policy.value : kNone;
}

// The child's PATH: a given one, else the agent's when the child inherits it; null when it has none.
const std::string* ChildPath(const EnvPolicy& policy, const InheritedEnvironment* inherited) {
  const Environment& given = GivenVariables(policy);
  if (auto path = given.find("PATH"); path != given.end()) return &path->second;
  if (!inherited) return nullptr;
  auto path = inherited->variables.find("PATH");
  return path != inherited->variables.end() ? &path->second : nullptr;
}

// The child's environment in name order: the agent's entries (used as they are), the given variables,
// or both, a given variable in place of the agent's of its name.
void AddEnvironment(const EnvPolicy& policy, Prepared& prepared) {
  const Environment& given = GivenVariables(policy);
  auto add_own = [&](const std::string& entry) { prepared.envp.push_back(const_cast<char*>(entry.c_str())); };
  if (prepared.inherited) {
    const auto& own = prepared.inherited->variables;
    auto mine = own.begin();
    auto entry = prepared.inherited->entries.begin();
    for (const auto& [name, value] : given) {
      for (; mine != own.end() && mine->first < name; ++mine, ++entry) add_own(*entry);
      if (mine != own.end() && mine->first == name) ++mine, ++entry;
      prepared.envp.push_back(Keep(prepared, name + "=" + value));
    }
    for (; mine != own.end(); ++mine, ++entry) add_own(*entry);
  } else {
    for (const auto& [name, value] : given) prepared.envp.push_back(Keep(prepared, name + "=" + value));
  }
  prepared.envp.push_back(nullptr);
}

Prepared Prepare(const Command& command) {
  CheckNoNul(command.program, "Program path string cannot contain 0 byte");
  for (const auto& argument : command.arguments) CheckNoNul(argument, "Argument string cannot contain 0 byte");
  // The agent's own variables are C strings: only the given ones can hold a nul byte.
  for (const auto& [name, value] : GivenVariables(command.env)) {
    CheckNoNul(name, "Env string cannot contain 0 byte");
    CheckNoNul(value, "Env string cannot contain 0 byte");
  }
  if (command.current_dir) CheckNoNul(*command.current_dir, "Current dir cannot contain 0 byte");

  Prepared prepared;
  if (command.env.kind == EnvPolicy::Kind::kInherit || command.env.kind == EnvPolicy::Kind::kMerge)
    prepared.inherited = AgentEnvironment();
  auto candidates = SearchCandidates(command.program, ChildPath(command.env, prepared.inherited.get()));
  prepared.strings.reserve(2 * command.arguments.size() + GivenVariables(command.env).size() + candidates.size() + 4);
  prepared.searched = command.program.find('/') == std::string::npos;
  prepared.argv.push_back(Keep(prepared, command.program));
  prepared.shell_argv.push_back(Keep(prepared, "/bin/sh"));
  prepared.shell_argv.push_back(nullptr);  // the candidate, set in the child
  for (const auto& argument : command.arguments) {
    char* kept = Keep(prepared, argument);
    prepared.argv.push_back(kept);
    prepared.shell_argv.push_back(kept);
  }
  prepared.argv.push_back(nullptr);
  prepared.shell_argv.push_back(nullptr);
  AddEnvironment(command.env, prepared);
  const std::size_t skipped = prepared.searched ? SkipRefused(candidates, command.current_dir, prepared.denied) : 0;
  for (std::size_t i = skipped; i < candidates.size(); ++i)
    prepared.candidates.push_back(Keep(prepared, std::move(candidates[i])));
  if (command.current_dir) prepared.dir = Keep(prepared, *command.current_dir);
  return prepared;
}

// ---- the child, between fork and exec: async-signal-safe calls only --------------------------

// Where the child tells why it did not reach exec: a word of the parent's while it shares the
// agent's memory (read once the child has called exec or exited), else the error pipe.
struct FailureSink {
  int pipe = -1;
  std::uint64_t* verdict = nullptr;
};

[[noreturn]] void ReportChildFailure(std::uint32_t stage, int error_number, const FailureSink& sink) {
  if (sink.verdict) {
    *sink.verdict = std::uint64_t{stage} << 32 | static_cast<std::uint32_t>(error_number);
    ::_exit(127);
  }
  const int error_pipe = sink.pipe;
  std::uint8_t record[8];
  auto put = [&](int at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) record[at + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
  };
  put(0, stage);
  put(4, static_cast<std::uint32_t>(error_number));
  std::size_t done = 0;
  while (done < sizeof record) {
    ssize_t n = ::write(error_pipe, record + done, sizeof record - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const char* prefix = "Error during child spawning ";
      (void)!::write(2, prefix, std::strlen(prefix));
      (void)!::write(2, kStageChildNames[stage], std::strlen(kStageChildNames[stage]));
      (void)!::write(2, " errno ", 7);
      const char* description = strerrordesc_np(error_number);
      if (description) (void)!::write(2, description, std::strlen(description));
      ::_exit(127);
    }
    done += static_cast<std::size_t>(n);
  }
  ::_exit(127);
}

struct ChildPlan {
  const Prepared* prepared;
  const StdioMode* stdio;
  bool reset_signals;
  const sigset_t* parent_mask;  // the starting thread's mask, which the program gets unless signals are reset
  int error_read;  // -1 when the child reports into `failure.verdict`
  FailureSink failure;
  int stdin_read = -1, stdin_write = -1, stdout_read = -1, stdout_write = -1, stderr_read = -1, stderr_write = -1;
  int pty_master = -1, pty_slave = -1;
};

void MoveOnto(int fd, int target, const FailureSink& sink) {
  if (fd == target) return;
  if (::dup2(fd, target) < 0) ReportChildFailure(kDup2, errno, sink);
  if (::close(fd) < 0) ReportChildFailure(kClose, errno, sink);
}

void SetUpTerminal(const ChildPlan& plan, const PtyOptions& options) {
  const FailureSink& sink = plan.failure;
  ::close(plan.pty_master);
  if (::setsid() < 0) ReportChildFailure(kSetsid, errno, sink);
  if (::ioctl(plan.pty_slave, TIOCSCTTY, 0) < 0) ReportChildFailure(kSetsid, errno, sink);
  for (int target = 0; target < 3; ++target)
    if (::dup2(plan.pty_slave, target) < 0) ReportChildFailure(kDup2, errno, sink);
  if (plan.pty_slave > 2 && ::close(plan.pty_slave) < 0) ReportChildFailure(kClose, errno, sink);
  int termios_error = 0;
  if (!options.echo) {
    termios modes;
    if (::tcgetattr(0, &modes) != 0) {
      termios_error = errno;
    } else {
      modes.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
      if (::tcsetattr(0, TCSANOW, &modes) != 0) termios_error = errno;
    }
  }
  if (options.close_stdin) ::close(0);
  if (termios_error) ReportChildFailure(kTermiosSet, termios_error, sink);
}

void SetUpPipes(const ChildPlan& plan, StderrMode mode) {
  const FailureSink& sink = plan.failure;
  if (::setsid() < 0) ReportChildFailure(kSetsid, errno, sink);
  MoveOnto(plan.stdin_read, 0, sink);
  MoveOnto(plan.stdout_write, 1, sink);
  MoveOnto(plan.stderr_write, 2, sink);
  if (mode == StderrMode::kDiscard) {
    int null = ::open("/dev/null", O_WRONLY);
    if (null < 0) ReportChildFailure(kOpenNull, errno, sink);
    MoveOnto(null, 2, sink);
  } else if (mode == StderrMode::kIntoStdout) {
    if (::dup2(1, 2) < 0) ReportChildFailure(kDup2, errno, sink);
  }
}

// The child starts with every signal blocked. A handler of the agent's must never run in it (it may
// share the agent's memory until exec), so each caught signal goes back to its default first.
void RestoreSignals(const ChildPlan& plan) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal == SIGKILL || signal == SIGSTOP) continue;  // never caught, never reset
    if (plan.reset_signals && signal < 32) {
      ::sigaction(signal, &action, nullptr);
      continue;
    }
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) != 0) continue;
    const bool caught = (current.sa_flags & SA_SIGINFO) || (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN);
    if (caught) ::sigaction(signal, &action, nullptr);
  }
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, plan.reset_signals ? &empty : plan.parent_mask, nullptr);
}

[[noreturn]] void RunChild(const ChildPlan& plan) {
  const Prepared& prepared = *plan.prepared;
  const FailureSink& sink = plan.failure;
  if (auto* pipes = std::get_if<StderrMode>(plan.stdio)) {
    (void)pipes;
    ::close(plan.stdin_write);
    ::close(plan.stdout_read);
    ::close(plan.stderr_read);
  }
  if (plan.error_read >= 0) ::close(plan.error_read);

  if (auto* options = std::get_if<PtyOptions>(plan.stdio)) {
    SetUpTerminal(plan, *options);
  } else {
    SetUpPipes(plan, std::get<StderrMode>(*plan.stdio));
  }
  // The agent's own descriptors (sockets, other children's pipes) end at exec.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  if (prepared.dir && ::chdir(prepared.dir) != 0) ReportChildFailure(kChdir, errno, sink);
  RestoreSignals(plan);
  int failure = ENOENT;
  bool denied = prepared.denied;
  for (const char* candidate : prepared.candidates) {
    ::execve(candidate, prepared.argv.data(), prepared.envp.data());
    failure = errno;
    if (failure == ENOEXEC) {
      // The parent's copy may be this one (shared memory); it never reads this slot.
      const_cast<char**>(prepared.shell_argv.data())[1] = const_cast<char*>(candidate);
      ::execve("/bin/sh", prepared.shell_argv.data(), prepared.envp.data());
      failure = errno;
    }
    if (failure == EACCES) denied = true;
    if (!prepared.searched || !SearchGoesOn(failure)) break;
  }
  if (prepared.searched && denied && SearchGoesOn(failure)) failure = EACCES;
  ReportChildFailure(kExec, failure, sink);
}

int ChildMain(void* plan) { RunChild(*static_cast<const ChildPlan*>(plan)); }

// The child shares the agent's memory and the parent thread waits until it has called exec (or
// failed): no page tables are copied, which is most of a fork's cost in a large process. The
// sanitizers' runtimes cannot follow a child that shares memory, so their builds fork.
pid_t StartChild(ChildPlan& plan) {
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  plan.parent_mask = &previous;
#if !VELMORA_CHILD_SHARES_MEMORY
  pid_t pid = ::fork();
  if (pid == 0) RunChild(plan);
#else
  constexpr std::size_t kStackBytes = 64 * 1024;
  auto stack = std::make_unique_for_overwrite<std::max_align_t[]>(kStackBytes / sizeof(std::max_align_t));
  pid_t pid = ::clone(ChildMain, stack.get() + kStackBytes / sizeof(std::max_align_t), CLONE_VM | CLONE_VFORK | SIGCHLD,
                      &plan);
#endif
  const int error_number = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = error_number;
  return pid;
}

// ---- the parent -------------------------------------------------------------------------------

struct Terminal {
  Fd master;
  Fd slave;
};

Terminal OpenTerminal(const PtyOptions& options) {
  Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (master.get() < 0) throw ErrnoFailure(errno);
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) throw ErrnoFailure(errno);
  char name[128];
  if (::ptsname_r(master.get(), name, sizeof name) != 0) throw ErrnoFailure(errno);
  Fd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (slave.get() < 0) throw ErrnoFailure(errno);
  winsize size{};
  size.ws_row = options.rows;
  size.ws_col = options.cols;
  if (::ioctl(master.get(), TIOCSWINSZ, &size) != 0) throw ErrnoFailure(errno);
  return {std::move(master), std::move(slave)};
}

int DuplicateCloseOnExec(int fd) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) throw OsFailure(errno);
  return copy;
}

std::uint64_t VerdictOf(const std::uint8_t (&record)[8]) {
  std::uint64_t value = 0;
  for (auto byte : record) value = value << 8 | byte;
  return value;
}

// The 8-byte verdict of the error pipe: nothing when the program was reached.
asio::awaitable<std::optional<std::uint64_t>> ReadVerdict(Fd error_read) {
  std::uint8_t record[8];
  std::size_t have = 0;
  AsyncReader reader(lifecycle::WithoutSpan(co_await asio::this_coro::executor), error_read.Release());
  while (have < sizeof record) {
    auto outcome = co_await reader.ReadSome(std::span(record + have, sizeof record - have));
    if (outcome.error) throw OsFailure(outcome.error);
    if (outcome.count == 0) co_return std::nullopt;
    have += outcome.count;
  }
  co_return VerdictOf(record);
}

SpawnError ChildFailure(const Command& command, std::uint32_t stage, int error_number) {
  auto os = std::make_exception_ptr(OsFailure(error_number));
  std::exception_ptr middle;
  if (stage == kChdir) {
    middle = std::make_exception_ptr(SpawnError(
        error_number, "Unable to set working directory: Some(" + logging::DebugQuote(*command.current_dir) + ")", os));
  } else if (stage == kExec) {
    middle = std::make_exception_ptr(SpawnError(error_number, "exec() failed", os));
  } else {
    middle = std::make_exception_ptr(SpawnError(error_number, kStageNames[stage], os));
  }
  return SpawnError(error_number, "Child process " + logging::DebugQuote(command.program) + " didn't reach exec()",
                    middle);
}

lifecycle::AsyncMutex& SpawnLock() {
  static auto* lock = new lifecycle::AsyncMutex();
  return *lock;
}

}  // namespace

asio::awaitable<SpawnedChild> SpawnChildProcess(Command command, StdioMode stdio, bool reset_signals) {
  auto executor = lifecycle::WithoutSpan(co_await asio::this_coro::executor);
  auto guard = co_await SpawnLock().Lock();
  Prepared prepared = Prepare(command);
  // The child has called exec or _exit when a child that shares the memory lets the parent go on:
  // its verdict is in place then, and no pipe is needed to wait for it.
  std::uint64_t shared_verdict = 0;
  Pipe error;
  if (!kChildSharesMemory) error = MakePipe();
  Pipe in, out, err;
  Terminal terminal;
  ChildPlan plan{&prepared, &stdio, reset_signals, nullptr, error.read.get(),
                 FailureSink{error.write.get(), kChildSharesMemory ? &shared_verdict : nullptr}};
  if (auto* options = std::get_if<PtyOptions>(&stdio)) {
    terminal = OpenTerminal(*options);
    plan.pty_master = terminal.master.get();
    plan.pty_slave = terminal.slave.get();
  } else {
    in = MakePipe();
    out = MakePipe();
    err = MakePipe();
    plan.stdin_read = in.read.get();
    plan.stdin_write = in.write.get();
    plan.stdout_read = out.read.get();
    plan.stdout_write = out.write.get();
    plan.stderr_read = err.read.get();
    plan.stderr_write = err.write.get();
  }

  KeepChildStatuses();
  pid_t pid = StartChild(plan);
  if (pid < 0) throw ErrnoFailure(errno);

  in.read.Reset();
  out.write.Reset();
  err.write.Reset();
  terminal.slave.Reset();
  error.write.Reset();
  // A child that has already ended stays a zombie until its registration reaps it.
  auto slot = RegisterChild(pid, executor);

  std::optional<std::uint64_t> verdict;
  if constexpr (kChildSharesMemory) {
    if (shared_verdict) verdict = shared_verdict;
  } else {
    verdict = co_await ReadVerdict(std::move(error.read));
  }
  if (verdict) {
    auto stage = static_cast<std::uint32_t>(*verdict >> 32);
    auto error_number = static_cast<int>(*verdict & 0xFFFFFFFFu);
    if (stage < kChdir || stage > kClose) lifecycle::Panic("unknown stage " + std::to_string(stage) + " from a child");
    OMBRIX_TRACE(kTarget, std::string("Failed to spawn a child ") + kStageNames[stage],
                 {logging::Raw("errno", strerrorname_np(error_number) ? strerrorname_np(error_number) : "?")});
    auto status = co_await slot->Wait();
    OMBRIX_WARN(kTarget, "Process failed to exec: " + TextOf(status));
    throw ChildFailure(command, stage, error_number);
  }
  OMBRIX_TRACE(kTarget, "Forked successfully", {logging::Num("child_pid", pid)});

  SpawnedChild child;
  child.pid = pid;
  if (std::holds_alternative<PtyOptions>(stdio)) {
    int master = terminal.master.get();
    OMBRIX_TRACE(kTarget, "Acquired master file", {logging::Num("fd", master)});
    child.stdin_writer = std::make_unique<AsyncWriter>(executor, DuplicateCloseOnExec(master));
    child.pty = std::make_shared<PtyControl>(DuplicateCloseOnExec(master));
    child.stdout_reader = std::make_unique<AsyncReader>(executor, terminal.master.Release());
  } else {
    OMBRIX_TRACE(kTarget, "Acquired child descriptors",
                 {logging::Num("process_stdout", out.read.get()), logging::Num("process_stdin", in.write.get())});
    child.stdin_writer = std::make_unique<AsyncWriter>(executor, in.write.Release());
    child.stdout_reader = std::make_unique<AsyncReader>(executor, out.read.Release());
    child.stderr_reader = std::make_unique<AsyncReader>(executor, err.read.Release());
  }
  child.process = std::make_shared<UnixChild>(pid, std::move(slot));
  co_return child;
}

}  // namespace ombrix::service::spawning
