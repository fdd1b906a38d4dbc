#pragma once
// A logger that keeps every line (level, message and the failure's message) for the tests to read, and
// lets a test wait until a given line has been logged.

#include "applib/logger/logger.h"
#include "kernel/base/errors.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace capturing_logger {

class CapturingLogger : public app::logger::Logger {
 public:
  void log(const app::logger::LogMessage& message) override {
    std::lock_guard lock(mutex_);
    entries_.push_back({std::string(app::logger::levelName(message.level)), message.message.value_or(""),
                        message.cause ? quill::util::MessageOf(message.cause) : ""});
    changed_.notify_all();
  }
  // "LEVEL message" per line.
  std::vector<std::string> lines() const {
    return collect([](const Entry& e) { return e.level + " " + e.message; });
  }
  // The messages alone.
  std::vector<std::string> messages() const {
    return collect([](const Entry& e) { return e.message; });
  }
  // "LEVEL message | cause" per line.
  std::vector<std::string> withCauses() const {
    return collect([](const Entry& e) { return e.level + " " + e.message + " | " + e.cause; });
  }
  // The lines so far ("LEVEL message"), which are then forgotten.
  std::vector<std::string> take() {
    std::vector<std::string> taken = lines();
    std::lock_guard lock(mutex_);
    entries_.clear();
    return taken;
  }
  size_t count(const std::string& line) const {
    const auto all = lines();
    return static_cast<size_t>(std::count(all.begin(), all.end(), line));
  }
  // Blocks until `line` ("LEVEL message") has been logged.
  void awaitLine(const std::string& line) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] {
      return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.level + " " + e.message == line; });
    });
  }

 private:
  struct Entry {
    std::string level;
    std::string message;
    std::string cause;
  };
  template <class F>
  std::vector<std::string> collect(F form) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const Entry& e : entries_) out.push_back(form(e));
    return out;
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Entry> entries_;
};

}  // namespace capturing_logger
