// Failures of daemon tasks that nobody awaits, as the root task's handler logs them.

#include "applib/logger/failure_text.h"
#include "applib/logger/logger.h"
#include "daemon/logging/coroutine_exception_handler.h"
#include "kernel/base/errors.h"
#include "kernel/runtime/runtime.h"

#include <gtest/gtest.h>

#include <future>

namespace app::daemon::logging {
namespace {

namespace rt = quill::runtime;

// Keeps the first record and signals it.
class FirstRecord final : public app::logger::Logger {
 public:
  using Logger::log;
  void log(const app::logger::LogMessage& message) override {
    std::call_once(once_, [&] { record_.set_value(message); });
  }
  app::logger::LogMessage await() { return future_.get(); }

 private:
  std::once_flag once_;
  std::promise<app::logger::LogMessage> record_;
  std::future<app::logger::LogMessage> future_ = record_.get_future();
};

TEST(DefaultCoroutineExceptionHandler, LogsTheFailureOfATaskUnderItsNameAsASafeWrapper) {
  struct Case {
    const char* taskName;
    const char* expected;
  };
  for (const Case c : {Case{"worker", "Unhandled exception in coroutine 'worker'"},
                       Case{nullptr, "Unhandled exception in coroutine"}}) {
    auto first = std::make_shared<FirstRecord>();
    auto restore = app::logger::Companion::instance()->setGlobalDelegate(first);
    rt::Context context = rt::Context(rt::dispatchers::Default()) + rt::Context(DefaultCoroutineExceptionHandler::create());
    const rt::Scope scope = rt::MakeScope(context);
    rt::LaunchOptions options;
    if (c.taskName) options = rt::LaunchOptions(rt::Context(std::make_shared<rt::TaskName>(c.taskName)));
    scope.Launch([]() -> rt::Task<void> {
      throw quill::util::IllegalStateException("boom");
      co_return;
    }, options);
    const auto record = first->await();
    EXPECT_EQ(record.level, app::logger::Level::ERROR);
    EXPECT_EQ(record.tags, std::vector<std::string>{"coroutine-exception-handler"});
    EXPECT_FALSE(record.message);
    const auto* wrapper = quill::util::FindCause<app::logger::LoggedError>(record.cause);
    ASSERT_NE(wrapper, nullptr);
    EXPECT_TRUE(wrapper->sanitized());
    EXPECT_EQ(wrapper->message(), std::optional<std::string>(c.expected));
    EXPECT_EQ(app::logger::failureText(wrapper->cause()), "quill::util::IllegalStateException: boom");
  }
}

}  // namespace
}  // namespace app::daemon::logging
