/*
 * Keeps a terminal's cells up to date from the callbacks that libvterm's state layer makes while
 * it works through input. The callbacks that change the screen land, through the user pointer, in
 * methods that edit the active one of two buffers. New text and erased cells take their look from
 * pen_, which set_pen_attr has changed beforehand. A screen row is no direct index into the cells:
 * row_at gives its storage row, and scroll_rect turns that index. resize rebuilds both buffers and
 * puts the rows back in plain order.
 */
#include "brume/session/screen/cell_grid.h"

#include <algorithm>
#include <cstdlib>

namespace brume::session::screen {

namespace {

CellGrid* grid_of(void* user) { return static_cast<CellGrid*>(user); }

}  // namespace

CellGrid::CellGrid(VTerm* vt, int rows, int cols) : state_(vterm_obtain_state(vt)), rows_(rows), cols_(cols) {
  // The pen needs the default colours first, because make_buffer fills both buffers with blank,
  // which copies the pen.
  vterm_state_get_default_colors(state_, &pen_.fg, &pen_.bg);
  for (auto& buffer : buffers_) make_buffer(buffer, rows, cols);
  // The state keeps this pointer, so the grid has to stay at one address for as long as the state
  // can call back.
  vterm_state_set_callbacks(state_, &kCallbacks, this);
}

// The size comes in as arguments because resize builds new buffers while rows_ and cols_ still
// describe the old ones.
void CellGrid::make_buffer(Buffer& buffer, int rows, int cols) const {
  buffer.cells.assign(size_t(rows) * size_t(cols), blank());
  buffer.row_at.resize(size_t(rows));
  for (int row = 0; row < rows; ++row) buffer.row_at[size_t(row)] = row;
}

CellGrid::Cell CellGrid::blank() const {
  // An erased cell takes the whole pen, as the emulator's own screen does.
  Cell cell;
  cell.attrs = pen_.attrs;
  cell.fg = pen_.fg;
  cell.bg = pen_.bg;
  return cell;
}

void CellGrid::cell(int row, int col, VTermScreenCell& out) const {
  const Cell& c = at(row, col);
  // The zero that ends a short cell is copied and the rest of out.chars is left as it was, so a
  // reader must stop at the zero.
  for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL; ++i) {
    out.chars[i] = c.chars[i];
    if (!c.chars[i]) break;
  }
  out.attrs = c.attrs;
  // A reversed cell on a reversed screen shows as normal: 1 ^ 1 is 0.
  out.attrs.reverse = c.attrs.reverse ^ unsigned(reverse_screen_);
  out.fg = c.fg;
  out.bg = c.bg;
  // A wide glyph is known by the mark in the cell to its right. The last column has no such
  // neighbour in its row, so its width is 1.
  out.width = (col < cols_ - 1 && at(row, col + 1).chars[0] == kContinuation) ? 2 : 1;
}

int CellGrid::put_glyph(const VTermGlyphInfo& info, VTermPos pos) {
  if (pos.row < 0 || pos.row >= rows_ || pos.col < 0 || pos.col >= cols_) return 0;
  Cell* row = row_cells(pos.row);
  Cell& c = row[pos.col];
  int i = 0;
  for (; i < VTERM_MAX_CHARS_PER_CELL && info.chars[i]; ++i) c.chars[i] = info.chars[i];
  if (i < VTERM_MAX_CHARS_PER_CELL) c.chars[i] = 0;
  c.attrs = pen_.attrs;
  c.fg = pen_.fg;
  c.bg = pen_.bg;
  c.protected_cell = info.protected_cell;
  // With 80 columns, a glyph of width 2 at column 78 marks column 79. The bound on cols_ keeps the
  // mark out of the next storage row.
  for (int col = 1; col < info.width && pos.col + col < cols_; ++col) row[pos.col + col].chars[0] = kContinuation;
  return 1;
}

int CellGrid::scroll_rect(VTermRect rect, int downward, int rightward) {
  // Whole lines: turn the row index. Anything else goes the general way through move_rect and erase.
  if (rightward != 0 || downward == 0 || rect.start_col != 0 || rect.end_col != cols_) return 0;
  int height = rect.end_row - rect.start_row;
  // A scroll by the whole height or more keeps no line, and the rotate point below would fall
  // outside the range.
  if (std::abs(downward) >= height) return erase(rect, false);
  auto& rows = buffers_[active_].row_at;
  auto first = rows.begin() + rect.start_row, last = rows.begin() + rect.end_row;
  VTermRect uncovered = rect;
  if (downward > 0) {
    // For rows 0 to 3 and downward 1, the index 0 1 2 3 becomes 1 2 3 0: the old top line's
    // storage comes back at the bottom and must be erased there.
    std::rotate(first, first + downward, last);
    uncovered.start_row = rect.end_row - downward;
  } else {
    // With downward -1, 0 1 2 3 becomes 3 0 1 2, and start_row - downward is 1, the end of the
    // uncovered top lines.
    std::rotate(first, last + downward, last);
    uncovered.end_row = rect.start_row - downward;
  }
  return erase(uncovered, false);
}

int CellGrid::move_rect(VTermRect dest, VTermRect src) {
  int height = src.end_row - src.start_row, width = src.end_col - src.start_col;
  // The cells go through a temporary because src and dest may overlap. Neither is clipped, so both
  // must lie inside the grid.
  std::vector<Cell> moved;
  moved.reserve(size_t(height) * size_t(width));
  for (int row = 0; row < height; ++row)
    for (int col = 0; col < width; ++col) moved.push_back(at(src.start_row + row, src.start_col + col));
  for (int row = 0; row < height; ++row)
    for (int col = 0; col < width; ++col) at(dest.start_row + row, dest.start_col + col) = moved[size_t(row * width + col)];
  return 1;
}

int CellGrid::erase(VTermRect rect, bool selective) {
  const Cell cleared = blank();
  int first_col = std::max(rect.start_col, 0), end_col = std::min(rect.end_col, cols_);
  for (int row = std::max(rect.start_row, 0); row < std::min(rect.end_row, rows_); ++row) {
    Cell* cells = row_cells(row);
    if (!selective) {
      // A plain erase overwrites protected cells too and lifts their protection, since cleared has
      // protected_cell false.
      std::fill(cells + first_col, cells + end_col, cleared);
      continue;
    }
    for (int col = first_col; col < end_col; ++col)
      if (!cells[col].protected_cell) cells[col] = cleared;
  }
  return 1;
}

int CellGrid::set_pen_attr(VTermAttr attr, const VTermValue& value) {
  switch (attr) {
    case VTERM_ATTR_BOLD: pen_.attrs.bold = unsigned(value.boolean); return 1;
    case VTERM_ATTR_UNDERLINE: pen_.attrs.underline = unsigned(value.number); return 1;
    case VTERM_ATTR_ITALIC: pen_.attrs.italic = unsigned(value.boolean); return 1;
    case VTERM_ATTR_BLINK: pen_.attrs.blink = unsigned(value.boolean); return 1;
    case VTERM_ATTR_REVERSE: pen_.attrs.reverse = unsigned(value.boolean); return 1;
    case VTERM_ATTR_STRIKE: pen_.attrs.strike = unsigned(value.boolean); return 1;
    case VTERM_ATTR_FONT: pen_.attrs.font = unsigned(value.number); return 1;
    case VTERM_ATTR_FOREGROUND: pen_.fg = value.color; return 1;
    case VTERM_ATTR_BACKGROUND: pen_.bg = value.color; return 1;
    default: return 0;
  }
}

int CellGrid::set_term_prop(VTermProp prop, const VTermValue& value) {
  // Only the index changes: the buffer that is left keeps its cells.
  if (prop == VTERM_PROP_ALTSCREEN) active_ = value.boolean ? 1 : 0;
  if (prop == VTERM_PROP_CURSORVISIBLE) cursor_visible_ = value.boolean;
  if (prop == VTERM_PROP_REVERSE) reverse_screen_ = value.boolean;
  return 1;
}

int CellGrid::resize(int rows, int cols, VTermPos& delta) {
  if (active_ == 0 && rows < rows_) {
    // Fewer rows: lines above the cursor go first, so that the cursor's line and the text above it stay.
    VTermPos cursor;
    vterm_state_get_cursorpos(state_, &cursor);
    // Empty lines below the cursor are given up before any line at the top. Going from 24 rows to
    // 20 with the cursor on row 21 and nothing below it, lowest stops at 21, lost is 2, and the
    // cursor ends on row 19, the new last line.
    int lowest = rows_ - 1;
    for (; lowest >= rows; --lowest) {
      bool empty = true;
      for (int col = 0; col < cols_ && empty; ++col) empty = at(lowest, col).chars[0] == 0;
      if (!empty || cursor.row == lowest) break;
    }
    int lost = lowest + 1 - rows;
    if (lost > 0) {
      scroll_rect(VTermRect{0, rows_, 0, cols_}, lost, 0);
      delta.row -= lost;
    }
  }
  // The hidden buffer is copied as well. The old layout is read through rows_, cols_ and row_at,
  // so the two sizes may change only after this loop.
  for (auto& buffer : buffers_) {
    Buffer resized;
    make_buffer(resized, rows, cols);
    for (int row = 0; row < std::min(rows, rows_); ++row)
      for (int col = 0; col < std::min(cols, cols_); ++col)
        resized.cells[size_t(row) * size_t(cols) + size_t(col)] =
            buffer.cells[size_t(buffer.row_at[size_t(row)]) * size_t(cols_) + size_t(col)];
    buffer = std::move(resized);
  }
  rows_ = rows;
  cols_ = cols;
  return 1;
}

const VTermStateCallbacks CellGrid::kCallbacks = [] {
  VTermStateCallbacks cb{};
  cb.putglyph = [](VTermGlyphInfo* info, VTermPos pos, void* user) { return grid_of(user)->put_glyph(*info, pos); };
  // The cursor is not stored here; whoever needs its position asks the state.
  cb.movecursor = [](VTermPos, VTermPos, int, void*) { return 1; };
  cb.scrollrect = [](VTermRect rect, int down, int right, void* user) {
    return grid_of(user)->scroll_rect(rect, down, right);
  };
  cb.moverect = [](VTermRect dest, VTermRect src, void* user) { return grid_of(user)->move_rect(dest, src); };
  cb.erase = [](VTermRect rect, int selective, void* user) { return grid_of(user)->erase(rect, selective != 0); };
  cb.initpen = [](void*) { return 1; };
  cb.setpenattr = [](VTermAttr attr, VTermValue* value, void* user) { return grid_of(user)->set_pen_attr(attr, *value); };
  cb.settermprop = [](VTermProp prop, VTermValue* value, void* user) {
    return grid_of(user)->set_term_prop(prop, *value);
  };
  cb.bell = [](void*) { return 1; };
  cb.resize = [](int rows, int cols, VTermPos* delta, void* user) { return grid_of(user)->resize(rows, cols, *delta); };
  cb.setlineinfo = [](int, const VTermLineInfo*, const VTermLineInfo*, void*) { return 1; };
  return cb;
}();

}  // namespace brume::session::screen
