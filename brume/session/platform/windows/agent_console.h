#pragma once
// Windows: the agent in a pseudo console of the bundled conpty.dll, inside a kill-on-close job.
// Compiled against the Windows headers only.

#include <winsock2.h>  // before windows.h, which would bring the old Winsock otherwise
#include <windows.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "brume/session/platform/windows_text.h"

namespace brume::session::windows {

// The pseudo console of the bundled library: an opaque handle and its attribute number.
using HPCON = void*;
constexpr DWORD_PTR kPseudoConsoleAttribute = 0x20016;

using CreatePseudoConsoleFn = HRESULT(WINAPI*)(COORD, HANDLE, HANDLE, DWORD, HPCON*);
using ResizePseudoConsoleFn = HRESULT(WINAPI*)(HPCON, COORD);
using ClosePseudoConsoleFn = void(WINAPI*)(HPCON);

// The functions of the library, with the path it was loaded from.
struct ConPty {
  std::string path;
  CreatePseudoConsoleFn create = nullptr;
  ResizePseudoConsoleFn resize = nullptr;
  ClosePseudoConsoleFn close = nullptr;
};

// A size as the pseudo console takes it: each side at most 32,767.
COORD console_coord(uint16_t cols, uint16_t rows);
// "0x" and the lower-case hexadecimal digits of the result's 32 bits.
std::string hresult_text(HRESULT result);

struct AgentConsole {
  HANDLE input_write = nullptr;
  HANDLE output_read = nullptr;
  HPCON console = nullptr;
  HANDLE job = nullptr;
  HANDLE process = nullptr;
  DWORD pid = 0;
  DWORD error = 0;
  HRESULT console_result = S_OK;
  std::string refusal;  // a program path, command line or environment that cannot be passed on
};

// Starts argv[0] (a path) with the later items as its arguments and the environment given.
AgentConsole start_agent(const ConPty& conpty, const std::vector<windows_text::Wide>& argv,
                         const std::vector<std::pair<windows_text::Wide, windows_text::Wide>>& environment, uint16_t cols,
                         uint16_t rows);
void terminate_agent(HANDLE job);

}  // namespace brume::session::windows
