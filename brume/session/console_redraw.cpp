#include "brume/session/console_redraw.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "brume/session/named_thread.h"

namespace brume::session {

namespace {

std::pair<uint16_t, uint16_t> read_size(ConsoleSize& size) {
  std::lock_guard guard(size.mutex);
  return {size.cols, size.rows};
}

}  // namespace

std::optional<std::pair<uint16_t, uint16_t>> redraw_interim_size(uint16_t cols, uint16_t rows) {
  if (rows >= 2) return std::pair<uint16_t, uint16_t>{cols, uint16_t(rows - 1)};
  uint16_t fewer = uint16_t(std::max(cols - 1, 1));
  if (fewer == cols) return std::nullopt;
  return std::pair<uint16_t, uint16_t>{fewer, rows};
}

void redraw_console_through(const ConsoleResize& resize, const std::shared_ptr<ConsoleSize>& size) {
  auto [cols, rows] = read_size(*size);
  auto interim = redraw_interim_size(cols, rows);
  if (!interim || !resize(interim->first, interim->second)) return;
  bool started = start_named_thread("console-redraw", [resize, size] {
    // The console takes a repaint only from a size that held for a moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto [now_cols, now_rows] = read_size(*size);
    (void)resize(now_cols, now_rows);
  });
  if (!started) (void)resize(cols, rows);
}

}  // namespace brume::session
