#include "daemon/logging/log_housekeeper.h"

#include "applib/logger/logger.h"
#include "applib/worker/worker.h"
#include "daemon/core/runtime/process_handle.h"
#include "daemon/core/shared/paths.h"
#include "daemon/logging/log_setup.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>

namespace app::daemon::logging {

namespace fs = std::filesystem;
namespace rt = quill::runtime;

namespace {

constexpr size_t kKeptSatellites = 10;
constexpr std::array<std::string_view, 5> kNeverSatellites = {"stderr.log", "stdout.log", "velmorad-helper.log",
                                                              "satellite.log", "daemon.log"};

const std::shared_ptr<app::logger::TaggedLogger>& log() {
  static const auto logger = app::logger::taggedLogger("log-housekeeper");
  return logger;
}

std::string currentDaemonPrefix() { return LoggerSetupFuncs::logFileShortName("daemon", ::getpid()) + "."; }

bool isSatellite(const std::string& name) {
  return !name.starts_with("daemon-") &&
         std::find(kNeverSatellites.begin(), kNeverSatellites.end(), name) == kNeverSatellites.end();
}

std::vector<fs::path> oldestFirst(std::vector<fs::path> files) {
  std::vector<std::pair<fs::file_time_type, fs::path>> dated;
  for (auto& file : files) dated.emplace_back(fs::last_write_time(file), std::move(file));
  std::stable_sort(dated.begin(), dated.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<fs::path> sorted;
  for (auto& entry : dated) sorted.push_back(std::move(entry.second));
  return sorted;
}

// The consolidation file: rolled like the daemon's log, every piece written as it is.
spdlog::sink_ptr consolidationSink(const fs::path& target) {
  auto sink = app::logger::rollingFileSink(target, kRollBytes, kRolledFiles);
  sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::utc, ""));
  return sink;
}

void write(spdlog::sinks::sink& sink, std::string_view bytes) {
  sink.log(spdlog::details::log_msg(spdlog::string_view_t(), spdlog::level::info,
                                    spdlog::string_view_t(bytes.data(), bytes.size())));
  sink.flush();
}

}  // namespace

std::optional<int64_t> LogHousekeeper::daemonLogPid(const std::string& fileName) {
  constexpr std::string_view kPrefix = "daemon-";
  if (!fileName.starts_with(kPrefix)) return std::nullopt;
  const char* begin = fileName.data() + kPrefix.size();
  const char* end = fileName.data() + fileName.size();
  int64_t pid = 0;
  const auto [next, error] = std::from_chars(begin, end, pid);
  if (error != std::errc() || next == begin || *next != '.') return std::nullopt;
  return pid;
}

bool LogHousekeeper::liveProcess(int64_t pid) { return app::daemon::runtime::ProcessHandle::of(pid).has_value(); }

rt::JobPtr LogHousekeeper::launch(const rt::Scope& scope) {
  auto run = [](rt::Scope) -> rt::Task<void> {
    auto body = []() -> rt::Task<void> {
      consolidateLogs(app::daemon::shared::DaemonPaths::logDirectory());
      co_return;
    };
    co_await rt::WithContext(rt::Context(rt::dispatchers::Blocking()), body);
  };
  return app::worker::periodicWorker(scope, "log-housekeeper", std::chrono::minutes(10), std::chrono::hours(24), run,
                                     log());
}

void LogHousekeeper::consolidateLogs(const fs::path& logDirectory, const IsAlive& isAlive) {
  if (!fs::is_directory(logDirectory)) return;
  std::vector<fs::path> listed;
  for (const auto& entry : fs::directory_iterator(logDirectory)) {
    if (entry.path().extension() == ".log") listed.push_back(entry.path());
  }
  consolidatePreviousDaemonLogs(logDirectory, listed, isAlive);
  consolidateSatelliteLogs(logDirectory, listed);
}

void LogHousekeeper::consolidatePreviousDaemonLogs(const fs::path& logDirectory, const std::vector<fs::path>& listed,
                                                   const IsAlive& isAlive) {
  const std::string ownPrefix = currentDaemonPrefix();
  std::vector<fs::path> previous;
  for (const auto& file : listed) {
    const std::string name = file.filename().string();
    if (!name.starts_with("daemon-") || name.starts_with(ownPrefix)) continue;
    // Another daemon sharing the directory still writes (and rolls) these.
    if (const auto pid = daemonLogPid(name); pid && isAlive(*pid)) continue;
    previous.push_back(file);
  }
  if (previous.empty()) {
    log()->debug("Found 0 previous daemon log files, no cleanup needed");
    return;
  }
  const std::string count = std::to_string(previous.size());
  log()->debug("Found " + count + " previous daemon log files, consolidating...");
  consolidate(oldestFirst(std::move(previous)), logDirectory / "daemon.log");
  log()->info("Consolidated " + count + " previous daemon logs into daemon.log");
}

void LogHousekeeper::consolidateSatelliteLogs(const fs::path& logDirectory, const std::vector<fs::path>& listed) {
  std::vector<fs::path> satellites;
  for (const auto& file : listed) {
    if (isSatellite(file.filename().string())) satellites.push_back(file);
  }
  const size_t count = satellites.size();
  if (count <= kKeptSatellites) {
    log()->debug("Found " + std::to_string(count) + " satellite log files, no cleanup needed");
    return;
  }
  log()->debug("Found " + std::to_string(count) + " satellite log files, consolidating...");
  auto oldest = oldestFirst(std::move(satellites));
  oldest.resize(count - kKeptSatellites);
  consolidate(oldest, logDirectory / "satellite.log");
  log()->info("Consolidated " + std::to_string(oldest.size()) + " satellite files into satellite.log");
}

void LogHousekeeper::consolidate(const std::vector<fs::path>& files, const fs::path& target) {
  const auto sink = consolidationSink(target);  // closed when it goes, also on a failure
  std::array<char, 4096> buffer;
  for (const auto& file : files) {
    write(*sink, "----- " + file.filename().string() + " -----\n");
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::system_error(errno, std::generic_category(), "Cannot read " + file.string());
    while (in) {
      in.read(buffer.data(), buffer.size());
      if (in.gcount() > 0) write(*sink, std::string_view(buffer.data(), static_cast<size_t>(in.gcount())));
    }
    if (in.bad()) throw std::system_error(errno, std::generic_category(), "Cannot read " + file.string());
    in.close();
    fs::remove(file);
  }
}

}  // namespace app::daemon::logging
