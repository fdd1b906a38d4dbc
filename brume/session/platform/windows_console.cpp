#include "brume/session/platform/windows_console.h"

namespace brume::session::windows_console {
namespace {

CommandError terminal_error(const std::string& system_error) {
  return {"cannot set up the terminal: " + system_error, "terminal", 0};
}

bool is_high_surrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }

}  // namespace

CommandResult<ConsoleState> set_up_console(Console& console) {
  ConsoleState state;
  state.input_mode = console.mode(Stream::Input);
  state.output_mode = console.mode(Stream::Output);
  bool switch_pages = state.input_mode || state.output_mode;
  if (switch_pages) state.code_pages = CodePages{console.code_page(Stream::Input), console.code_page(Stream::Output)};
  bool ok = (!state.input_mode || console.set_mode(Stream::Input, kRawInputMode)) &&
            (!state.output_mode || console.set_mode(Stream::Output, kOutputMode)) &&
            (!switch_pages || (console.set_code_page(Stream::Input, kUtf8CodePage) &&
                               console.set_code_page(Stream::Output, kUtf8CodePage)));
  if (ok) return state;
  std::string error = console.last_error();
  restore_console_modes(console, state);
  return terminal_error(error);
}

void restore_console_modes(Console& console, const ConsoleState& state) {
  if (state.input_mode) console.set_mode(Stream::Input, *state.input_mode);
  if (state.output_mode) console.set_mode(Stream::Output, *state.output_mode);
  if (state.code_pages) {
    console.set_code_page(Stream::Input, state.code_pages->input);
    console.set_code_page(Stream::Output, state.code_pages->output);
  }
}

bool control_type_detaches(uint32_t type) {
  switch (type) {
    case 1:  // CTRL_BREAK_EVENT
    case 2:  // CTRL_CLOSE_EVENT
    case 5:  // CTRL_LOGOFF_EVENT
    case 6:  // CTRL_SHUTDOWN_EVENT
      return true;
    default:
      return false;
  }
}

WindowSize window_size_from_rect(bool readable, int32_t left, int32_t top, int32_t right, int32_t bottom) {
  if (!readable) return {80, 24};
  int64_t cols = int64_t(right) - left + 1;
  int64_t rows = int64_t(bottom) - top + 1;
  if (cols < 1 || cols > 65535 || rows < 1 || rows > 65535) return {80, 24};
  return {uint16_t(cols), uint16_t(rows)};
}

std::string InputTranslator::take(const char16_t* units, size_t count) {
  windows_text::Wide text;
  if (held_) text += *held_;
  held_.reset();
  text.append(units, count);
  if (!text.empty() && is_high_surrogate(text.back())) {
    held_ = text.back();
    text.pop_back();
  }
  return windows_text::display(text);
}

}  // namespace brume::session::windows_console
