#pragma once
// The failures a failure suppressed: those that came after it (a fallback's, a clean-up's) and never
// replace it. A failure class takes this beside its quill::util::Error base.

#include <exception>
#include <utility>
#include <vector>

namespace quill::util {

class SuppressedFailures {
 public:
  const std::vector<std::exception_ptr>& suppressed() const noexcept { return suppressed_; }
  void addSuppressed(std::exception_ptr failure) { suppressed_.push_back(std::move(failure)); }

 private:
  std::vector<std::exception_ptr> suppressed_;
};

}  // namespace quill::util
