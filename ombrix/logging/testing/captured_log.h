#pragma once
// Tests: the agent's log lines captured in memory while the object lives.
//
//   CapturedLog log(CategoryLevel::Trace);   // global level Trace, every category at Info
//   ... code under test ...
//   EXPECT_TRUE(log.Contains("ombrix::-conn_mgr::run_protocol_exchange"));

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ombrix/logging/categories.h"
#include "ombrix/logging/subscriber.h"

namespace ombrix::logging::testing {

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Whether a line that `matches` arrives within `timeout` (or is there already).
  bool AwaitLine(const std::function<bool(const std::string&)>& matches, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return added_.wait_for(lock, timeout, [&] { return std::any_of(lines_.begin(), lines_.end(), matches); });
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.emplace_back(msg.payload.data(), msg.payload.size());
    added_.notify_all();
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
  std::condition_variable added_;  // used with the sink's own mutex
};

// Installs a subscriber writing to memory as the default, with `global` as the global level and
// `categories` for every category; the previous default is back once the object is gone.
class CapturedLog {
 public:
  explicit CapturedLog(CategoryLevel global = CategoryLevel::Info, CategoryLevel categories = CategoryLevel::Info)
      : sink_(std::make_shared<CaptureSink>()), subscriber_(std::make_shared<CategoryFilterSubscriber>(sink_)) {
    if (global != CategoryLevel::Info || categories != CategoryLevel::Info) {
      std::vector<std::pair<OmbrixLogCategory, CategoryLevel>> levels;
      for (const auto& category : ALL_LOG_CATEGORIES) levels.emplace_back(category, categories);
      subscriber_->SetLogLevels(global, levels);
    }
    previous_ = ReplaceDefaultSubscriberForTesting(subscriber_);
  }
  ~CapturedLog() { ReplaceDefaultSubscriberForTesting(std::move(previous_)); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::vector<std::string> Lines() const { return sink_->Lines(); }
  // The lines that contain every one of `parts`.
  std::vector<std::string> LinesWith(std::initializer_list<std::string_view> parts) const {
    std::vector<std::string> found;
    for (auto& line : Lines())
      if (HasAll(line, parts)) found.push_back(std::move(line));
    return found;
  }
  bool Contains(std::string_view part) const { return !LinesWith({part}).empty(); }
  // Waits for a line that contains every one of `parts`: the event tests wait on when the code logs it.
  bool Await(std::initializer_list<std::string_view> parts, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    return sink_->AwaitLine([&](const std::string& line) { return HasAll(line, parts); }, timeout);
  }
  bool Await(std::string_view part, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    return Await({part}, timeout);
  }
  std::string Text() const {
    std::string text;
    for (const auto& line : Lines()) text += line;
    return text;
  }

 private:
  static bool HasAll(const std::string& line, std::initializer_list<std::string_view> parts) {
    return std::all_of(parts.begin(), parts.end(), [&](std::string_view part) { return line.find(part) != std::string::npos; });
  }

  std::shared_ptr<CaptureSink> sink_;
  std::shared_ptr<CategoryFilterSubscriber> subscriber_;
  std::shared_ptr<CategoryFilterSubscriber> previous_;
};

}  // namespace ombrix::logging::testing
