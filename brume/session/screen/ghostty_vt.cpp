// The screen library over libvterm: keeps a terminal screen and renders it back as terminal text
// (characters, attributes, colours, cursor, alternate screen). The emulator's own replies to the
// program (device reports) are dropped: the supervisor's screen only watches.

#include "brume/session/screen/ghostty_vt.h"

#include <vterm.h>

#include <cstdlib>
#include <cstring>
#include <string>

struct GhosttyTerminal {
  VTerm* vt = nullptr;
  VTermScreen* screen = nullptr;
  bool altscreen = false;
  bool cursor_visible = true;
};

struct GhosttyFormatter {
  GhosttyTerminal* terminal;
};

namespace {

int on_settermprop(VTermProp prop, VTermValue* value, void* user) {
  auto* t = static_cast<GhosttyTerminal*>(user);
  if (prop == VTERM_PROP_ALTSCREEN) t->altscreen = value->boolean;
  if (prop == VTERM_PROP_CURSORVISIBLE) t->cursor_visible = value->boolean;
  return 1;
}

VTermScreenCallbacks callbacks() {
  VTermScreenCallbacks cb{};
  cb.settermprop = on_settermprop;
  return cb;
}
const VTermScreenCallbacks kCallbacks = callbacks();

void drop_output(const char*, size_t, void*) {}

void append_color(std::string& sgr, const VTermColor& color, bool foreground) {
  if (foreground ? VTERM_COLOR_IS_DEFAULT_FG(&color) : VTERM_COLOR_IS_DEFAULT_BG(&color)) return;
  if (VTERM_COLOR_IS_INDEXED(&color)) {
    unsigned idx = color.indexed.idx;
    if (idx < 8) sgr += ";" + std::to_string((foreground ? 30 : 40) + idx);
    else if (idx < 16) sgr += ";" + std::to_string((foreground ? 90 : 100) + idx - 8);
    else sgr += std::string(foreground ? ";38;5;" : ";48;5;") + std::to_string(idx);
  } else {
    sgr += std::string(foreground ? ";38;2;" : ";48;2;") + std::to_string(color.rgb.red) + ";" +
           std::to_string(color.rgb.green) + ";" + std::to_string(color.rgb.blue);
  }
}

std::string sgr_of(const VTermScreenCell& cell) {
  std::string sgr = "\x1b[0";
  if (cell.attrs.bold) sgr += ";1";
  if (cell.attrs.italic) sgr += ";3";
  if (cell.attrs.underline == 1) sgr += ";4";
  if (cell.attrs.underline == 2) sgr += ";21";
  if (cell.attrs.underline == 3) sgr += ";4:3";
  if (cell.attrs.blink) sgr += ";5";
  if (cell.attrs.reverse) sgr += ";7";
  if (cell.attrs.strike) sgr += ";9";
  append_color(sgr, cell.fg, true);
  append_color(sgr, cell.bg, false);
  return sgr + "m";
}

bool is_blank_default(const VTermScreenCell& cell) {
  return (cell.chars[0] == 0 || cell.chars[0] == ' ') && sgr_of(cell) == "\x1b[0m";
}

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) out += char(cp);
  else if (cp < 0x800) { out += char(0xC0 | (cp >> 6)); out += char(0x80 | (cp & 0x3F)); }
  else if (cp < 0x10000) { out += char(0xE0 | (cp >> 12)); out += char(0x80 | ((cp >> 6) & 0x3F)); out += char(0x80 | (cp & 0x3F)); }
  else { out += char(0xF0 | (cp >> 18)); out += char(0x80 | ((cp >> 12) & 0x3F)); out += char(0x80 | ((cp >> 6) & 0x3F)); out += char(0x80 | (cp & 0x3F)); }
}

std::string render(GhosttyTerminal* t) {
  int rows = 0, cols = 0;
  vterm_get_size(t->vt, &rows, &cols);
  std::string out;
  if (t->altscreen) out += "\x1b[?1049h\x1b[H\x1b[2J";
  for (int row = 0; row < rows; ++row) {
    int last = cols - 1;
    VTermScreenCell cell;
    for (; last >= 0; --last) {
      vterm_screen_get_cell(t->screen, VTermPos{row, last}, &cell);
      if (!is_blank_default(cell)) break;
    }
    if (last < 0) continue;
    out += "\x1b[" + std::to_string(row + 1) + ";1H";
    std::string current;
    for (int col = 0; col <= last;) {
      vterm_screen_get_cell(t->screen, VTermPos{row, col}, &cell);
      std::string sgr = sgr_of(cell);
      if (sgr != current) {
        out += sgr;
        current = sgr;
      }
      if (cell.chars[0] == 0) out += ' ';
      for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i]; ++i) append_utf8(out, cell.chars[i]);
      col += cell.width > 0 ? cell.width : 1;
    }
    out += "\x1b[0m";
  }
  VTermPos cursor;
  vterm_state_get_cursorpos(vterm_obtain_state(t->vt), &cursor);
  out += "\x1b[" + std::to_string(cursor.row + 1) + ";" + std::to_string(cursor.col + 1) + "H";
  out += t->cursor_visible ? "\x1b[?25h" : "\x1b[?25l";
  return out;
}

}  // namespace

extern "C" {

const char* ghostty_build_info(void) { return "brume libghostty-vt over libvterm"; }
const char* ghostty_type_json(void) { return "{}"; }

int32_t ghostty_terminal_new(const void*, GhosttyTerminal** out, uint16_t cols, uint16_t rows) {
  if (!out || cols == 0 || rows == 0) return -1;
  auto* t = new GhosttyTerminal;
  t->vt = vterm_new(rows, cols);
  vterm_set_utf8(t->vt, 1);
  vterm_output_set_callback(t->vt, drop_output, nullptr);
  t->screen = vterm_obtain_screen(t->vt);
  vterm_screen_set_callbacks(t->screen, &kCallbacks, t);
  vterm_screen_enable_altscreen(t->screen, 1);
  vterm_screen_reset(t->screen, 1);
  *out = t;
  return 0;
}

void ghostty_terminal_free(GhosttyTerminal* terminal) {
  if (!terminal) return;
  vterm_free(terminal->vt);
  delete terminal;
}

void ghostty_terminal_vt_write(GhosttyTerminal* terminal, const uint8_t* bytes, size_t length) {
  if (terminal && length) vterm_input_write(terminal->vt, reinterpret_cast<const char*>(bytes), length);
}

int32_t ghostty_terminal_resize(GhosttyTerminal* terminal, uint16_t cols, uint16_t rows, uint32_t, uint32_t) {
  if (!terminal || cols == 0 || rows == 0) return -1;
  vterm_set_size(terminal->vt, rows, cols);
  return 0;
}

int32_t ghostty_formatter_terminal_new(const void*, GhosttyFormatter** out, GhosttyTerminal* terminal,
                                       const void* options) {
  uint64_t size = 0;
  if (options) std::memcpy(&size, options, sizeof size);
  if (!out || !terminal || size != 56) return -1;
  *out = new GhosttyFormatter{terminal};
  return 0;
}

int32_t ghostty_formatter_format_alloc(GhosttyFormatter* formatter, const void*, uint8_t** data, size_t* length) {
  if (!formatter || !data || !length) return -1;
  std::string text = render(formatter->terminal);
  *data = static_cast<uint8_t*>(std::malloc(text.size() ? text.size() : 1));
  std::memcpy(*data, text.data(), text.size());
  *length = text.size();
  return 0;
}

void ghostty_formatter_free(GhosttyFormatter* formatter) { delete formatter; }
void ghostty_free(const void*, uint8_t* data, size_t) { std::free(data); }

}  // extern "C"
