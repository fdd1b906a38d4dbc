#pragma once
// The supervisor's copy of the agent's screen, kept by the screen library loaded at run time.

#include <cstdint>
#include <memory>
#include <string>

#include "brume/session/errors.h"
#include "brume/session/session_frames.h"

namespace brume::session {

struct ScreenLibrary;

// The library at BRUME_LIBGHOSTTY_VT, else libghostty-vt.so beside the executable, with its ten entry points.
Result<std::shared_ptr<const ScreenLibrary>, Failure> load_screen_library();
Result<std::shared_ptr<const ScreenLibrary>, Failure> load_screen_library_at(const std::string& path);

inline constexpr uint8_t kSnapshotPrefix[11] = {0x1B, 0x5B, 0x48, 0x1B, 0x5B, 0x32, 0x4A, 0x1B, 0x5B, 0x33, 0x4A};

// One terminal of one session; used from one thread.
class Screen {
 public:
  static Result<std::unique_ptr<Screen>, Failure> create(std::shared_ptr<const ScreenLibrary> library,
                                                         uint16_t cols, uint16_t rows);
  ~Screen();
  void feed(const uint8_t* bytes, size_t n);
  bool resize(uint16_t cols, uint16_t rows);
  Bytes snapshot();

 private:
  Screen(std::shared_ptr<const ScreenLibrary> library, void* terminal) : library_(std::move(library)), terminal_(terminal) {}
  std::shared_ptr<const ScreenLibrary> library_;
  void* terminal_;
};

}  // namespace brume::session
