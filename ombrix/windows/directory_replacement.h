#pragma once
// A move onto an empty directory. The system's rename never replaces a directory, so the directory
// steps aside under a free name, the entry takes its path, and the directory is removed last. Every
// step's outcome counts: a move that fails at any step leaves the directory at its path where it can
// be put back, and a directory that cannot go back or be removed is named in the failure.

#include <optional>
#include <string>

#include "ombrix/windows/windows_error.h"

namespace ombrix::windows {

// The three calls of the move (win32: MoveFileExW without copying, RemoveDirectoryW).
class DirectoryReplacementCalls {
 public:
  virtual ~DirectoryReplacementCalls() = default;
  virtual std::optional<WindowsFailure> Move(const std::u16string& source, const std::u16string& target, bool replace) = 0;
  virtual std::optional<WindowsFailure> RemoveEmptyDirectory(const std::u16string& path) = 0;
};

struct DirectoryReplacementFailure {
  enum class Step {
    kStepAside,  // the directory could not leave its path: nothing changed
    kMove,       // the entry could not take the path: the directory is back, or removed when it could not go back
    kPutBack,    // the entry could not take the path, and the directory could neither go back nor be removed
    kRemoval,    // the directory could not be removed: the entry went back where it was, and the directory to its
                 // path, as far as they could
  };
  Step step;
  WindowsFailure failure;  // of the entry's move for kMove and kPutBack, else of the step
  // Where the directory is when the failure is answered; empty when it is gone.
  std::u16string directory;
};

// Moves `source` onto the empty directory `target`, which steps aside as `aside` (a free name beside it).
std::optional<DirectoryReplacementFailure> ReplaceEmptyDirectory(DirectoryReplacementCalls& calls,
                                                                 const std::u16string& source,
                                                                 const std::u16string& target,
                                                                 const std::u16string& aside);

}  // namespace ombrix::windows
