#pragma once
// The portable half of the attached client on a Windows console: the modes and code pages it sets
// and restores (over a seam of the console calls), the window size rule, the control events that
// detach, and the console input as UTF-8. Needs no Windows header.

#include <cstdint>
#include <optional>
#include <string>

#include "brume/session/client.h"
#include "brume/session/errors.h"
#include "brume/session/platform/windows_text.h"

namespace brume::session::windows_console {

inline constexpr uint32_t kRawInputMode = 0x0200;  // ENABLE_VIRTUAL_TERMINAL_INPUT alone
// ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING | DISABLE_NEWLINE_AUTO_RETURN
inline constexpr uint32_t kOutputMode = 0x000D;
inline constexpr uint32_t kUtf8CodePage = 65001;
inline constexpr size_t kConsoleReadUnits = 4096;

enum class Stream { Input, Output };

// The console calls of the set-up and the restore.
class Console {
 public:
  virtual ~Console() = default;
  // The mode of a standard handle that is valid and a console; none otherwise.
  virtual std::optional<uint32_t> mode(Stream stream) = 0;
  virtual bool set_mode(Stream stream, uint32_t mode) = 0;
  virtual uint32_t code_page(Stream stream) = 0;
  virtual bool set_code_page(Stream stream, uint32_t page) = 0;
  // The text of the last failed call.
  virtual std::string last_error() = 0;
};

struct CodePages {
  uint32_t input = 0;
  uint32_t output = 0;
};
// The console as the client found it.
struct ConsoleState {
  std::optional<uint32_t> input_mode;
  std::optional<uint32_t> output_mode;
  std::optional<CodePages> code_pages;
};

// Saves what is there, then raw virtual-terminal input, virtual-terminal output and UTF-8 code
// pages; the first failing call restores what was changed and fails with "cannot set up the
// terminal: <system error>" (code "terminal").
CommandResult<ConsoleState> set_up_console(Console& console);
// Modes first (input, then output), then the code pages; failures are ignored.
void restore_console_modes(Console& console, const ConsoleState& state);

// Break, close, logoff and shutdown detach the client; Ctrl+C and the rest are the agent's.
bool control_type_detaches(uint32_t type);

// The visible window of the screen buffer; 80 by 24 when it cannot be read or either side is
// outside 1..65535.
WindowSize window_size_from_rect(bool readable, int32_t left, int32_t top, int32_t right, int32_t bottom);

// Console reads as UTF-8: a high surrogate that ends one read waits for the next, a surrogate
// without its partner becomes U+FFFD.
class InputTranslator {
 public:
  // The text to send; empty when the read held only a held-back surrogate.
  std::string take(const char16_t* units, size_t count);

 private:
  std::optional<char16_t> held_;
};

}  // namespace brume::session::windows_console
