#pragma once
// Tests: the agent's log lines captured in memory while the object lives.
//
//   CapturedLog log(CategoryLevel::Trace);   // global level Trace, every category at Info
//   ... code under test ...
//   EXPECT_TRUE(log.Contains("ombrix::-conn_mgr::run_protocol_exchange"));

#include <spdlog/sinks/base_sink.h>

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

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override { lines_.emplace_back(msg.payload.data(), msg.payload.size()); }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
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
    for (auto& line : Lines()) {
      bool all = true;
      for (auto part : parts) all = all && line.find(part) != std::string::npos;
      if (all) found.push_back(std::move(line));
    }
    return found;
  }
  bool Contains(std::string_view part) const { return !LinesWith({part}).empty(); }
  std::string Text() const {
    std::string text;
    for (const auto& line : Lines()) text += line;
    return text;
  }

 private:
  std::shared_ptr<CaptureSink> sink_;
  std::shared_ptr<CategoryFilterSubscriber> subscriber_;
  std::shared_ptr<CategoryFilterSubscriber> previous_;
};

}  // namespace ombrix::logging::testing
