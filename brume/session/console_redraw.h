#pragma once
// The size the agent's console should have, and the redraw that makes the agent paint its screen
// again: an interim size, then after 100 ms the size asked by then.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "brume/session/errors.h"

namespace brume::session {

// Read by the redraw thread, written by the session loop.
struct ConsoleSize {
  std::mutex mutex;
  uint16_t cols = 80;
  uint16_t rows = 24;
};

// One row less, or one column less for a single row; none for 1 by 1.
std::optional<std::pair<uint16_t, uint16_t>> redraw_interim_size(uint16_t cols, uint16_t rows);

using ConsoleResize = std::function<IoStatus(uint16_t cols, uint16_t rows)>;
// The interim resize, then "console-redraw" puts back the size of `size`; without that thread the
// size goes back at once. A failed interim resize ends the redraw.
void redraw_console_through(const ConsoleResize& resize, const std::shared_ptr<ConsoleSize>& size);

}  // namespace brume::session
