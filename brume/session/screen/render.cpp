/*
 * Turns screen cells into escape-coded text that repaints the same screen on a terminal.
 * render_screen goes down the rows, asks the reader for one cell at a time and cuts each row after
 * its last cell that would show. sgr_of spells out a cell's whole style, written only where it
 * differs from the one before it in the row. The cursor comes last, because drawing moves it.
 */
#include <string>

#include "brume/session/screen/cell_grid.h"

namespace brume::session::screen {

namespace {

void append_color(std::string& sgr, const VTermColor& color, bool foreground) {
  // A default colour adds nothing, since the leading 0 in sgr_of has already reset both.
  if (foreground ? VTERM_COLOR_IS_DEFAULT_FG(&color) : VTERM_COLOR_IS_DEFAULT_BG(&color)) return;
  if (VTERM_COLOR_IS_INDEXED(&color)) {
    unsigned idx = color.indexed.idx;
    // Foreground 3 gives 33, and foreground 9 takes the bright branch: 90 + 9 - 8 is 91.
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
  // For example 0xE9 becomes the two bytes 0xC3 0xA9.
  if (cp < 0x80) out += char(cp);
  else if (cp < 0x800) { out += char(0xC0 | (cp >> 6)); out += char(0x80 | (cp & 0x3F)); }
  else if (cp < 0x10000) { out += char(0xE0 | (cp >> 12)); out += char(0x80 | ((cp >> 6) & 0x3F)); out += char(0x80 | (cp & 0x3F)); }
  else { out += char(0xF0 | (cp >> 18)); out += char(0x80 | ((cp >> 12) & 0x3F)); out += char(0x80 | ((cp >> 6) & 0x3F)); out += char(0x80 | (cp & 0x3F)); }
}

}  // namespace

std::string render_screen(int rows, int cols, const CellReader& read_cell, bool altscreen, VTermPos cursor,
                          bool cursor_visible) {
  std::string out;
  if (altscreen) out += "\x1b[?1049h\x1b[H\x1b[2J";
  for (int row = 0; row < rows; ++row) {
    int last = cols - 1;
    VTermScreenCell cell;
    for (; last >= 0; --last) {
      read_cell(row, last, cell);
      if (!is_blank_default(cell)) break;
    }
    if (last < 0) continue;
    // Each row is placed by number, so the blank rows skipped above need no line breaks.
    out += "\x1b[" + std::to_string(row + 1) + ";1H";
    std::string current;
    for (int col = 0; col <= last;) {
      read_cell(row, col, cell);
      std::string sgr = sgr_of(cell);
      if (sgr != current) {
        out += sgr;
        current = sgr;
      }
      if (cell.chars[0] == 0) out += ' ';
      for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i]; ++i) append_utf8(out, cell.chars[i]);
      // A wide glyph covers two columns, and this step passes over its continuation cell.
      col += cell.width > 0 ? cell.width : 1;
    }
    out += "\x1b[0m";
  }
  out += "\x1b[" + std::to_string(cursor.row + 1) + ";" + std::to_string(cursor.col + 1) + "H";
  out += cursor_visible ? "\x1b[?25h" : "\x1b[?25l";
  return out;
}

}  // namespace brume::session::screen
