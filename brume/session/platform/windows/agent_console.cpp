// Windows: the agent in a pseudo console of the bundled conpty.dll, inside a kill-on-close job,
// started with the environment block and the command line of windows_text. Compiled against the
// Windows headers only.

#include "brume/session/platform/windows/agent_console.h"

#include <cstdio>

namespace brume::session::windows {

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
  HANDLE input_read = nullptr, output_write = nullptr;
  if (!CreatePipe(&input_read, &agent.input_write, nullptr, 0)) return agent.error = GetLastError(), agent;
  if (!CreatePipe(&agent.output_read, &output_write, nullptr, 0)) {
    agent.error = GetLastError();
    CloseHandle(input_read);
    CloseHandle(agent.input_write);
    return agent;
  }
  agent.console_result = conpty.create(console_coord(cols, rows), input_read, output_write, 0, &agent.console);
  CloseHandle(input_read);
  CloseHandle(output_write);
  if (agent.console_result != S_OK) {
    CloseHandle(agent.input_write);
    CloseHandle(agent.output_read);
    return agent;
  }
  agent.job = CreateJobObjectW(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 2, 0, &size);
  std::vector<unsigned char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  bool ready = agent.job && SetInformationJobObject(agent.job, JobObjectExtendedLimitInformation, &limits, sizeof limits) &&
               InitializeProcThreadAttributeList(attributes, 2, 0, &size) &&
               UpdateProcThreadAttribute(attributes, 0, kPseudoConsoleAttribute, agent.console, sizeof(HPCON),
                                         nullptr, nullptr) &&
               UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, &agent.job, sizeof(HANDLE),
                                         nullptr, nullptr);
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.lpAttributeList = attributes;
  PROCESS_INFORMATION info{};
  std::wstring app(application.value.begin(), application.value.end());
  std::wstring command(line.value.begin(), line.value.end());
  std::wstring env(block.value.begin(), block.value.end());
  if (ready && CreateProcessW(app.c_str(), command.data(), nullptr, nullptr, FALSE,
                              EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT, env.data(), nullptr,
                              &startup.StartupInfo, &info)) {
    CloseHandle(info.hThread);
    agent.process = info.hProcess;
    agent.pid = info.dwProcessId;
  } else {
    agent.error = GetLastError();
    if (agent.job) CloseHandle(agent.job);
    agent.job = nullptr;
    conpty.close(agent.console);
    agent.console = nullptr;
    CloseHandle(agent.input_write);
    CloseHandle(agent.output_read);
  }
  if (ready) DeleteProcThreadAttributeList(attributes);
  return agent;
}

void terminate_agent(HANDLE job) { TerminateJobObject(job, 1); }

}  // namespace brume::session::windows
