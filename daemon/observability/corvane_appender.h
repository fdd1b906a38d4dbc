#pragma once
// Error reporting: the appender "CORVANE" on the root logger captures every failure logged at ERROR as
// plain data and hands it, through a queue that keeps only the newest waiting record, to the task
// "corvane reporter", which rewrites it for the reporting mode and posts it.

#include "applib/http/http_client.h"
#include "daemon/core/config/config.h"
#include "daemon/logging/appender.h"
#include "daemon/observability/error_report.h"
#include "daemon/observability/report_client.h"
#include "kernel/runtime/runtime.h"

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace app::daemon::observability::corvane {

using ReportChannel = quill::runtime::Channel<std::shared_ptr<const ExceptionData>>;

struct CorvaneAppenderFuncs {
  // The failure and its causes as plain records. Failures of this runtime carry no frames.
  static ExceptionData toExceptionData(const std::exception_ptr& failure);
  // A LoggedError whose sanitized flag is set.
  static bool isSanitized(const std::exception_ptr& failure);
};

class CorvaneAppender final : public app::daemon::logging::Appender {
 public:
  static constexpr std::chrono::seconds kStopWait{5};

  CorvaneAppender(std::shared_ptr<HttpClientProvider> httpClientProvider, std::string endpoint, Reporting reporting,
                  ReportSettings settings = {});
  ~CorvaneAppender() override;

  void start() override;
  // Closes the queue (a waiting record is still sent) and waits for the reporter, at most kStopWait;
  // a reporter still busy then is cancelled and left to end by itself, owning all it touches.
  void stop() override;

 protected:
  void append(const app::logger::LogMessage& message) override;

 private:
  struct State {
    ReportChannel channel;
    quill::runtime::JobPtr job;
    std::shared_future<void> finished;
  };
  std::shared_ptr<HttpClientProvider> httpClientProvider_;
  std::string endpoint_;
  Reporting reporting_;
  ReportSettings settings_;
  std::mutex stateMutex_;
  std::optional<State> state_;
};

struct ReporterFuncs {
  // Starts "corvane reporter" in the process-wide scope: a client for `endpoint`, the loop, the client
  // closed after it.
  static quill::runtime::JobPtr sendErrors(std::shared_ptr<HttpClientProvider> httpClientProvider, std::string endpoint,
                                           Reporting reporting, ReportSettings settings, ReportChannel channel);
  // Reports each record in turn until the queue is closed and empty; a failed report is logged and
  // the next one taken.
  static quill::runtime::Task<void> sendErrors(HttpClient& client, Reporting reporting, const ReportSettings& settings,
                                               ReportChannel channel);
};

// The configuration switch.
struct ReportingFuncs {
  static const app::daemon::config::DaemonConfigKey<std::string>& endpointKey();
  static const app::daemon::config::DaemonConfigKey<Reporting>& reportingKey();
  static const app::daemon::config::DaemonConfigKey<std::string>& loginKey();
  static const app::daemon::config::DaemonConfigKey<std::string>& passwordKey();

  // With reporting on, attaches a started CorvaneAppender to the root logger of the installed logging.
  static void sendErrorsToCorvane(std::shared_ptr<HttpClientProvider> httpClientProvider,
                                  const app::daemon::config::DaemonConfig& config);
  static bool isExceptionReportingEnabled(const app::daemon::config::DaemonConfig& config);
};

}  // namespace app::daemon::observability::corvane
