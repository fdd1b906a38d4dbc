#pragma once

#include <chrono>
#include <string>

namespace app::worker {

// Durations as log texts show them: d, h, m and s from the largest unit present to the smallest,
// separated by blanks ("1m 30s", "1h 0m 5s", "1d"), and ms, us or ns under one second ("500ms").
std::string durationText(std::chrono::nanoseconds duration);

}  // namespace app::worker
