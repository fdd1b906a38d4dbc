#include "kernel/runtime/scope.h"

namespace quill::runtime {

Scope MakeScope(Context context, JobKind kind, std::string name) {
  Job::Options options;
  options.kind = kind;
  options.name = std::move(name);
  return Scope(context.With(Job::Create(context.job_ptr(), std::move(options))));
}

namespace detail {

std::string NameOf(const Context& context) {
  const auto* name = static_cast<const TaskName*>(context.Find(&TaskName::kKey));
  return name ? name->name() : std::string();
}

std::shared_ptr<const ExceptionHandler> HandlerOf(const Context& context) { return context.Get<ExceptionHandler>(); }

void WaitForCompletion(const JobPtr& job, const Context& context, const std::shared_ptr<BlockingEventLoop>& loop) {
  if (loop) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    job->InvokeOnCompletion([done, loop](std::exception_ptr) {
      done->store(true);
      loop->Wake();
    });
    loop->RunUntil([&] { return done->load(); });
    return;
  }
  if (auto* test = dynamic_cast<TestDispatcher*>(context.dispatcher())) {
    job->Start();
    test->RunUntilIdle();
    if (!job->IsCompleted()) {
      const std::string text = job->Text();
      job->Cancel("The test dispatcher went idle");  // unwinds the stuck task so nothing is left behind
      test->RunUntilIdle();
      throw quill::util::IllegalStateException("The test dispatcher is idle but the task has not completed: " +
                                               text);
    }
    return;
  }
  struct Signal {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  auto signal = std::make_shared<Signal>();
  job->InvokeOnCompletion([signal](std::exception_ptr) {
    std::lock_guard lock(signal->mutex);
    signal->done = true;
    signal->cv.notify_all();
  });
  std::unique_lock lock(signal->mutex);
  signal->cv.wait(lock, [&] { return signal->done; });
}

}  // namespace detail
}  // namespace quill::runtime
