// The screen library over libvterm's parser and state: keeps a terminal screen in cells of its own
// and renders it back as terminal text (characters, attributes, colours, cursor, alternate screen). The emulator's own replies to the
// program (device reports) are dropped: the supervisor's screen only watches.

#include "brume/session/screen/ghostty_vt.h"

#include <vterm.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "brume/session/screen/cell_grid.h"

using brume::session::screen::CellGrid;

struct GhosttyTerminal {
  // The state inside vt calls back into grid, and grid holds a pointer to that state, so neither
  // is of use without the other.
  VTerm* vt = nullptr;
  std::unique_ptr<CellGrid> grid;
};

struct GhosttyFormatter {
  // Borrowed: freeing a formatter leaves the terminal alone, and the terminal must outlive each
  // format call.
  GhosttyTerminal* terminal;
};

namespace {

void drop_output(const char*, size_t, void*) {}

std::string render(GhosttyTerminal* t) {
  const CellGrid& grid = *t->grid;
  VTermPos cursor;
  vterm_state_get_cursorpos(vterm_obtain_state(t->vt), &cursor);
  return brume::session::screen::render_screen(
      grid.rows(), grid.cols(), [&](int row, int col, VTermScreenCell& cell) { grid.cell(row, col, cell); },
      grid.altscreen(), cursor, grid.cursor_visible());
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
  t->grid = std::make_unique<CellGrid>(t->vt, rows, cols);
  // The reset comes after the grid has set its callbacks, so that the state's starting erase and
  // properties reach the grid.
  vterm_state_reset(vterm_obtain_state(t->vt), 1);
  *out = t;
  return 0;
}

void ghostty_terminal_free(GhosttyTerminal* terminal) {
  if (!terminal) return;
  vterm_free(terminal->vt);
  terminal->grid.reset();
  delete terminal;
}

void ghostty_terminal_vt_write(GhosttyTerminal* terminal, const uint8_t* bytes, size_t length) {
  // The grid's callbacks run inside this call. libvterm keeps its parser state between calls, so
  // an escape sequence may be split over two writes.
  if (terminal && length) vterm_input_write(terminal->vt, reinterpret_cast<const char*>(bytes), length);
}

int32_t ghostty_terminal_resize(GhosttyTerminal* terminal, uint16_t cols, uint16_t rows, uint32_t, uint32_t) {
  if (!terminal || cols == 0 || rows == 0) return -1;
  // The grid is not resized here directly: libvterm calls its resize callback. Note the order,
  // columns first in this interface and rows first in libvterm.
  vterm_set_size(terminal->vt, rows, cols);
  return 0;
}

int32_t ghostty_formatter_terminal_new(const void*, GhosttyFormatter** out, GhosttyTerminal* terminal,
                                       const void* options) {
  // Only the first eight bytes of options are read, as a size that must be 56. Null options leave
  // it 0 and are refused as well.
  uint64_t size = 0;
  if (options) std::memcpy(&size, options, sizeof size);
  if (!out || !terminal || size != 56) return -1;
  *out = new GhosttyFormatter{terminal};
  return 0;
}

// Renders the screen as it is at this moment, not as it was when the formatter was made. The
// caller owns the buffer, which has no ending zero, and gives it back through ghostty_free.
int32_t ghostty_formatter_format_alloc(GhosttyFormatter* formatter, const void*, uint8_t** data, size_t* length) {
  if (!formatter || !data || !length) return -1;
  std::string text = render(formatter->terminal);
  *data = static_cast<uint8_t*>(std::malloc(text.size() ? text.size() : 1));
  std::memcpy(*data, text.data(), text.size());
  *length = text.size();
  return 0;
}

void ghostty_formatter_free(GhosttyFormatter* formatter) { delete formatter; }
// Pairs with the malloc in ghostty_formatter_format_alloc; the allocator and the length play no
// part.
void ghostty_free(const void*, uint8_t* data, size_t) { std::free(data); }

}  // extern "C"
