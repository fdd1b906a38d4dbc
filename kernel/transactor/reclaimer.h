#pragma once
// Frees what the kernel thread lets go of (the events pushed out of the log, each holding a database
// version) on a thread of its own, in batches, so that the kernel thread does not pay for the release.
// Retire and Flush are called from one thread at a time; Join frees everything still held.

#include "kernel/runtime/dispatcher.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quill::kernel {

template <class T>
class Reclaimer {
 public:
  // Hands a batch over once `batch` values are held.
  Reclaimer(std::string threadName, size_t batch)
      : thread_(runtime::SingleThreadDispatcher::Create(std::move(threadName))), batch_(batch < 1 ? 1 : batch) {}
  ~Reclaimer() { Join(); }
  Reclaimer(const Reclaimer&) = delete;
  Reclaimer& operator=(const Reclaimer&) = delete;

  void Retire(std::vector<T>& values) {
    for (auto& value : values) held_.push_back(std::move(value));
    values.clear();
    if (held_.size() >= batch_) Flush();
  }
  void Flush() {
    if (held_.empty()) return;
    auto batch = std::make_shared<std::vector<T>>(std::move(held_));
    held_.clear();
    std::function<void()> release = [batch] { batch->clear(); };
    // Once joined (shut down), the batch is freed here instead.
    if (!thread_->TryDispatch(release)) batch->clear();
  }
  // Frees what is held and waits until the thread has freed every batch handed to it.
  void Join() {
    Flush();
    thread_->Join();
  }

 private:
  std::shared_ptr<runtime::SingleThreadDispatcher> thread_;
  size_t batch_;
  std::vector<T> held_;
};

}  // namespace quill::kernel
