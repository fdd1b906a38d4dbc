/*
 * Carries failures from the logging thread to one background coroutine that posts them. append()
 * turns a failure into immutable records and offers them to a conflated channel; the sendErrors()
 * loop takes them out one at a time, rewrites them and submits them. The channel, the job and its
 * completion signal live together in state_, guarded by stateMutex_: start() fills it, stop()
 * empties it, and append() does nothing outside that span. sendErrorsToCorvane() ties this to the
 * configuration, starting the appender before attaching it to the root logger.
 */
#include "daemon/observability/corvane_appender.h"

#include "applib/logger/failure_text.h"
#include "applib/logger/logger.h"
#include "daemon/observability/corvane_log.h"
#include "kernel/base/errors.h"

namespace app::daemon::observability::corvane {

namespace rt = quill::runtime;
using app::daemon::config::ConfigFuncs;
using app::daemon::config::DaemonConfig;
using app::daemon::config::DaemonConfigKey;
using app::logger::Level;

namespace {

// Jobs that outlive the daemon's own work: cancelling the daemon does not end the reporter.
const rt::Scope& processScope() {
  static const rt::Scope scope = rt::MakeScope(rt::Context(rt::dispatchers::Default()));
  return scope;
}

// The match is exact and lower case, so "Sanitized" throws like any unknown word, and a JSON value
// that is not a string already throws in get().
Reporting readReporting(const nlohmann::json& value) {
  const std::string text = value.get<std::string>();
  if (text == "off") return Reporting::OFF;
  if (text == "stacktrace") return Reporting::STACKTRACE;
  if (text == "sanitized") return Reporting::SANITIZED;
  throw quill::util::IllegalArgumentException("Unknown reporting mode '" + text + "'");
}

std::string showReporting(const Reporting& reporting) { return std::string(reportingName(reporting)); }

}  // namespace

// ---- capture ----

bool CorvaneAppenderFuncs::isSanitized(const std::exception_ptr& failure) {
  // An exception_ptr can only be inspected by rethrowing it. The pointer must not be null, which
  // append() ensures for the outermost failure and toExceptionData() for the causes.
  try {
    std::rethrow_exception(failure);
  } catch (const app::logger::LoggedError& logged) {
    return logged.sanitized();
  } catch (...) {
    return false;
  }
}

// Calls itself for the cause before building its own record, so the innermost record exists first
// and each outer one shares ownership of the next.
ExceptionData CorvaneAppenderFuncs::toExceptionData(const std::exception_ptr& failure) {
  std::shared_ptr<const ExceptionData> cause;
  if (const auto next = quill::util::CauseOf(failure)) cause = std::make_shared<const ExceptionData>(toExceptionData(next));
  return ExceptionData(app::logger::failureMessage(failure).value_or(""), isSanitized(failure),
                       app::logger::failureTypeName(failure), {}, std::move(cause));
}

// ---- the appender ----

CorvaneAppender::CorvaneAppender(std::shared_ptr<HttpClientProvider> httpClientProvider, std::string endpoint,
                                 Reporting reporting, ReportSettings settings)
    : Appender("CORVANE"),
      httpClientProvider_(std::move(httpClientProvider)),
      endpoint_(std::move(endpoint)),
      reporting_(reporting),
      settings_(std::move(settings)) {}

// Covers an appender that was never stopped. After an earlier stop() state_ is empty, and there is
// no job left to wait for.
CorvaneAppender::~CorvaneAppender() { stop(); }

void CorvaneAppender::start() {
  ReportChannel channel(rt::kConflated);
  // The completion callback shares ownership of the promise, so it can still be fulfilled after
  // stop() has given up waiting and the appender is gone.
  auto done = std::make_shared<std::promise<void>>();
  State state{channel, nullptr, done->get_future().share()};
  state.job = ReporterFuncs::sendErrors(httpClientProvider_, endpoint_, reporting_, settings_, channel);
  state.job->InvokeOnCompletion([done](std::exception_ptr) { done->set_value(); });
  {
    // state_ is set before the base class starts, so a message that arrives once the appender is
    // running finds the channel.
    std::lock_guard lock(stateMutex_);
    state_ = std::move(state);
  }
  Appender::start();
}

void CorvaneAppender::stop() {
  Appender::stop();
  std::optional<State> state;
  {
    // The state is taken out under the lock but waited for outside it. Otherwise a thread logging
    // an error meanwhile would block in append() for up to kStopWait.
    std::lock_guard lock(stateMutex_);
    state.swap(state_);
  }
  if (!state) return;
  state->channel.Close();
  if (state->finished.wait_for(kStopWait) == std::future_status::ready) return;
  // A report still unanswered: the reporter is cancelled, which aborts a transfer that heeds it, and
  // left to end by itself, so that the daemon's exit is not held. It owns everything it uses (its
  // client, channel and settings), and being cancelled it reports nothing more.
  state->job->Cancel("Error reporting stopped");
}

void CorvaneAppender::append(const app::logger::LogMessage& message) {
  if (message.level != Level::ERROR || !message.cause) return;
  // Only a copy of the channel handle is taken under the lock, so the capture below does not hold
  // up start() or stop().
  std::optional<ReportChannel> channel;
  {
    std::lock_guard lock(stateMutex_);
    if (state_) channel = state_->channel;
  }
  if (!channel) return;
  // Captured here, on the logging thread: the live failure is not kept.
  channel->TrySend(std::make_shared<const ExceptionData>(CorvaneAppenderFuncs::toExceptionData(message.cause)));
}

// ---- the reporter ----

rt::JobPtr ReporterFuncs::sendErrors(std::shared_ptr<HttpClientProvider> httpClientProvider, std::string endpoint,
                                     Reporting reporting, ReportSettings settings, ReportChannel channel) {
  corvaneLog()->info("Reporting errors to '" + endpoint + "'");
  // Everything is captured by value, because the job may run on after the appender that launched
  // it is destroyed.
  auto body = [httpClientProvider, endpoint, reporting, settings = std::move(settings), channel]() -> rt::Task<void> {
    auto client = ClientFuncs::corvaneHttpClient(*httpClientProvider, endpoint);
    // The failure is kept aside so that the client is closed on both paths, then rethrown so that
    // the job still ends with it.
    std::exception_ptr failure;
    try {
      co_await sendErrors(*client, reporting, settings, channel);
    } catch (...) {
      failure = std::current_exception();
    }
    client->close();
    if (failure) std::rethrow_exception(failure);
  };
  rt::JobPtr job =
      processScope().Launch(std::move(body), rt::LaunchOptions(rt::Context(std::make_shared<rt::TaskName>("corvane reporter"))));
  job->InvokeOnCompletion([](std::exception_ptr) { corvaneLog()->debug("Error reporting stopped"); });
  return job;
}

rt::Task<void> ReporterFuncs::sendErrors(HttpClient& client, Reporting reporting, const ReportSettings& settings,
                                         ReportChannel channel) {
  while (true) {
    auto next = co_await channel.ReceiveCatching();
    // Receiving fails once the channel is closed and drained, which is the normal end of the loop.
    if (!next.IsSuccess()) co_return;
    // co_await is not allowed inside a catch handler, so the failure is stored and the
    // cancellation check awaited after it.
    std::exception_ptr failure;
    try {
      const ErrorReport report = ErrorReportFuncs::toErrorReport(*next.Value(), reporting);
      co_await ClientFuncs::submitReport(client, report, settings);
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) continue;
    co_await rt::EnsureActive();  // a cancelled reporter ends here
    // Logged as a warning on purpose: append() takes only ERROR, so a failed report never becomes
    // a report itself and cannot feed the loop.
    corvaneLog()->warn("Failed to submit error report", failure);
  }
}

// ---- the switch ----

const DaemonConfigKey<std::string>& ReportingFuncs::endpointKey() {
  // The key is created on first use and kept for the whole process, so the returned reference
  // stays valid. The other keys work the same way.
  static const auto key = ConfigFuncs::configKey<std::string>("observability.corvane.endpoint",
                                                              "https://corvane.velmora.dev/trackerRpc/orrisa/createScr");
  return *key;
}

const DaemonConfigKey<Reporting>& ReportingFuncs::reportingKey() {
  static const auto key =
      ConfigFuncs::configKey<Reporting>("observability.corvane.reporting", readReporting, Reporting::SANITIZED, showReporting);
  return *key;
}

const DaemonConfigKey<std::string>& ReportingFuncs::loginKey() {
  // Taken from a default ReportSettings, so the value is written down in one place only.
  static const auto key = ConfigFuncs::configKey<std::string>("observability.corvane.login", ReportSettings().login);
  return *key;
}

const DaemonConfigKey<std::string>& ReportingFuncs::passwordKey() {
  static const auto key = ConfigFuncs::configKey<std::string>("observability.corvane.password", ReportSettings().password);
  return *key;
}

bool ReportingFuncs::isExceptionReportingEnabled(const DaemonConfig& config) {
  return config.get(reportingKey()) != Reporting::OFF;
}

void ReportingFuncs::sendErrorsToCorvane(std::shared_ptr<HttpClientProvider> httpClientProvider, const DaemonConfig& config) {
  const Reporting reporting = config.get(reportingKey());
  if (reporting == Reporting::OFF) {
    corvaneLog()->info("Error reporting is off");
    return;
  }
  const auto context = app::daemon::logging::LoggerContext::current();
  // Without an installed logging context there is no root logger to attach to, so nothing is
  // started.
  if (!context) return;
  ReportSettings settings;
  settings.login = config.get(loginKey());
  settings.password = config.get(passwordKey());
  auto appender = std::make_shared<CorvaneAppender>(std::move(httpClientProvider), config.get(endpointKey()), reporting,
                                                    std::move(settings));
  // Started before it is attached: an error logged in between would otherwise meet an appender
  // without a channel and be lost.
  appender->start();
  context->addRootAppender(std::move(appender));
}

}  // namespace app::daemon::observability::corvane
