// The session-directory client on Windows: the directory rule under LOCALAPPDATA, the listing of a
// missing, an empty and a filled directory, the session lock held elsewhere or free, the Info query
// and the close wait over a loopback stream, and processes held as handles.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "brume/ide/core/platform/windows_errors.h"
#include "brume/ide/sessions/session_client.h"
#include "brume/ide/tests/windows/windows_test_support.h"

namespace brume::sessions {
namespace {

using core::windows_tests::system_program;
using core::windows_tests::utf8;
using core::windows_tests::WaitingChild;
using core::windows_tests::widen;

constexpr const char* kId = "abcdefghij23";

// A fresh directory under the temporary folder, removed with what it holds.
struct ScratchDir {
  std::string path;
  ScratchDir() {
    wchar_t base[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, base);
    static int counter = 0;
    // Short: the socket paths below it are measured against their limit. The temporary folder is this
    // test program's own.
    path = utf8(std::wstring(base, length)) + "bs-" + std::to_string(++counter);
    EXPECT_TRUE(CreateDirectoryW(widen(path).c_str(), nullptr)) << path;
  }
  ~ScratchDir() {
    WIN32_FIND_DATAW entry{};
    HANDLE find = FindFirstFileW(widen(path + "\\*").c_str(), &entry);
    if (find != INVALID_HANDLE_VALUE) {
      do DeleteFileW((widen(path) + L"\\" + entry.cFileName).c_str());
      while (FindNextFileW(find, &entry));
      FindClose(find);
    }
    RemoveDirectoryW(widen(path).c_str());
  }
  std::string file(const std::string& name) const { return path + "\\" + name; }
  void touch(const std::string& name) const {
    HANDLE h = CreateFileW(widen(file(name)).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << name;
    CloseHandle(h);
  }
};

// Sets an environment variable for one test and puts the old value back.
class ScopedVariable {
 public:
  ScopedVariable(const wchar_t* name, const wchar_t* value) : name_(name) {
    wchar_t old[32768];
    const DWORD n = GetEnvironmentVariableW(name, old, 32768);
    if (n > 0 && n < 32768) old_ = std::wstring(old, n);
    SetEnvironmentVariableW(name, value);
  }
  ~ScopedVariable() { SetEnvironmentVariableW(name_, old_ ? old_->c_str() : nullptr); }

 private:
  const wchar_t* name_;
  std::optional<std::wstring> old_;
};

template <class T>
const SessionDirError& dir_error(const T& result) {
  return std::get<SessionDirError>(result);
}

TEST(SessionDir, DefaultsUnderLocalAppDataAndRefusesWhatCannotServe) {
  ScratchDir scratch;
  {
    ScopedVariable variable(L"LOCALAPPDATA", widen(scratch.path).c_str());
    auto resolved = resolve_session_dir(std::nullopt);
    ASSERT_TRUE(std::holds_alternative<std::string>(resolved)) << dir_error(resolved).message;
    EXPECT_EQ(std::get<std::string>(resolved), scratch.path + "\\brume-session");
  }
  const std::string tail = ", and the default session directory is an absolute %LOCALAPPDATA%\\brume-session whose "
                           "socket path has at most 107 bytes";
  struct Case {
    const wchar_t* local_app_data;
    std::string message;
  } cases[] = {{nullptr, "LOCALAPPDATA is unset" + tail}, {L"data", "LOCALAPPDATA is `data`" + tail}};
  for (const auto& c : cases) {
    ScopedVariable variable(L"LOCALAPPDATA", c.local_app_data);
    auto resolved = resolve_session_dir(std::nullopt);
    ASSERT_TRUE(std::holds_alternative<SessionDirError>(resolved)) << c.message;
    EXPECT_EQ(dir_error(resolved).message, c.message);
    EXPECT_EQ(dir_error(resolved).code, "no_session_dir");
    EXPECT_EQ(dir_error(resolved).kind, 2);
  }

  EXPECT_EQ(dir_error(resolve_session_dir(std::string())).message, "cannot resolve : cannot make an empty path absolute");
  const std::string with_nul("C:\\a\0b", 6);
  EXPECT_EQ(dir_error(resolve_session_dir(with_nul)).message,
            "cannot resolve " + with_nul + ": strings passed to WinAPI cannot contain NULs");
  // "<dir>\aaaaaaaaaaaa.sock" may have 107 bytes, not 108.
  const std::string fits = "C:\\" + std::string(107 - 3 - 18, 'd');
  EXPECT_TRUE(std::holds_alternative<std::string>(resolve_session_dir(fits)));
  const std::string too_long = fits + "d";
  auto refused = resolve_session_dir(too_long);
  ASSERT_TRUE(std::holds_alternative<SessionDirError>(refused));
  EXPECT_EQ(dir_error(refused).message,
            "the socket path " + too_long + "\\aaaaaaaaaaaa.sock has 108 bytes, and a socket path has at most 107");
  EXPECT_EQ(dir_error(refused).code, "session_dir");
}

// A profile folder named with letters inside and outside the ANSI code page: the default directory
// below it resolves, opens and lists as the supervisor makes it there.
TEST(SessionDir, ANonAsciiLocalAppDataHoldsTheSessionDirectory) {
  ScratchDir scratch;
  const std::string local = scratch.file("J\xc3\xb6rg \xd0\x96\xd1\x83\xd0\xba \xe6\x9d\x8e");
  const std::string dir = local + "\\brume-session";
  ASSERT_TRUE(CreateDirectoryW(widen(local).c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW(widen(dir).c_str(), nullptr));
  const std::string socket = socket_path_in_dir(dir, kId);
  HANDLE h = CreateFileW(widen(socket).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  {
    ScopedVariable variable(L"LOCALAPPDATA", widen(local).c_str());
    auto resolved = resolve_session_dir(std::nullopt);
    ASSERT_TRUE(std::holds_alternative<std::string>(resolved)) << dir_error(resolved).message;
    EXPECT_EQ(std::get<std::string>(resolved), dir);
    auto opened = open_session_dir(std::nullopt);
    ASSERT_TRUE(std::holds_alternative<std::optional<std::string>>(opened)) << dir_error(opened).message;
    EXPECT_EQ(std::get<std::optional<std::string>>(opened), dir);
    auto listed = list_session_socket_ids(dir);
    ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(listed)) << std::get<std::string>(listed);
    EXPECT_EQ(std::get<std::vector<std::string>>(listed), std::vector<std::string>{kId});
  }
  DeleteFileW(widen(socket).c_str());
  RemoveDirectoryW(widen(dir).c_str());
  RemoveDirectoryW(widen(local).c_str());
}

TEST(SessionDir, TheVariableIsReadAsUnicodeAndEmptyCountsAsUnset) {
  {
    ScopedVariable variable(L"BRUME_SESSION_DIR", L"C:\\Users\\J\u00f6rg\\s\u00e9ssions");
    EXPECT_EQ(session_dir_variable(), "C:\\Users\\J\xc3\xb6rg\\s\xc3\xa9ssions");
  }
  for (const wchar_t* value : {L"", static_cast<const wchar_t*>(nullptr)}) {
    ScopedVariable variable(L"BRUME_SESSION_DIR", value);
    EXPECT_EQ(session_dir_variable(), std::nullopt);
  }
}

TEST(SessionDir, AMissingDirectoryIsNoneAndAnEmptyOneListsNothing) {
  ScratchDir scratch;
  const std::string missing = scratch.file("not-made");
  auto opened = open_session_dir(missing);
  ASSERT_TRUE(std::holds_alternative<std::optional<std::string>>(opened)) << dir_error(opened).message;
  EXPECT_FALSE(std::get<std::optional<std::string>>(opened));
  EXPECT_EQ(GetFileAttributesW(widen(missing).c_str()), INVALID_FILE_ATTRIBUTES) << "nothing is created";

  auto empty = open_session_dir(scratch.path);
  ASSERT_TRUE(std::holds_alternative<std::optional<std::string>>(empty)) << dir_error(empty).message;
  EXPECT_EQ(std::get<std::optional<std::string>>(empty), scratch.path);
  auto listed = list_session_socket_ids(scratch.path);
  ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(listed)) << std::get<std::string>(listed);
  EXPECT_TRUE(std::get<std::vector<std::string>>(listed).empty());

  scratch.touch("x");
  auto file = open_session_dir(scratch.file("x"));
  ASSERT_TRUE(std::holds_alternative<SessionDirError>(file));
  EXPECT_EQ(dir_error(file).message, scratch.file("x") + " is not a directory");
  EXPECT_EQ(dir_error(file).code, "session_dir");
}

TEST(SessionDir, ListsOnlyTheSocketsOfSessionIdsInByteOrder) {
  ScratchDir scratch;
  for (const char* name : {"zzzzzzzzzzzz.sock", "abcdefghij23.sock", "abcdefghij23.lock", "Bbcdefghij23.sock",
                           "abcdefghij18.sock", "abcdefghij2.sock", "notes.txt"})
    scratch.touch(name);
  auto listed = list_session_socket_ids(scratch.path);
  ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(listed)) << std::get<std::string>(listed);
  EXPECT_EQ(std::get<std::vector<std::string>>(listed), (std::vector<std::string>{"abcdefghij23", "zzzzzzzzzzzz"}));
  EXPECT_EQ(socket_path_in_dir(scratch.path, kId), scratch.file("abcdefghij23.sock"));
  EXPECT_EQ(lock_path_in_dir(scratch.path, kId), scratch.file("abcdefghij23.lock"));
  EXPECT_TRUE(std::holds_alternative<std::string>(list_session_socket_ids(scratch.file("not-made"))));
}

TEST(SessionDir, AFileKeepsItsIdentityUntilItIsReplaced) {
  ScratchDir scratch;
  scratch.touch("a.sock");
  scratch.touch("b.sock");
  const auto a = read_file_identity(scratch.file("a.sock"));
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->directory);
  EXPECT_EQ(read_file_identity(scratch.file("a.sock")), a);
  EXPECT_NE(read_file_identity(scratch.file("b.sock")), a);
  ASSERT_TRUE(MoveFileExW(widen(scratch.file("b.sock")).c_str(), widen(scratch.file("a.sock")).c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_NE(read_file_identity(scratch.file("a.sock")), a);
  EXPECT_TRUE(read_file_identity(scratch.path)->directory);
  EXPECT_FALSE(read_file_identity(scratch.file("gone.sock")));
}

// The lock as the supervisor holds it: byte 0 of "<id>.lock", through a handle of its own.
HANDLE hold_lock(const std::string& path) {
  HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  OVERLAPPED first{};
  if (h == INVALID_HANDLE_VALUE || !LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &first)) {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    return INVALID_HANDLE_VALUE;
  }
  return h;
}

TEST(SessionLock, HeldElsewhereIsALiveSession) {
  ScratchDir scratch;
  HANDLE supervisor = hold_lock(lock_path_in_dir(scratch.path, kId));
  ASSERT_NE(supervisor, INVALID_HANDLE_VALUE);
  bool ran = false;
  auto tried = try_session_lock(scratch.path, kId, [&]() -> std::optional<SessionDirError> {
    ran = true;
    return std::nullopt;
  });
  ASSERT_TRUE(std::holds_alternative<bool>(tried)) << dir_error(tried).message;
  EXPECT_FALSE(std::get<bool>(tried));
  EXPECT_FALSE(ran);
  CloseHandle(supervisor);
}

TEST(SessionLock, AFreeLockIsAStaleSessionAndStaysTakenWhileItIsCleared) {
  ScratchDir scratch;
  const std::string lock = lock_path_in_dir(scratch.path, kId);
  HANDLE ended = hold_lock(lock);
  ASSERT_NE(ended, INVALID_HANDLE_VALUE);
  CloseHandle(ended);  // the supervisor's end frees its lock
  bool held_meanwhile = false;
  auto tried = try_session_lock(scratch.path, kId, [&]() -> std::optional<SessionDirError> {
    HANDLE other = hold_lock(lock);
    held_meanwhile = other == INVALID_HANDLE_VALUE;
    if (other != INVALID_HANDLE_VALUE) CloseHandle(other);
    return std::nullopt;
  });
  ASSERT_TRUE(std::holds_alternative<bool>(tried)) << dir_error(tried).message;
  EXPECT_TRUE(std::get<bool>(tried));
  EXPECT_TRUE(held_meanwhile) << "the stale socket is removed under the lock";
  HANDLE after = hold_lock(lock);
  EXPECT_NE(after, INVALID_HANDLE_VALUE) << "the lock is free again";
  CloseHandle(after);

  auto failed = try_session_lock(scratch.path, kId, [&]() -> std::optional<SessionDirError> {
    return SessionDirError{"cannot use it", "socket", {}, 0, false};
  });
  ASSERT_TRUE(std::holds_alternative<SessionDirError>(failed));
  EXPECT_EQ(dir_error(failed).message, "cannot use it");

  auto no_dir = try_session_lock(scratch.file("not-made"), kId, [] { return std::optional<SessionDirError>(); });
  ASSERT_TRUE(std::holds_alternative<SessionDirError>(no_dir));
  EXPECT_EQ(dir_error(no_dir).code, "lock");
  EXPECT_EQ(dir_error(no_dir).message.rfind("cannot use " + lock_path_in_dir(scratch.file("not-made"), kId) + ": ", 0), 0u);
}

// Two ends of a loopback TCP stream: the frames and time-outs of a session socket do not depend
// on its family, and Wine has no AF_UNIX.
struct StreamPair {
  SOCKET near_end = INVALID_SOCKET, far_end = INVALID_SOCKET;
  StreamPair() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(listener, 1), 0);
    EXPECT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    near_end = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    EXPECT_EQ(connect(near_end, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    far_end = accept(listener, nullptr, nullptr);
    closesocket(listener);
  }
  ~StreamPair() {
    if (near_end != INVALID_SOCKET) closesocket(near_end);
    close_far();
  }
  void send_frame(uint8_t kind, const std::string& payload) const {
    std::string frame(1, char(kind));
    for (int shift : {24, 16, 8, 0}) frame += char((payload.size() >> shift) & 0xFF);
    frame += payload;
    ASSERT_EQ(send(far_end, frame.data(), int(frame.size()), 0), int(frame.size()));
  }
  void close_far() {
    if (far_end != INVALID_SOCKET) closesocket(far_end);
    far_end = INVALID_SOCKET;
  }
};

DWORD receive_timeout_of(SOCKET s) {
  DWORD ms = 12345;
  int length = sizeof ms;
  getsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char*>(&ms), &length);
  return ms;
}

const std::string kInfo = R"({"id":"abcdefghij23","protocol_version":1,"cmd":["agent"],"cwd":"C:\\w","created_at_ms":5,"child_pid":-1})";

TEST(SessionInfoQuery, ReadsTheFirstInfoFrameAndLeavesNoTimeout) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint8_t, std::string>> frames;
    bool close_after;
    std::string failure;  // empty: the Info is read
  } cases[] = {
      {"a frame of kind 12 first", {{12, "x"}, {2, kInfo}}, false, ""},
      {"Hello first", {{1, ""}, {2, kInfo}}, false, "the first frame is Hello, not Info"},
      {"closed at once", {}, true, "the supervisor closed the socket before Info"},
      {"closed inside a header", {}, true, "the stream ends inside a frame header"},
      {"an Info that is no record", {{2, "[]"}}, false, "an Info that is not readable: invalid length 0, expected struct Info with 9 elements"},
      {"a payload over the limit", {}, false, "a frame payload of 16777217 bytes, over the limit of 16777216"},
  };
  for (auto& c : cases) {
    StreamPair pair;
    for (const auto& [kind, payload] : c.frames) pair.send_frame(kind, payload);
    const std::string name = c.name;
    if (name == "closed inside a header") ASSERT_EQ(send(pair.far_end, "\x02\x00", 2, 0), 2);
    if (name == "a payload over the limit") ASSERT_EQ(send(pair.far_end, "\x02\x01\x00\x00\x01", 5, 0), 5);
    if (c.close_after) pair.close_far();
    auto info = query_session_info(SocketHandle(pair.near_end));
    if (c.failure.empty()) {
      ASSERT_TRUE(std::holds_alternative<SessionInfo>(info)) << c.name << ": " << std::get<std::string>(info);
      EXPECT_EQ(std::get<SessionInfo>(info).id, kId);
      EXPECT_EQ(std::get<SessionInfo>(info).child_pid, -1);
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(info)) << c.name;
      EXPECT_EQ(std::get<std::string>(info), c.failure) << c.name;
    }
    EXPECT_EQ(receive_timeout_of(pair.near_end), 0u) << c.name;
  }
}

TEST(SessionInfoQuery, ASupervisorThatSendsNothingTimesOut) {
  StreamPair pair;
  auto info = query_session_info(SocketHandle(pair.near_end));
  ASSERT_TRUE(std::holds_alternative<std::string>(info));
  EXPECT_EQ(std::get<std::string>(info), "no Info within 1000 ms");
  EXPECT_EQ(receive_timeout_of(pair.near_end), 0u);
}

TEST(SessionClose, WaitsForThePeerToCloseOrTheDeadline) {
  StreamPair silent;
  EXPECT_FALSE(wait_for_close(SocketHandle(silent.near_end), Clock::now() + std::chrono::milliseconds(50)));
  EXPECT_FALSE(wait_for_close(SocketHandle(silent.near_end), Clock::now() - std::chrono::milliseconds(1)));

  StreamPair closing;
  closing.send_frame(5, std::string(10000, 'o'));  // what the supervisor still sends is read and dropped
  std::thread closer([&] { closing.close_far(); });
  EXPECT_TRUE(wait_for_close(SocketHandle(closing.near_end), Clock::now() + std::chrono::seconds(60)));
  closer.join();
}

// Wine has no AF_UNIX: creating such a socket answers that the family is not supported.
bool af_unix_missing() {
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  const SOCKET probe = socket(AF_UNIX, SOCK_STREAM, 0);
  if (probe != INVALID_SOCKET) closesocket(probe);
  return probe == INVALID_SOCKET && WSAGetLastError() == WSAEAFNOSUPPORT;
}

TEST(SessionStop, ASessionWithoutDirectoryOrSocketIsAbsent) {
  ScratchDir scratch;
  auto no_dir = stop_session(scratch.file("not-made"), kId, std::chrono::milliseconds(0));
  ASSERT_TRUE(std::holds_alternative<StopResult>(no_dir)) << dir_error(no_dir).message;
  EXPECT_EQ(std::get<StopResult>(no_dir).outcome, StopOutcome::Absent);
  if (af_unix_missing()) GTEST_SKIP() << "this system has no AF_UNIX sockets to connect with";
  auto no_socket = stop_session(scratch.path, kId, std::chrono::milliseconds(0));
  ASSERT_TRUE(std::holds_alternative<StopResult>(no_socket)) << dir_error(no_socket).message;
  EXPECT_EQ(std::get<StopResult>(no_socket).outcome, StopOutcome::Absent);
}

TEST(SocketErrors, WinsockCodesKeepTheirKinds) {
  struct Case {
    DWORD code;
    core::IoKind kind;
  } cases[] = {{WSAECONNREFUSED, core::IoKind::ConnectionRefused}, {WSAETIMEDOUT, core::IoKind::TimedOut},
               {WSAEWOULDBLOCK, core::IoKind::WouldBlock},         {WSAEINTR, core::IoKind::Interrupted},
               {ERROR_FILE_NOT_FOUND, core::IoKind::NotFound}};
  for (const auto& c : cases) EXPECT_EQ(core::windows_backend::io_error_from_system(c.code).kind, c.kind) << c.code;
}

TEST(HeldProcesses, RefusesNoneNegativeAndItselfAndEndsAChild) {
  EXPECT_FALSE(HeldProcess::hold(0));
  EXPECT_FALSE(HeldProcess::hold(-1));
  EXPECT_FALSE(HeldProcess::hold(int32_t(GetCurrentProcessId())));

  WaitingChild child(system_program(L"cmd.exe"), L"/q /k");
  auto held = HeldProcess::hold(int32_t(child.pid()));
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->alive());
  const auto started = process_start_unix_ms(held->pid());
  ASSERT_TRUE(started);
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(*started, now_ms);
  EXPECT_FALSE(held->terminate());
  held->wait_exit(Clock::now() + std::chrono::seconds(60));
  EXPECT_FALSE(held->alive());
  EXPECT_FALSE(held->terminate()) << "an ended process needs no second end";
  DWORD code = 0;
  GetExitCodeProcess(child.process(), &code);
  EXPECT_EQ(code, 1u);
}

}  // namespace
}  // namespace brume::sessions
