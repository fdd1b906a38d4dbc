#include "ombrix/windows/directory_replacement.h"

namespace ombrix::windows {

using Step = DirectoryReplacementFailure::Step;

std::optional<DirectoryReplacementFailure> ReplaceEmptyDirectory(DirectoryReplacementCalls& calls,
                                                                 const std::u16string& source,
                                                                 const std::u16string& target,
                                                                 const std::u16string& aside) {
  if (auto failure = calls.Move(target, aside, false)) return DirectoryReplacementFailure{Step::kStepAside, *failure, target};
  if (auto failure = calls.Move(source, target, true)) {
    if (!calls.Move(aside, target, false)) return DirectoryReplacementFailure{Step::kMove, *failure, target};
    // The directory cannot go back: removed, it is as gone as the removal before a rename leaves it.
    if (!calls.RemoveEmptyDirectory(aside)) return DirectoryReplacementFailure{Step::kMove, *failure, u""};
    return DirectoryReplacementFailure{Step::kPutBack, *failure, aside};
  }
  auto removal = calls.RemoveEmptyDirectory(aside);
  if (!removal) return std::nullopt;
  // Undone, the failed removal leaves what a removal before the rename would have: nothing moved.
  if (calls.Move(target, source, false)) return DirectoryReplacementFailure{Step::kRemoval, *removal, aside};
  if (calls.Move(aside, target, false)) return DirectoryReplacementFailure{Step::kRemoval, *removal, aside};
  return DirectoryReplacementFailure{Step::kRemoval, *removal, target};
}

}  // namespace ombrix::windows
