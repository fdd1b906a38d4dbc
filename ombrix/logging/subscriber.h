#pragma once
// The process's one log subscriber: decides per event from the category levels and writes admitted
// events as lines through an spdlog sink (standard error in the agent).
//
// Line format: "2024-01-02T03:04:05.123456Z INFO target span{fields}:span: message key=value\n".
//
// Level decision: an event's level L comes from its target (its category's level, or the global level
// for the agent's other targets) and is raised to the more verbose of that and the level of the current
// span's name. Info admits INFO..ERROR, Debug adds DEBUG, Trace everything. Foreign (library) targets
// are written at ERROR only.

#include "ombrix/logging/categories.h"
#include "ombrix/logging/log.h"

#include <spdlog/sinks/sink.h>

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ombrix::logging {

class CategoryFilterSubscriber {
 public:
  explicit CategoryFilterSubscriber(std::shared_ptr<spdlog::sinks::sink> sink);

  // Registration of a callsite: true for the agent's own targets, or inside one of its spans.
  bool IsCallsiteInteresting(std::string_view target) const;
  // The per-event decision.
  bool IsEnabled(Level level, std::string_view target) const;
  // Writes the event when admitted.
  void Event(Level level, std::string_view target, std::string_view message, const std::vector<Field>& fields,
             const Parent& parent = {});

  // The level change of the LogLevel method: nine (category, level) pairs, each category once.
  // A refused change is logged and leaves the levels unchanged.
  void SetLogLevels(CategoryLevel global, const std::vector<std::pair<OmbrixLogCategory, CategoryLevel>>& levels);

  uint32_t category_levels() const { return category_levels_.load(); }
  uint8_t global_level() const { return global_level_.load(); }

  // The line for an event, without writing it (the formatter, for tests and the sink).
  static void AppendLine(std::string& line, Level level, std::string_view target, std::string_view message,
                         const std::vector<Field>& fields, const Parent& parent);
  static std::string FormatLine(Level level, std::string_view target, std::string_view message,
                                const std::vector<Field>& fields, const Parent& parent);

 private:
  void Write(const std::string& line);

  std::shared_ptr<spdlog::sinks::sink> sink_;
  std::atomic<uint32_t> category_levels_{0};
  std::atomic<uint8_t> global_level_{0};
};

// The values of a LogLevel request, as the wire carries them (0 Info, 1 Debug, 2 Trace).
struct LogLevelRequestValues {
  int64_t global = 0;
  int64_t env_var = 0;
  int64_t exec = 0;
  int64_t ext_cli = 0;
  int64_t file_watcher = 0;
  int64_t fs = 0;
  int64_t fs_file_content = 0;
  int64_t grpc = 0;
  int64_t conn_mgr = 0;
  int64_t tunnels = 0;
};

// The LogLevel method's level change: any value outside 0 to 2 counts as Info; the nine categories go
// to SetLogLevels in the order of their indices.
void ApplyLogLevelRequest(CategoryFilterSubscriber& subscriber, const LogLevelRequestValues& request);

// The process-wide subscriber, built on first access with a sink on standard error; never destroyed.
const std::shared_ptr<CategoryFilterSubscriber>& LOG_SUBSCRIBER();

// Makes LOG_SUBSCRIBER the default that Emit and Enabled use. Throws quill::util::IllegalStateException
// "Failed to set up logging: ..." when a default is installed already.
void InstallDefaultSubscriber();
// Makes `subscriber` the default (tests); returns the previous one.
std::shared_ptr<CategoryFilterSubscriber> ReplaceDefaultSubscriberForTesting(
    std::shared_ptr<CategoryFilterSubscriber> subscriber);

// A sink writing each line with one write(2) to a descriptor: interrupted writes are repeated, short
// ones continued, a closed descriptor (EBADF) swallows the line, and another failure loses the line and
// tries one diagnostic line instead.
std::shared_ptr<spdlog::sinks::sink> MakeDescriptorSink(int fd);

}  // namespace ombrix::logging
