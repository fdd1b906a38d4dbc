// The screen library's own cells against libvterm's screen: the same bytes must render the same text.

#include <gtest/gtest.h>
#include <vterm.h>

#include <memory>
#include <string>
#include <vector>

#include "brume/session/screen/cell_grid.h"

namespace brume::session::screen {
namespace {

struct Step {
  std::string text;
  int cols = 0, rows = 0;  // a resize when set
};

void drop_output(const char*, size_t, void*) {}

class Terminal {
 public:
  virtual ~Terminal() { vterm_free(vt_); }
  void apply(const Step& step) {
    if (step.cols) vterm_set_size(vt_, step.rows, step.cols);
    else vterm_input_write(vt_, step.text.data(), step.text.size());
  }
  virtual std::string rendered() = 0;

 protected:
  explicit Terminal(int cols, int rows) : vt_(vterm_new(rows, cols)) {
    vterm_set_utf8(vt_, 1);
    vterm_output_set_callback(vt_, drop_output, nullptr);
  }
  VTermPos cursor() const {
    VTermPos pos;
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
    return pos;
  }
  VTerm* vt_;
};

class GridTerminal final : public Terminal {
 public:
  GridTerminal(int cols, int rows) : Terminal(cols, rows), grid_(std::make_unique<CellGrid>(vt_, rows, cols)) {
    vterm_state_reset(vterm_obtain_state(vt_), 1);
  }
  std::string rendered() override {
    return render_screen(grid_->rows(), grid_->cols(), [&](int r, int c, VTermScreenCell& cell) { grid_->cell(r, c, cell); },
                         grid_->altscreen(), cursor(), grid_->cursor_visible());
  }

 private:
  std::unique_ptr<CellGrid> grid_;
};

class LibraryScreenTerminal final : public Terminal {
 public:
  LibraryScreenTerminal(int cols, int rows) : Terminal(cols, rows), screen_(vterm_obtain_screen(vt_)) {
    callbacks_.settermprop = [](VTermProp prop, VTermValue* value, void* user) {
      auto* self = static_cast<LibraryScreenTerminal*>(user);
      if (prop == VTERM_PROP_ALTSCREEN) self->altscreen_ = value->boolean;
      if (prop == VTERM_PROP_CURSORVISIBLE) self->cursor_visible_ = value->boolean;
      return 1;
    };
    vterm_screen_set_callbacks(screen_, &callbacks_, this);
    vterm_screen_enable_altscreen(screen_, 1);
    vterm_screen_reset(screen_, 1);
  }
  std::string rendered() override {
    int rows = 0, cols = 0;
    vterm_get_size(vt_, &rows, &cols);
    return render_screen(rows, cols, [&](int r, int c, VTermScreenCell& cell) { vterm_screen_get_cell(screen_, {r, c}, &cell); },
                         altscreen_, cursor(), cursor_visible_);
  }

 private:
  VTermScreen* screen_;
  VTermScreenCallbacks callbacks_{};
  bool altscreen_ = false, cursor_visible_ = true;
};

std::string numbered_lines(int count, const std::string& style = "") {
  std::string out;
  for (int i = 0; i < count; ++i) out += style + "line " + std::to_string(i) + "\r\n";
  return out;
}

struct Case {
  const char* name;
  int cols, rows;
  std::vector<Step> steps;
};

TEST(ScreenCells, RenderLikeTheEmulatorsOwnScreen) {
  const Case cases[] = {
      {"lines scroll the whole screen", 10, 4, {{numbered_lines(40)}, {"tail"}}},
      {"coloured lines keep their pen", 12, 3, {{numbered_lines(9, "\x1b[1;33;44m")}, {"\x1b[0mend"}}},
      {"scroll region", 10, 5, {{"top\x1b[5;1Hbottom\x1b[2;4r\x1b[2;1H"}, {numbered_lines(12)}}},
      {"reverse index scrolls down", 10, 4, {{"a\r\nb\r\nc\x1b[H\x1bM\x1bMnew"}}},
      {"scroll up and down by count", 10, 4, {{"a\r\nb\r\nc\r\nd\x1b[2S\x1b[1T"}, {"\x1b[41m\x1b[5S"}}},
      {"insert and delete lines", 10, 5, {{"a\r\nb\r\nc\r\nd\r\ne\x1b[2;1H\x1b[2L\x1b[4;1H\x1b[M"}}},
      {"insert and delete characters", 10, 2, {{"abcdefgh\x1b[1;2H\x1b[2@\x1b[1;6H\x1b[3P"}}},
      {"erase with a coloured background", 10, 3, {{"xyz\x1b[42m\x1b[2J\x1b[2;3Hq\x1b[K\r\n\x1b[44mz\x1b[1J"}}},
      {"selective erase keeps protected cells", 12, 2, {{"\x1b[1\"qkeep\x1b[0\"qgone\x1b[?2K"}}},
      {"wide and combining characters", 8, 3, {{"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E" "e\xCC\x81x\r\n\xE6\x97\xA5\xE6\x97\xA5\xE6\x97\xA5\xE6\x97\xA5\xE6\x97\xA5"}}},
      {"wrap at the last column", 10, 3, {{std::string(95, 'w')}}},
      {"alternate screen scrolls alone", 10, 3,
       {{numbered_lines(5)}, {"\x1b[?1049h"}, {numbered_lines(7, "\x1b[7m")}, {"\x1b[?1049l"}}},
      {"left and right margins", 10, 4, {{"\x1b[?69h\x1b[3;6s\x1b[1;3H"}, {std::string(40, 'm')}, {"\x1b[2S\x1b[1T"}}},
      {"reverse screen and hidden cursor", 10, 2, {{"\x1b[?5h\x1b[?25lrv"}}},
      {"resize to fewer rows keeps the cursor's line", 10, 6, {{"a\r\nb\r\nc\r\nd\r\ne"}, {"", 10, 3}, {"!"}}},
      {"resize to fewer rows with blank lines below", 10, 6, {{"a\r\nb"}, {"", 10, 3}}},
      {"resize wider and taller, then narrower", 6, 3,
       {{numbered_lines(5)}, {"", 12, 6}, {"wide text here"}, {"", 4, 6}, {numbered_lines(3)}}},
      {"resize on the alternate screen", 8, 4, {{"\x1b[?1049h" + numbered_lines(6)}, {"", 8, 2}, {"\x1b[?1049l"}}},
  };
  for (const auto& c : cases) {
    GridTerminal grid(c.cols, c.rows);
    LibraryScreenTerminal reference(c.cols, c.rows);
    for (const auto& step : c.steps) {
      grid.apply(step);
      reference.apply(step);
      EXPECT_EQ(grid.rendered(), reference.rendered()) << c.name;
    }
  }
}

// Bytes split anywhere give the same screen as in one piece, through the scrolling path too.
TEST(ScreenCells, SplitInputGivesTheSameScreen) {
  std::string input = numbered_lines(30, "\x1b[38;2;1;2;3m") + "\x1b[2;3r\xE6\x97\xA5" + numbered_lines(4) + "\x1b[?1049hx";
  GridTerminal whole(9, 4);
  whole.apply({input});
  for (size_t cut = 1; cut < input.size(); cut += 7) {
    GridTerminal split(9, 4);
    split.apply({input.substr(0, cut)});
    split.apply({input.substr(cut)});
    EXPECT_EQ(split.rendered(), whole.rendered()) << cut;
  }
}

}  // namespace
}  // namespace brume::session::screen
