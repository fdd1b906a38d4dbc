#pragma once
// The cells of a terminal screen kept behind libvterm's state layer. Rows are reached through an
// index, so a scroll of whole lines moves row numbers, not cells: a stream of text lines costs the
// same per line whatever the height of the screen.

#include <vterm.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace brume::session::screen {

class CellGrid {
 public:
  // Takes the state's callbacks; the caller resets the state afterwards.
  CellGrid(VTerm* vt, int rows, int cols);
  CellGrid(const CellGrid&) = delete;
  CellGrid& operator=(const CellGrid&) = delete;

  void cell(int row, int col, VTermScreenCell& out) const;
  int rows() const { return rows_; }
  int cols() const { return cols_; }
  bool altscreen() const { return active_ == 1; }
  bool cursor_visible() const { return cursor_visible_; }

 private:
  struct Cell {
    uint32_t chars[VTERM_MAX_CHARS_PER_CELL] = {};
    VTermScreenCellAttrs attrs{};
    bool protected_cell = false;
    VTermColor fg{}, bg{};
  };
  struct Buffer {
    std::vector<Cell> cells;    // rows_ * cols_, in storage order
    std::vector<int> row_at;    // screen row -> storage row
  };
  static constexpr uint32_t kContinuation = uint32_t(-1);

  Cell* row_cells(int row) {
    Buffer& buffer = buffers_[active_];
    return buffer.cells.data() + size_t(buffer.row_at[size_t(row)]) * size_t(cols_);
  }
  Cell& at(int row, int col) { return buffers_[active_].cells[size_t(buffers_[active_].row_at[row]) * cols_ + col]; }
  const Cell& at(int row, int col) const {
    return buffers_[active_].cells[size_t(buffers_[active_].row_at[row]) * cols_ + col];
  }
  Cell blank() const;
  void make_buffer(Buffer& buffer, int rows, int cols) const;

  int put_glyph(const VTermGlyphInfo& info, VTermPos pos);
  int scroll_rect(VTermRect rect, int downward, int rightward);
  int move_rect(VTermRect dest, VTermRect src);
  int erase(VTermRect rect, bool selective);
  int set_pen_attr(VTermAttr attr, const VTermValue& value);
  int set_term_prop(VTermProp prop, const VTermValue& value);
  int resize(int rows, int cols, VTermPos& delta);

  static const VTermStateCallbacks kCallbacks;

  VTermState* state_;
  int rows_, cols_;
  Buffer buffers_[2];  // the primary screen and the alternate one
  int active_ = 0;
  Cell pen_;
  bool cursor_visible_ = true;
  bool reverse_screen_ = false;
};

// Renders a screen as terminal text that redraws it: rows, attributes, colours, cursor.
using CellReader = std::function<void(int row, int col, VTermScreenCell& out)>;
std::string render_screen(int rows, int cols, const CellReader& cell, bool altscreen, VTermPos cursor,
                          bool cursor_visible);

}  // namespace brume::session::screen
