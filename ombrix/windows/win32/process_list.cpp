// The processes of the machine: a process snapshot for the ids, names and parents; each process
// opened for its image path, start time, user and command line where the agent may open it.

#include "ombrix/windows/win32/windows_headers.h"

#include <shellapi.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <vector>

#include "ombrix/windows/platform.h"

namespace ombrix::windows::platform {

namespace {

constexpr ULONGLONG kUnixEpochAsFiletime = 116444736000000000ULL;

struct OpenedHandle {
  HANDLE handle = nullptr;
  ~OpenedHandle() {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
};

std::u16string Units(const wchar_t* text, std::size_t length) {
  return std::u16string(reinterpret_cast<const char16_t*>(text), length);
}

std::optional<std::u16string> TokenUserName(HANDLE process) {
  OpenedHandle token;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token.handle)) return std::nullopt;
  DWORD size = 0;
  GetTokenInformation(token.handle, TokenUser, nullptr, 0, &size);
  std::vector<std::uint8_t> buffer(size);
  if (size == 0 || !GetTokenInformation(token.handle, TokenUser, buffer.data(), size, &size)) return std::nullopt;
  auto* user = reinterpret_cast<TOKEN_USER*>(buffer.data());
  wchar_t name[256], domain[256];
  DWORD name_length = 256, domain_length = 256;
  SID_NAME_USE use;
  if (!LookupAccountSidW(nullptr, user->User.Sid, name, &name_length, domain, &domain_length, &use)) return std::nullopt;
  return Units(name, name_length);
}

// The details that need the process itself.
void ReadOpened(SystemProcess& process) {
  OpenedHandle opened{OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process.pid)};
  if (opened.handle == nullptr) return;
  wchar_t path[32768];
  DWORD length = 32768;
  if (QueryFullProcessImageNameW(opened.handle, 0, path, &length)) process.image_path = Units(path, length);
  FILETIME created, exited, kernel, user;
  if (GetProcessTimes(opened.handle, &created, &exited, &kernel, &user)) {
    const ULONGLONG ticks = (static_cast<ULONGLONG>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
    if (ticks > kUnixEpochAsFiletime) process.start_unix_seconds = (ticks - kUnixEpochAsFiletime) / 10000000ULL;
  }
  process.user = TokenUserName(opened.handle);
}

SystemProcess FromEntry(const PROCESSENTRY32W& entry) {
  SystemProcess process;
  process.pid = entry.th32ProcessID;
  if (entry.th32ProcessID != 0) process.parent_pid = entry.th32ParentProcessID;
  process.name = Units(entry.szExeFile, wcslen(entry.szExeFile));
  ReadOpened(process);
  return process;
}

// Calls `visit` for each entry of a fresh snapshot until it answers false.
template <typename Visit>
void EachEntry(Visit visit) {
  OpenedHandle snapshot{CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0)};
  if (snapshot.handle == INVALID_HANDLE_VALUE) return;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot.handle, &entry); more; more = Process32NextW(snapshot.handle, &entry))
    if (!visit(entry)) return;
}

using Query = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);

Query ProcessQuery() {
  static const auto query = reinterpret_cast<Query>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
  return query;
}

// The command line as the process-information call gives it (class 60, a counted string).
std::optional<std::u16string> QueriedCommandLine(HANDLE process) {
  ULONG size = 0;
  ProcessQuery()(process, 60, nullptr, 0, &size);
  if (size < sizeof(UNICODE_STRING)) return std::nullopt;
  std::vector<std::uint8_t> buffer(size);
  if (ProcessQuery()(process, 60, buffer.data(), size, &size) < 0) return std::nullopt;
  const auto* text = reinterpret_cast<const UNICODE_STRING*>(buffer.data());
  if (text->Buffer == nullptr) return std::u16string();
  return Units(text->Buffer, text->Length / sizeof(wchar_t));
}

template <typename Value>
bool ReadRemote(HANDLE process, const void* address, Value& value) {
  SIZE_T read = 0;
  return ReadProcessMemory(process, address, &value, sizeof value, &read) && read == sizeof value;
}

// The command line read from the process's own parameters (its PEB), where class 60 is not known.
std::optional<std::u16string> CommandLineFromPeb(HANDLE process) {
  PROCESS_BASIC_INFORMATION basic{};
  ULONG size = 0;
  if (ProcessQuery()(process, ProcessBasicInformation, &basic, sizeof basic, &size) < 0 || basic.PebBaseAddress == nullptr)
    return std::nullopt;
  PEB peb{};
  RTL_USER_PROCESS_PARAMETERS parameters{};
  if (!ReadRemote(process, basic.PebBaseAddress, peb) || peb.ProcessParameters == nullptr ||
      !ReadRemote(process, peb.ProcessParameters, parameters))
    return std::nullopt;
  std::vector<wchar_t> text(parameters.CommandLine.Length / sizeof(wchar_t));
  SIZE_T read = 0;
  if (!text.empty() && (!ReadProcessMemory(process, parameters.CommandLine.Buffer, text.data(),
                                           text.size() * sizeof(wchar_t), &read) ||
                        read != text.size() * sizeof(wchar_t)))
    return std::nullopt;
  return Units(text.data(), text.size());
}

// The command line through ntdll's process-information call, loaded at run time.
std::optional<std::u16string> CommandLineOf(HANDLE process) {
  if (ProcessQuery() == nullptr) return std::nullopt;
  if (auto line = QueriedCommandLine(process)) return line;
  return CommandLineFromPeb(process);
}

}  // namespace

std::vector<SystemProcess> ListSystemProcesses() {
  std::vector<SystemProcess> processes;
  EachEntry([&](const PROCESSENTRY32W& entry) {
    processes.push_back(FromEntry(entry));
    return true;
  });
  return processes;
}

std::optional<SystemProcess> ReadSystemProcess(std::uint32_t pid) {
  std::optional<SystemProcess> found;
  EachEntry([&](const PROCESSENTRY32W& entry) {
    if (entry.th32ProcessID != pid) return true;
    found = FromEntry(entry);
    return false;
  });
  return found;
}

std::optional<std::vector<std::u16string>> ReadSystemProcessArguments(std::uint32_t pid) {
  if (!ReadSystemProcess(pid)) return std::nullopt;
  std::vector<std::u16string> words;
  OpenedHandle opened{OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid)};
  if (opened.handle == nullptr) opened.handle = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (opened.handle == nullptr) return words;
  auto line = CommandLineOf(opened.handle);
  if (!line || line->empty()) return words;
  std::wstring wide(line->begin(), line->end());
  int count = 0;
  wchar_t** split = CommandLineToArgvW(wide.c_str(), &count);
  if (split == nullptr) return words;
  for (int i = 0; i < count; ++i) words.push_back(Units(split[i], wcslen(split[i])));
  LocalFree(split);
  return words;
}

bool KillSystemProcess(std::uint32_t pid) {
  OpenedHandle opened{OpenProcess(PROCESS_TERMINATE, FALSE, pid)};
  return opened.handle != nullptr && TerminateProcess(opened.handle, 137);
}

}  // namespace ombrix::windows::platform
