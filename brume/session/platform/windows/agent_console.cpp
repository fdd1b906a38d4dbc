// Windows: the agent in a pseudo console of the bundled conpty.dll, inside a kill-on-close job,
// started with the environment block and the command line of windows_text. Compiled against the
// Windows headers only.

#include "brume/session/platform/windows/agent_console.h"

#include <cstdio>

namespace brume::session::windows {
namespace {

// A process attribute list, deleted with this record on every way out once it is initialised.
class AttributeList {
 public:
  explicit AttributeList(DWORD count) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, count, 0, &size);  // the sizing call, which fails by design
    storage_.resize(size);
    if (InitializeProcThreadAttributeList(list(), count, 0, &size)) initialised_ = true;
    else error_ = GetLastError();
  }
  ~AttributeList() {
    if (initialised_) DeleteProcThreadAttributeList(list());
  }
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;
  LPPROC_THREAD_ATTRIBUTE_LIST list() { return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data()); }
  DWORD error() const { return error_; }

 private:
  std::vector<unsigned char> storage_;
  bool initialised_ = false;
  DWORD error_ = 0;
};

}  // namespace

COORD console_coord(uint16_t cols, uint16_t rows) {
  return COORD{SHORT(cols > 32767 ? 32767 : cols), SHORT(rows > 32767 ? 32767 : rows)};
}

std::string hresult_text(HRESULT result) {
  char digits[16];
  snprintf(digits, sizeof digits, "0x%lx", static_cast<unsigned long>(static_cast<uint32_t>(result)));
  return digits;
}

AgentConsole start_agent(const ConPty& conpty, const std::vector<windows_text::Wide>& argv,
                         const std::vector<std::pair<windows_text::Wide, windows_text::Wide>>& environment, uint16_t cols,
                         uint16_t rows) {
  AgentConsole agent;
  auto application = windows_text::to_wide_nul(argv.at(0));
  auto line = windows_text::make_command_line(argv);
  auto block = windows_text::build_environment_block(environment);
  for (const auto* checked : {&application, &line, &block}) {
    if (checked->ok) continue;
    agent.error = ERROR_INVALID_PARAMETER;
    agent.refusal = checked->error;
    return agent;
  }
  // Every way out after a failure closes what is open and gives back none of it.
  auto fail = [&](DWORD error) {
    agent.error = error;
    if (agent.job) CloseHandle(agent.job);
    if (agent.console) conpty.close(agent.console);
    if (agent.input_write) CloseHandle(agent.input_write);
    if (agent.output_read) CloseHandle(agent.output_read);
    agent.job = agent.input_write = agent.output_read = nullptr;
    agent.console = nullptr;
    return agent;
  };
  HANDLE input_read = nullptr, output_write = nullptr;
  if (!CreatePipe(&input_read, &agent.input_write, nullptr, 0)) {
    agent.input_write = nullptr;
    return fail(GetLastError());
  }
  if (!CreatePipe(&agent.output_read, &output_write, nullptr, 0)) {
    const DWORD error = GetLastError();
    agent.output_read = nullptr;
    CloseHandle(input_read);
    return fail(error);
  }
  agent.console_result = conpty.create(console_coord(cols, rows), input_read, output_write, 0, &agent.console);
  CloseHandle(input_read);
  CloseHandle(output_write);
  if (agent.console_result != S_OK) {
    agent.console = nullptr;  // none was made
    return fail(0);
  }
  agent.job = CreateJobObjectW(nullptr, nullptr);
  if (!agent.job) return fail(GetLastError());
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(agent.job, JobObjectExtendedLimitInformation, &limits, sizeof limits))
    return fail(GetLastError());
  AttributeList attributes(2);
  if (attributes.error()) return fail(attributes.error());
  if (!UpdateProcThreadAttribute(attributes.list(), 0, kPseudoConsoleAttribute, agent.console, sizeof(HPCON), nullptr,
                                 nullptr) ||
      !UpdateProcThreadAttribute(attributes.list(), 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, &agent.job, sizeof(HANDLE),
                                 nullptr, nullptr))
    return fail(GetLastError());
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.lpAttributeList = attributes.list();
  PROCESS_INFORMATION info{};
  std::wstring app(application.value.begin(), application.value.end());
  std::wstring command(line.value.begin(), line.value.end());
  std::wstring env(block.value.begin(), block.value.end());
  if (!CreateProcessW(app.c_str(), command.data(), nullptr, nullptr, FALSE,
                      EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT, env.data(), nullptr,
                      &startup.StartupInfo, &info))
    return fail(GetLastError());
  CloseHandle(info.hThread);
  agent.process = info.hProcess;
  agent.pid = info.dwProcessId;
  return agent;
}

void terminate_agent(HANDLE job) { TerminateJobObject(job, 1); }

}  // namespace brume::session::windows
