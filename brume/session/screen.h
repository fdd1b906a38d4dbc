#pragma once
// The supervisor's copy of the agent's screen, kept by the screen library loaded at run time.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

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

// A screen fed on a thread of its own, so that the session loop forwards output to its clients while
// the screen takes it in. Calls keep their order: resize and snapshot first wait until every block fed
// before them is in. Without a thread (none could start) blocks go in on the caller's thread.
class ScreenFeed {
 public:
  static constexpr size_t kBlocksWaiting = 16;
  explicit ScreenFeed(std::unique_ptr<Screen> screen);
  ~ScreenFeed();  // takes in what waits, then ends the thread
  ScreenFeed(const ScreenFeed&) = delete;
  ScreenFeed& operator=(const ScreenFeed&) = delete;

  // Waits while kBlocksWaiting blocks wait.
  void feed(std::shared_ptr<const Bytes> block);
  bool resize(uint16_t cols, uint16_t rows);
  Bytes snapshot();

 private:
  void take_in();
  std::unique_lock<std::mutex> lock_when_idle();

  std::unique_ptr<Screen> screen_;
  std::mutex mutex_;
  std::condition_variable work_, progress_;
  std::deque<std::shared_ptr<const Bytes>> blocks_;
  bool feeding_ = false;  // the thread holds a block outside the lock
  bool ending_ = false;
  std::thread thread_;
};

}  // namespace brume::session
