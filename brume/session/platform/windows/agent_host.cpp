// Windows: the agent command resolution wired to the file system, `run`'s early check and the
// supervisor's start of the agent. Compiled against the Windows headers only.

#include "brume/session/platform/windows/agent_host.h"

#include "brume/session/platform/windows/session_sockets.h"

namespace brume::session::windows {
namespace {

std::wstring wide_path(const std::string& wtf8_path) {
  auto wide = windows_text::widen(wtf8_path);
  return std::wstring(wide.begin(), wide.end());
}

class OwnedHandle {
 public:
  explicit OwnedHandle(HANDLE handle) : handle_(handle) {}
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() {
    if (valid()) CloseHandle(handle_);
  }
  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

std::string system_text(DWORD code) { return last_error(code).text; }

}  // namespace

// Opened without FILE_FLAG_OPEN_REPARSE_POINT, so a link answers for what it points at.
bool SystemFiles::is_file(const std::string& path) const {
  OwnedHandle file(CreateFileW(wide_path(path).c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  return GetFileInformationByHandle(file.get(), &info) && !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::optional<std::string> SystemFiles::read_prefix(const std::string& path, size_t limit) const {
  OwnedHandle file(CreateFileW(wide_path(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return std::nullopt;
  std::string text(limit, '\0');
  size_t done = 0;
  while (done < limit) {
    DWORD read = 0;
    if (!ReadFile(file.get(), text.data() + done, DWORD(std::min<size_t>(limit - done, 1 << 20)), &read, nullptr))
      return std::nullopt;
    if (read == 0) break;
    done += read;
  }
  text.resize(done);
  return text;
}

windows_text::WidePairs process_environment() {
  wchar_t* block = GetEnvironmentStringsW();
  if (!block) return {};
  std::vector<char16_t> units;
  for (const wchar_t* p = block; *p || *(p + 1); ++p) units.push_back(char16_t(*p));
  units.push_back(u'\0');
  units.push_back(u'\0');
  FreeEnvironmentStringsW(block);
  return windows_text::parse_environment_block(units.data());
}

std::optional<windows_text::Wide> current_directory() {
  DWORD size = GetCurrentDirectoryW(0, nullptr);
  if (size == 0) return std::nullopt;
  std::wstring buffer(size, L'\0');
  DWORD length = GetCurrentDirectoryW(size, buffer.data());
  if (length == 0 || length >= size) return std::nullopt;
  return windows_text::Wide(buffer.begin(), buffer.begin() + length);
}

std::optional<CommandError> check_agent_command(const std::vector<windows_text::Wide>& command) {
  auto cwd = current_directory();
  if (!cwd) return CommandError{"cannot read the working directory: " + system_text(GetLastError()), "process", 0};
  SystemFiles files;
  return windows_command::launch_refusal(windows_command::resolve_agent_command(command, process_environment(), *cwd, files));
}

Result<HostAgent, CommandError> start_session_agent(const ConPty& conpty, const std::vector<windows_text::Wide>& command,
                                                    const windows_text::Wide& id, const windows_text::Wide& dir,
                                                    uint16_t cols, uint16_t rows) {
  auto cwd = current_directory();
  if (!cwd) return windows_command::agent_start_error(command, "cannot read the working directory: " + system_text(GetLastError()));
  auto env = windows_text::with_session_variables(process_environment(), id, dir);
  SystemFiles files;
  auto resolved = windows_command::resolve_agent_command(command, env, *cwd, files);
  if (!resolved.ok) return windows_command::agent_start_error(command, resolved.message);
  HostAgent agent{start_agent(conpty, resolved.argv, env, cols, rows), resolved.argv};
  if (!agent.console.process) {
    std::string why = !agent.console.refusal.empty() ? agent.console.refusal
                      : agent.console.console_result != S_OK
                          ? "CreatePseudoConsole of " + conpty.path + " answered " + hresult_text(agent.console.console_result)
                          : system_text(agent.console.error);
    return windows_command::agent_start_error(command, why);
  }
  return agent;
}

}  // namespace brume::session::windows
