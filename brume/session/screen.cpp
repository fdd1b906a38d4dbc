/*
 * Keeps a terminal's screen through libghostty-vt, loaded at run time as a table of function
 * pointers. A Screen owns one terminal and shares the table; ScreenFeed puts a worker thread in
 * front of it. feed queues blocks, take_in passes them to the screen in order, and resize and
 * snapshot wait until the worker is idle before they touch it. mutex_ guards the queue and both
 * flags, work_ wakes the worker, and progress_ wakes callers waiting for room or for idleness.
 */
#include "brume/session/screen.h"

#include <cstring>

#include "brume/session/library_loader.h"
#include "brume/session/named_thread.h"

namespace brume::session {

// The signatures must match the library's C interface exactly, since the casts from raw symbols
// check nothing.
struct ScreenLibrary {
  std::string path;
  int32_t (*terminal_new)(const void*, void**, uint16_t, uint16_t);
  void (*terminal_free)(void*);
  void (*vt_write)(void*, const uint8_t*, size_t);
  int32_t (*resize)(void*, uint16_t, uint16_t, uint32_t, uint32_t);
  int32_t (*formatter_new)(const void*, void**, void*, const void*);
  int32_t (*format_alloc)(void*, const void*, uint8_t**, size_t*);
  void (*formatter_free)(void*);
  void (*free)(const void*, uint8_t*, size_t);
};

namespace {

// load_screen_library_at picks by index, so the order is fixed: entry 2 is ghostty_terminal_new.
// The first two must exist but are not kept in the table.
constexpr const char* kEntryPoints[] = {
    "ghostty_build_info", "ghostty_type_json", "ghostty_terminal_new", "ghostty_terminal_free",
    "ghostty_terminal_vt_write", "ghostty_terminal_resize", "ghostty_formatter_terminal_new",
    "ghostty_formatter_format_alloc", "ghostty_formatter_free", "ghostty_free"};

// The fixed options record of the formatter: 56 bytes, little-endian.
struct FormatterOptions {
  uint8_t bytes[56] = {};
  FormatterOptions() {
    auto put64 = [&](size_t at, uint64_t v) { std::memcpy(bytes + at, &v, 8); };
    auto put32 = [&](size_t at, uint32_t v) { std::memcpy(bytes + at, &v, 4); };
    put64(0, 56);
    put32(8, 1);
    bytes[12] = 1;
    bytes[13] = 0;
    put64(16, 32);
    bytes[24] = 0;
    for (size_t i = 25; i <= 29; ++i) bytes[i] = 1;
    put64(32, 16);
    for (size_t i = 40; i <= 45; ++i) bytes[i] = 1;
    put64(48, 0);
  }
};

}  // namespace

Result<std::shared_ptr<const ScreenLibrary>, Failure> load_screen_library_at(const std::string& path) {
  auto module = load_library_by_path(path);
  if (!module) return Failure{"cannot load libghostty-vt from " + path + ": " + module.error().text};
  void* symbols[10];
  for (int i = 0; i < 10; ++i) {
    auto symbol = library_symbol(module.value(), kEntryPoints[i]);
    if (!symbol) return Failure{path + " has no symbol " + kEntryPoints[i] + ": " + symbol.error().text};
    symbols[i] = symbol.value();
  }
  auto library = std::make_shared<ScreenLibrary>();
  library->path = path;
  library->terminal_new = reinterpret_cast<decltype(library->terminal_new)>(symbols[2]);
  library->terminal_free = reinterpret_cast<decltype(library->terminal_free)>(symbols[3]);
  library->vt_write = reinterpret_cast<decltype(library->vt_write)>(symbols[4]);
  library->resize = reinterpret_cast<decltype(library->resize)>(symbols[5]);
  library->formatter_new = reinterpret_cast<decltype(library->formatter_new)>(symbols[6]);
  library->format_alloc = reinterpret_cast<decltype(library->format_alloc)>(symbols[7]);
  library->formatter_free = reinterpret_cast<decltype(library->formatter_free)>(symbols[8]);
  library->free = reinterpret_cast<decltype(library->free)>(symbols[9]);
  return std::shared_ptr<const ScreenLibrary>(library);
}

Result<std::shared_ptr<const ScreenLibrary>, Failure> load_screen_library() {
  auto path = library_path_from("BRUME_LIBGHOSTTY_VT", kScreenLibraryFile);
  if (!path) return path.error();
  return load_screen_library_at(path.value());
}

Result<std::unique_ptr<Screen>, Failure> Screen::create(std::shared_ptr<const ScreenLibrary> library, uint16_t cols,
                                                        uint16_t rows) {
  void* terminal = nullptr;
  int32_t result = library->terminal_new(nullptr, &terminal, cols, rows);
  if (result != 0)
    return Failure{"ghostty_terminal_new of " + library->path + " answered " + std::to_string(result)};
  if (!terminal) return Failure{"ghostty_terminal_new of " + library->path + " gave no terminal"};
  return std::unique_ptr<Screen>(new Screen(std::move(library), terminal));
}

// The body runs before library_ is released, so the function pointer is still valid here.
Screen::~Screen() { library_->terminal_free(terminal_); }

void Screen::feed(const uint8_t* bytes, size_t n) { library_->vt_write(terminal_, bytes, n); }

bool Screen::resize(uint16_t cols, uint16_t rows) { return library_->resize(terminal_, cols, rows, 1, 1) == 0; }

Bytes Screen::snapshot() {
  // The prefix comes back alone when the formatter cannot be made or gives no data, so the result
  // is never empty and carries no error.
  Bytes out(std::begin(kSnapshotPrefix), std::end(kSnapshotPrefix));
  static const FormatterOptions options;
  void* formatter = nullptr;
  if (library_->formatter_new(nullptr, &formatter, terminal_, options.bytes) != 0) return out;
  uint8_t* data = nullptr;
  size_t length = 0;
  if (library_->format_alloc(formatter, nullptr, &data, &length) == 0 && data) {
    out.insert(out.end(), data, data + length);
    // The library allocated the buffer, so it goes back through the library's own free, after the
    // copy.
    library_->free(nullptr, data, length);
  }
  if (formatter) library_->formatter_free(formatter);
  return out;
}

ScreenFeed::ScreenFeed(std::unique_ptr<Screen> screen) : screen_(std::move(screen)) {
  // If no thread starts, thread_ stays unjoinable, which is how feed and the destructor recognise
  // that case.
  try {
    thread_ = std::thread([this] {
      name_this_thread("screen");
      take_in();
    });
  } catch (const std::system_error&) {
  }
}

ScreenFeed::~ScreenFeed() {
  {
    // Set under the mutex, so the worker cannot miss the wake-up between testing its condition and
    // going to sleep.
    std::lock_guard guard(mutex_);
    ending_ = true;
  }
  work_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ScreenFeed::take_in() {
  std::unique_lock lock(mutex_);
  for (;;) {
    work_.wait(lock, [&] { return !blocks_.empty() || ending_; });
    // Empty after the wait means ending_ is set; blocks still queued at the end are therefore fed
    // first.
    if (blocks_.empty()) return;
    auto block = std::move(blocks_.front());
    blocks_.pop_front();
    feeding_ = true;
    // The screen takes the block in unlocked so that feed can go on queuing; feeding_ keeps resize
    // and snapshot off the screen meanwhile.
    lock.unlock();
    progress_.notify_all();
    screen_->feed(block->data(), block->size());
    block.reset();
    lock.lock();
    feeding_ = false;
    if (blocks_.empty()) progress_.notify_all();
  }
}

void ScreenFeed::feed(std::shared_ptr<const Bytes> block) {
  if (!thread_.joinable()) {
    screen_->feed(block->data(), block->size());
    return;
  }
  {
    std::unique_lock lock(mutex_);
    // Bounds the backlog: up to 16 blocks wait here while a 17th may be with the worker.
    progress_.wait(lock, [&] { return blocks_.size() < kBlocksWaiting; });
    blocks_.push_back(std::move(block));
  }
  work_.notify_one();
}

// The lock is returned still held: as long as the caller keeps it, the worker cannot take a new
// block, so the screen has one user. Without a thread the queue stays empty and this does not wait
// for progress.
std::unique_lock<std::mutex> ScreenFeed::lock_when_idle() {
  std::unique_lock lock(mutex_);
  progress_.wait(lock, [&] { return blocks_.empty() && !feeding_; });
  return lock;
}

bool ScreenFeed::resize(uint16_t cols, uint16_t rows) {
  auto lock = lock_when_idle();
  return screen_->resize(cols, rows);
}

Bytes ScreenFeed::snapshot() {
  auto lock = lock_when_idle();
  return screen_->snapshot();
}

}  // namespace brume::session
