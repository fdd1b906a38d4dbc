// The Windows back end on the real system calls: the session lock, the supervisor start's refusals,
// the pseudo-console agent in its job and the session directory's DACL.
#include <winsock2.h>
#include <windows.h>
#include <aclapi.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brume/session/platform/windows/agent_console.h"
#include "brume/session/platform/windows/session_dir.h"
#include "brume/session/platform/windows/session_files.h"
#include "brume/session/platform/windows_session_paths.h"
#include "brume/session/platform/windows_text.h"

namespace brume::session::windows {
namespace {

using windows_text::Wide;

std::wstring wide(const std::string& text) {
  auto converted = windows_text::widen(text);
  return std::wstring(converted.begin(), converted.end());
}

// A fresh directory under the temporary folder, removed with what it holds.
class ScratchDir {
 public:
  ScratchDir() {
    wchar_t base[MAX_PATH];
    DWORD length = GetTempPathW(MAX_PATH, base);
    static int counter = 0;
    path_ = windows_text::wtf8(Wide(base, base + length)) + "brume-win-" + std::to_string(GetCurrentProcessId()) +
            "-" + std::to_string(++counter);
  }
  ~ScratchDir() {
    std::wstring pattern = wide(path_) + L"\\*";
    WIN32_FIND_DATAW entry{};
    HANDLE find = FindFirstFileW(pattern.c_str(), &entry);
    if (find != INVALID_HANDLE_VALUE) {
      do {
        std::wstring name = entry.cFileName;
        if (name != L"." && name != L"..") DeleteFileW((wide(path_) + L"\\" + name).c_str());
      } while (FindNextFileW(find, &entry));
      FindClose(find);
    }
    RemoveDirectoryW(wide(path_).c_str());
  }
  const std::string& path() const { return path_; }
  void create() const { ASSERT_TRUE(CreateDirectoryW(wide(path_).c_str(), nullptr)); }

 private:
  std::string path_;
};

const std::string kId = "abcdefghijk2";

TEST(SessionLock, TakenOnceAndHeldElsewhereUntilClosed) {
  ScratchDir dir;
  dir.create();
  auto first = open_session_lock(dir.path(), kId);
  auto second = open_session_lock(dir.path(), kId);
  ASSERT_TRUE(first && second);
  auto taken = try_session_lock(dir.path(), kId, first.value());
  ASSERT_TRUE(taken);
  EXPECT_TRUE(taken.value());
  auto refused = try_session_lock(dir.path(), kId, second.value());
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused.value()) << "a second handle must find the lock held";
  first.value().close();
  auto retaken = try_session_lock(dir.path(), kId, second.value());
  ASSERT_TRUE(retaken);
  EXPECT_TRUE(retaken.value());
}

TEST(SessionLock, MissingDirectoryGivesTheLockError) {
  ScratchDir dir;  // never created
  auto opened = open_session_lock(dir.path(), kId);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().code, "lock");
  EXPECT_EQ(opened.error().message.rfind("cannot lock " + windows_dir::session_lock_path(dir.path(), kId) + ": ", 0), 0u)
      << opened.error().message;
}

TEST(SessionLock, ReasonRecordedThenEmptiedByTheNextStart) {
  ScratchDir dir;
  dir.create();
  {
    auto lock = open_session_lock(dir.path(), kId);
    ASSERT_TRUE(lock && try_session_lock(dir.path(), kId, lock.value()).value());
    record_lock_reason(lock.value(), "  the agent could not start\n");
  }
  EXPECT_EQ(read_lock_reason(dir.path(), kId), "the agent could not start");
  auto lock = open_session_lock(dir.path(), kId);
  ASSERT_TRUE(lock && try_session_lock(dir.path(), kId, lock.value()).value());
  ASSERT_TRUE(truncate_lock(dir.path(), kId, lock.value()));
  lock.value().close();
  EXPECT_EQ(read_lock_reason(dir.path(), kId), "") << "a new supervisor must not inherit the last one's reason";
}

TEST(SupervisorStart, RefusalsKeepTheirOwnTexts) {
  auto own = executable_path();
  ASSERT_TRUE(own);
  struct Case {
    std::vector<Wide> arguments;
    std::string message;
  };
  const Case cases[] = {
      {{u"C:\\odd\"name.exe", u"host"}, "cannot start the supervisor: the program path holds a quote"},
      {{windows_text::widen(own.value()), Wide(u"a\0b", 3)},
       "cannot start the supervisor: " + std::string("a\0b", 3) + " holds a NUL character"},
  };
  for (const auto& c : cases) {
    auto started = spawn_supervisor(c.arguments, true);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message, c.message);
    EXPECT_EQ(started.error().code, "process");
  }
}

TEST(SupervisorStart, ExecutablePathNamesThisProgram) {
  auto own = executable_path();
  ASSERT_TRUE(own);
  const std::string suffix = "brume_session_windows_test.exe";
  ASSERT_GE(own.value().size(), suffix.size());
  EXPECT_EQ(own.value().substr(own.value().size() - suffix.size()), suffix);
}

// The system's own pseudo console stands in for the bundled library.
std::optional<ConPty> system_conpty() {
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  ConPty conpty;
  conpty.path = "kernel32.dll";
  conpty.create = reinterpret_cast<CreatePseudoConsoleFn>(GetProcAddress(kernel, "CreatePseudoConsole"));
  conpty.resize = reinterpret_cast<ResizePseudoConsoleFn>(GetProcAddress(kernel, "ResizePseudoConsole"));
  conpty.close = reinterpret_cast<ClosePseudoConsoleFn>(GetProcAddress(kernel, "ClosePseudoConsole"));
  if (!conpty.create || !conpty.resize || !conpty.close) return std::nullopt;
  return conpty;
}

Wide system_program(const wchar_t* name) {
  wchar_t folder[MAX_PATH];
  UINT length = GetSystemDirectoryW(folder, MAX_PATH);
  return Wide(folder, folder + length) + u"\\" + Wide(name, name + wcslen(name));
}

// Drains the pseudo console's output so that the agent never blocks on a full pipe.
class OutputDrain {
 public:
  explicit OutputDrain(HANDLE output) : output_(output) {
    thread_ = CreateThread(nullptr, 0, &OutputDrain::run, output_, 0, nullptr);
  }
  ~OutputDrain() {
    if (thread_) {
      WaitForSingleObject(thread_, INFINITE);
      CloseHandle(thread_);
    }
  }

 private:
  static DWORD WINAPI run(void* output) {
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(static_cast<HANDLE>(output), buffer, sizeof buffer, &got, nullptr) && got > 0) {
    }
    return 0;
  }
  HANDLE output_;
  HANDLE thread_ = nullptr;
};

struct StartedAgent {
  AgentConsole agent;
  ConPty conpty;
  DWORD exit_code() const {
    DWORD code = 0;
    GetExitCodeProcess(agent.process, &code);
    return code;
  }
  void close() {
    if (agent.console) conpty.close(agent.console);
    CloseHandle(agent.input_write);
    CloseHandle(agent.output_read);
    CloseHandle(agent.process);
    CloseHandle(agent.job);
  }
};

TEST(AgentConsole, AgentRunsInThePseudoConsoleWithItsArgumentsAndEnvironment) {
  auto conpty = system_conpty();
  if (!conpty) GTEST_SKIP() << "this system has no CreatePseudoConsole";
  StartedAgent started{start_agent(*conpty, {system_program(L"cmd.exe"), u"/c", u"exit %BRUME_CODE%"},
                                   {{u"BRUME_CODE", u"7"}, {u"SystemRoot", u"C:\\windows"}}, 100, 30),
                       *conpty};
  ASSERT_NE(started.agent.process, nullptr) << "error " << started.agent.error << " console "
                                            << hresult_text(started.agent.console_result) << " " << started.agent.refusal;
  {
    OutputDrain drain(started.agent.output_read);
    ASSERT_EQ(WaitForSingleObject(started.agent.process, 60000), WAIT_OBJECT_0);
    EXPECT_EQ(started.exit_code(), 7u);
    conpty->close(started.agent.console);  // ends the output pipe, so the drain returns
    started.agent.console = nullptr;
  }
  started.close();
}

TEST(AgentConsole, TerminatingTheJobEndsTheAgentWithCodeOne) {
  auto conpty = system_conpty();
  if (!conpty) GTEST_SKIP() << "this system has no CreatePseudoConsole";
  // cmd without arguments waits for input that never comes.
  StartedAgent started{start_agent(*conpty, {system_program(L"cmd.exe")}, {{u"SystemRoot", u"C:\\windows"}}, 80, 24),
                       *conpty};
  ASSERT_NE(started.agent.process, nullptr) << "error " << started.agent.error;
  {
    OutputDrain drain(started.agent.output_read);
    EXPECT_EQ(WaitForSingleObject(started.agent.process, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    terminate_agent(started.agent.job);
    ASSERT_EQ(WaitForSingleObject(started.agent.process, 60000), WAIT_OBJECT_0);
    EXPECT_EQ(started.exit_code(), 1u);
    conpty->close(started.agent.console);
    started.agent.console = nullptr;
  }
  started.close();
}

TEST(AgentConsole, NulInAnArgumentIsRefusedBeforeAnyProcess) {
  auto conpty = system_conpty();
  if (!conpty) GTEST_SKIP() << "this system has no CreatePseudoConsole";
  auto agent = start_agent(*conpty, {system_program(L"cmd.exe"), Wide(u"x\0y", 3)}, {}, 80, 24);
  EXPECT_EQ(agent.process, nullptr);
  EXPECT_EQ(agent.refusal, std::string("x\0y", 3) + " holds a NUL character");
}

// The pseudo console's close, counted, over the system's own.
ClosePseudoConsoleFn g_system_close = nullptr;
int g_closes = 0;
void WINAPI counting_close(HPCON console) {
  ++g_closes;
  g_system_close(console);
}

// The system's pseudo console with its closes counted from none.
std::optional<ConPty> counted_conpty() {
  auto conpty = system_conpty();
  if (!conpty) return std::nullopt;
  g_system_close = conpty->close;
  g_closes = 0;
  conpty->close = counting_close;
  return conpty;
}

bool nothing_given_back(const AgentConsole& agent) {
  for (HANDLE left : {agent.job, agent.input_write, agent.output_read, HANDLE(agent.console), agent.process})
    if (left != nullptr) return false;
  return true;
}

// A start that fails at the process keeps the process's own error and gives back nothing open.
TEST(AgentConsole, AFailedStartKeepsItsErrorAndClosesTheConsoleOnce) {
  auto conpty = counted_conpty();
  if (!conpty) GTEST_SKIP() << "this system has no CreatePseudoConsole";
  auto agent = start_agent(*conpty, {system_program(L"no-such-agent.exe")}, {}, 80, 24);
  EXPECT_TRUE(agent.error == ERROR_FILE_NOT_FOUND || agent.error == ERROR_PATH_NOT_FOUND) << agent.error;
  EXPECT_EQ(g_closes, 1);
  EXPECT_TRUE(nothing_given_back(agent));
}

// A pseudo console that cannot be made, and leaves a stray value where the console would go.
HRESULT WINAPI refusing_create(COORD, HANDLE, HANDLE, DWORD, HPCON* console) {
  *console = reinterpret_cast<HPCON>(0x1234);
  return E_OUTOFMEMORY;
}

// A start that fails at the console closes both pipes and gives back none of their handles, nor a
// console to close.
TEST(AgentConsole, AConsoleThatCannotBeMadeLeavesNothingOpen) {
  auto conpty = counted_conpty();
  if (!conpty) GTEST_SKIP() << "this system has no CreatePseudoConsole";
  conpty->create = refusing_create;
  auto agent = start_agent(*conpty, {system_program(L"cmd.exe")}, {}, 80, 24);
  EXPECT_EQ(agent.console_result, E_OUTOFMEMORY);
  EXPECT_EQ(g_closes, 0);
  EXPECT_TRUE(nothing_given_back(agent));
}

struct DaclView {
  bool is_protected = false;
  std::vector<std::pair<std::vector<uint8_t>, DWORD>> allowed;  // sid, mask
  DWORD other_aces = 0;
};

DaclView read_dacl(const std::string& path) {
  DaclView view;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  EXPECT_EQ(GetNamedSecurityInfoW(wide(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                  &dacl, nullptr, &descriptor),
            DWORD(ERROR_SUCCESS));
  if (!descriptor) return view;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(descriptor, &control, &revision);
  view.is_protected = (control & SE_DACL_PROTECTED) != 0;
  for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      ++view.other_aces;
      continue;
    }
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    auto* sid = reinterpret_cast<uint8_t*>(&allowed->SidStart);
    view.allowed.emplace_back(std::vector<uint8_t>(sid, sid + GetLengthSid(sid)), allowed->Mask);
  }
  LocalFree(descriptor);
  return view;
}

std::vector<uint8_t> current_user_sid() {
  HANDLE token = nullptr;
  EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  std::vector<uint64_t> buffer(64);
  DWORD size = 0;
  EXPECT_TRUE(GetTokenInformation(token, TokenUser, buffer.data(), DWORD(buffer.size() * 8), &size));
  CloseHandle(token);
  auto* sid = static_cast<uint8_t*>(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
  return std::vector<uint8_t>(sid, sid + GetLengthSid(sid));
}

void expect_owner_only(const std::string& path) {
  auto view = read_dacl(path);
  EXPECT_TRUE(view.is_protected) << path << " must not take its parent's entries";
  EXPECT_EQ(view.other_aces, 0u);
  ASSERT_EQ(view.allowed.size(), 1u) << path;
  EXPECT_EQ(view.allowed[0].first, current_user_sid());
  EXPECT_EQ(view.allowed[0].second, windows_dir::kOwnerOnlyMask);
}

// Whether a protected one-entry DACL set on a directory reads back as written; Wine keeps only
// what maps onto Unix modes.
bool system_keeps_dacls() {
  ScratchDir probe;
  probe.create();
  auto sid = current_user_sid();
  std::vector<uint64_t> buffer(64, 0);
  auto* acl = reinterpret_cast<PACL>(buffer.data());
  if (!InitializeAcl(acl, DWORD(buffer.size() * 8), ACL_REVISION) ||
      !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid.data()))
    return false;
  std::wstring path = wide(probe.path());
  if (SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, acl, nullptr) != ERROR_SUCCESS)
    return false;
  auto view = read_dacl(probe.path());
  return view.is_protected && view.allowed.size() == 1 && view.other_aces == 0;
}

TEST(SessionDirectory, CreatedWithTheOwnerOnlyDacl) {
  if (!system_keeps_dacls()) GTEST_SKIP() << "this system does not keep a directory's DACL as written";
  ScratchDir parent;
  parent.create();
  const std::string dir = parent.path() + "\\sessions";
  ASSERT_TRUE(make_private_directory(dir));
  expect_owner_only(dir);
  EXPECT_TRUE(check_private_directory(dir));
  RemoveDirectoryW(wide(dir).c_str());
}

TEST(SessionDirectory, AnExistingDirectoryIsRestrictedAgain) {
  if (!system_keeps_dacls()) GTEST_SKIP() << "this system does not keep a directory's DACL as written";
  ScratchDir dir;
  dir.create();
  ASSERT_TRUE(check_private_directory(dir.path()));
  expect_owner_only(dir.path());
}

TEST(SessionDirectory, AFileInItsPlaceIsRefused) {
  ScratchDir parent;
  parent.create();
  const std::string path = parent.path() + "\\sessions";
  HANDLE file = CreateFileW(wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  CloseHandle(file);
  auto checked = check_private_directory(path);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().text, path + " is not a directory");
}

}  // namespace
}  // namespace brume::session::windows
