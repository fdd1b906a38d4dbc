#pragma once
// A sink that keeps every record it is given, for the tests of components that log.

#include <mutex>
#include <string>
#include <vector>

#include "applib/logger/logger.h"

namespace app::logger {

class RecordingLogger : public Logger {
 public:
  using Logger::log;
  void log(const LogMessage& message) override {
    std::lock_guard lock(mutex);
    records.push_back(message);
  }
  std::string text() const override { return "Recording"; }

  // The messages of the records at `level`, in order; an absent message reads as the empty text.
  std::vector<std::string> messages(Level level) {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& record : records) {
      if (record.level == level) out.push_back(record.message.value_or(""));
    }
    return out;
  }

  std::mutex mutex;
  std::vector<LogMessage> records;
};

}  // namespace app::logger
