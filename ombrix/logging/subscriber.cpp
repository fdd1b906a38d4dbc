#include "ombrix/logging/subscriber.h"

#include "ombrix/logging/backtrace.h"
#include "ombrix/logging/text_forms.h"

#include <fmt/format.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>
#include <unistd.h>

namespace ombrix::logging {

// Appends the written form of `fields` to `out`, a blank before each but a first one at `start` (log.cpp).
void AppendFieldText(std::string& out, const std::vector<Field>& fields, size_t start);

namespace {

constexpr char kLogUtilTarget[] = "ombrix_util::log_util";

Level Threshold(unsigned level) {
  switch (level) {
    case 0: return Level::Info;
    case 1: return Level::Debug;
    default: return Level::Trace;
  }
}

unsigned LevelOf(uint32_t word, unsigned index) { return (word >> (2 * index)) & 3u; }

void AppendTimestamp(std::string& out) {
  const auto now = std::chrono::system_clock::now();
  const auto since_epoch = now.time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch - seconds).count();
  const std::time_t t = static_cast<std::time_t>(seconds.count());
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &t);
#else
  gmtime_r(&t, &tm);
#endif
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900,
                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

void AppendScope(std::string& out, const Parent& parent) {
  std::shared_ptr<const Span::Data> innermost;
  switch (parent.kind) {
    case Parent::Kind::Contextual: innermost = CurrentSpan(); break;
    case Parent::Kind::Explicit: innermost = parent.span; break;
    case Parent::Kind::Root: break;
  }
  if (!innermost) return;
  std::vector<const Span::Data*> chain;
  for (const Span::Data* at = innermost.get(); at; at = at->parent.get()) chain.push_back(at);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    out += (*it)->name;
    if (!(*it)->field_text.empty()) out.append("{").append((*it)->field_text).append("}");
    out += ':';
  }
  out += ' ';
}

class DescriptorSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit DescriptorSink(int fd) : fd_(fd) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const int error = WriteAll(msg.payload.data(), msg.payload.size());
    if (error != 0) {
      const std::string report = "Failed to write a log line to standard error: " + OsErrorText(error) + "\n";
      WriteAll(report.data(), report.size());
    }
  }
  void flush_() override {}

 private:
  // 0 on success; a closed descriptor counts as success.
  int WriteAll(const char* data, size_t size) {
    while (size > 0) {
      const ssize_t n = ::write(fd_, data, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno == EBADF ? 0 : errno;
      }
      if (n == 0) return EIO;
      data += n;
      size -= static_cast<size_t>(n);
    }
    return 0;
  }

  int fd_;
};

}  // namespace

std::shared_ptr<spdlog::sinks::sink> MakeDescriptorSink(int fd) { return std::make_shared<DescriptorSink>(fd); }

CategoryFilterSubscriber::CategoryFilterSubscriber(std::shared_ptr<spdlog::sinks::sink> sink)
    : sink_(std::move(sink)) {}

bool CategoryFilterSubscriber::IsCallsiteInteresting(std::string_view target) const {
  if (IsOwnTarget(target)) return true;
  const auto& span = CurrentSpan();
  return span && IsOwnTarget(span->name);
}

bool CategoryFilterSubscriber::IsEnabled(Level level, std::string_view target) const {
  const unsigned global = global_level_.load(std::memory_order_relaxed);
  unsigned verbosity;
  if (const auto c = CategoryOfTarget(target)) {
    verbosity = LevelOf(category_levels_.load(std::memory_order_relaxed), *c);
  } else if (IsOwnTarget(target)) {
    verbosity = global;
  } else {
    return level >= Level::Error;
  }
  if (const auto& span = CurrentSpan()) {
    if (const auto c = CategoryOfTarget(span->name)) {
      verbosity = std::max(verbosity, LevelOf(category_levels_.load(std::memory_order_relaxed), *c));
    } else if (IsOwnTarget(span->name)) {
      verbosity = std::max(verbosity, global);
    }
  }
  return level >= Threshold(verbosity);
}

void CategoryFilterSubscriber::AppendLine(std::string& line, Level level, std::string_view target,
                                          std::string_view message, const std::vector<Field>& fields,
                                          const Parent& parent) {
  AppendTimestamp(line);
  line.append(" ").append(LevelName(level)).append(" ").append(target).append(" ");
  AppendScope(line, parent);
  const size_t start = line.size();
  if (!message.empty() || fields.empty()) line += EscapeMessage(message);
  AppendFieldText(line, fields, start);
  line += '\n';
}

std::string CategoryFilterSubscriber::FormatLine(Level level, std::string_view target, std::string_view message,
                                                 const std::vector<Field>& fields, const Parent& parent) {
  std::string line;
  AppendLine(line, level, target, message, fields, parent);
  return line;
}

void CategoryFilterSubscriber::Event(Level level, std::string_view target, std::string_view message,
                                     const std::vector<Field>& fields, const Parent& parent) {
  if (!IsEnabled(level, target)) return;
  // Each thread formats into a buffer of its own that is emptied, not freed, after each line; an
  // event raised on the same thread while it is in use gets a fresh one.
  thread_local std::string buffer;
  thread_local bool in_use = false;
  if (in_use) {
    Write(FormatLine(level, target, message, fields, parent));
    return;
  }
  in_use = true;
  buffer.clear();
  AppendLine(buffer, level, target, message, fields, parent);
  Write(buffer);
  buffer.clear();
  in_use = false;
}

void CategoryFilterSubscriber::Write(const std::string& line) {
  spdlog::details::log_msg msg(spdlog::source_loc{}, "ombrix", spdlog::level::info, line);
  sink_->log(msg);
}

void CategoryFilterSubscriber::SetLogLevels(CategoryLevel global,
                                            const std::vector<std::pair<OmbrixLogCategory, CategoryLevel>>& levels) {
  std::vector<OmbrixLogCategory> remaining(ALL_LOG_CATEGORIES.begin(), ALL_LOG_CATEGORIES.end());
  uint32_t word = 0;
  for (const auto& [category, level] : levels) {
    const auto found = std::find(remaining.begin(), remaining.end(), category);
    if (found == remaining.end()) {
      Event(Level::Error, kLogUtilTarget, "Bug. Log level category is not registered in ALL_LOG_CATEGORIES",
            {Raw("category", DebugForm(category))});
      return;
    }
    remaining.erase(found);
    word |= static_cast<uint32_t>(level) << (2 * category.index);
  }
  if (!remaining.empty()) {
    std::string set = "{";
    for (size_t i = 0; i < remaining.size(); ++i) set += (i ? ", " : "") + DebugForm(remaining[i]);
    Event(Level::Error, kLogUtilTarget, "Log level categories are not specified for all categories",
          {Raw("remaining_categories", set + "}")});
    return;
  }
  global_level_.exchange(static_cast<uint8_t>(global));
  category_levels_.exchange(word);

  unsigned most = global_level_.load();
  const uint32_t stored = category_levels_.load();
  for (unsigned i = 0; i < kCategoryCount; ++i) most = std::max(most, LevelOf(stored, i));
  if (most > 0) {
    const CaptureOutcome outcome = SwitchBacktracesOn();
    if (outcome == CaptureOutcome::Unsupported) {
      Event(Level::Warn, kLogUtilTarget, "Ombrix backtraces are unsupported", {});
    } else if (outcome == CaptureOutcome::Disabled) {
      Event(Level::Error, kLogUtilTarget, "Ombrix backtraces are disabled", {});
    }
  }

  std::string list = "[";
  for (size_t i = 0; i < levels.size(); ++i) {
    list += fmt::format("{}({}, {})", i ? ", " : "", DebugForm(levels[i].first), CategoryLevelName(levels[i].second));
  }
  Event(Level::Info, kLogUtilTarget, "Ombrix log level changed",
        {Raw("global", CategoryLevelName(global)), Raw("categories", list + "]")});
}

void ApplyLogLevelRequest(CategoryFilterSubscriber& subscriber, const LogLevelRequestValues& request) {
  const std::pair<OmbrixLogCategory, int64_t> by_index[] = {
      {category::kEnvVar, request.env_var},
      {category::kExec, request.exec},
      {category::kExtCli, request.ext_cli},
      {category::kFileWatcher, request.file_watcher},
      {category::kFs, request.fs},
      {category::kFsFileContent, request.fs_file_content},
      {category::kGrpc, request.grpc},
      {category::kConnMgr, request.conn_mgr},
      {category::kTunnels, request.tunnels},
  };
  std::vector<std::pair<OmbrixLogCategory, CategoryLevel>> levels;
  levels.reserve(kCategoryCount);
  for (const auto& [category, value] : by_index) levels.emplace_back(category, CategoryLevelFromWire(value));
  subscriber.SetLogLevels(CategoryLevelFromWire(request.global), levels);
}

const std::shared_ptr<CategoryFilterSubscriber>& LOG_SUBSCRIBER() {
  // Leaked on purpose: threads still log while the process exits.
  static auto* subscriber =
      new std::shared_ptr<CategoryFilterSubscriber>(std::make_shared<CategoryFilterSubscriber>(MakeDescriptorSink(2)));
  return *subscriber;
}

}  // namespace ombrix::logging
