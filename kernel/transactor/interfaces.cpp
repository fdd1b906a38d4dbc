/*
 * Gives change requests and kernel events their identity and their text form. Requests are
 * compared and hashed by the objects they point to, not by content. The text functions try the
 * alternatives of an event in turn and leave the last one to std::get, which throws if a new
 * alternative is added without a branch here.
 */
#include "kernel/transactor/interfaces.h"

#include <fmt/format.h>

namespace quill::kernel {

namespace {

std::string FailureText(const std::exception_ptr& failure) {
  if (!failure) return "null";
  return tracing::ErrorText(failure);
}


}  // namespace

bool ChangeTask::operator==(const ChangeTask& other) const {
  return f == other.f && rendezvous.job() == other.rendezvous.job() && resultDeferred.job() == other.resultDeferred.job() &&
         causeSpan == other.causeSpan;
}

// Hashes the same four pointers that operator== compares, so equal tasks get equal hashes; a field
// added to one must be added to the other.
int32_t ChangeTask::hashCode() const {
  auto h = [](const void* p) { return static_cast<int32_t>(std::hash<const void*>{}(p)); };
  int32_t result = h(f.get());
  result = 31 * result + h(rendezvous.job().get());
  result = 31 * result + h(resultDeferred.job().get());
  result = 31 * result + h(causeSpan.get());
  return result;
}

std::string DeferredText(const runtime::JobPtr& job) {
  if (!job) return "null";
  // Completion is tested first, so a job that is cancelled but has not finished yet still reads as
  // Active.
  const char* state = !job->IsCompleted() ? "Active" : job->IsCancelled() ? "Cancelled" : "Completed";
  return fmt::format("CompletableDeferred@{}{{{}}}", static_cast<const void*>(job.get()), state);
}

std::string ChangeTask::Text() const {
  const std::string fText = f ? fmt::format("Function@{}", static_cast<const void*>(f.get())) : "null";
  return "ChangeTask(f=" + fText + ", rendezvous=" + DeferredText(rendezvous.job()) +
         ", resultDeferred=" + DeferredText(resultDeferred.job()) +
         ", causeSpan=" + (causeSpan ? causeSpan->Text() : std::string("null")) + ")";
}

std::string Text(const TransactorEvent& event) {
  if (const auto* init = std::get_if<Init>(&event)) {
    return "Init(timestamp=" + std::to_string(init->timestamp) + ", db=" + init->db->toString() + ")";
  }
  if (const auto* change = std::get_if<SequentialChange>(&event)) {
    return "SequentialChange(timestamp=" + std::to_string(change->timestamp) + ", change=" + change->change.toString() + ")";
  }
  return "TheEnd(reason=" + FailureText(std::get<TheEnd>(event).reason) + ")";
}

// A Next event yields the database after its change, so a consumer that applies events in order
// ends up at this database each time.
DbPtr DbOf(const SubscriptionEvent& event) {
  if (const auto* first = std::get_if<First>(&event)) return first->db;
  if (const auto* next = std::get_if<Next>(&event)) return next->change.dbAfter;
  return std::get<Reset>(event).db;
}

std::string Text(const SubscriptionEvent& event) {
  if (const auto* first = std::get_if<First>(&event)) return "First(db=" + first->db->toString() + ")";
  if (const auto* next = std::get_if<Next>(&event)) return "Next(change=" + next->change.toString() + ")";
  return "Reset(db=" + std::get<Reset>(event).db->toString() + ")";
}

}  // namespace quill::kernel
