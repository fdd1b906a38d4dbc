#pragma once
// The environment block of a Windows process start: "name=value" strings, each ended by a NUL, one
// more NUL after the last; sorted by the names' full Unicode lower-casing. Names of the merged
// environment are one name when they are equal after ASCII lower-casing.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ombrix/service/spawning/command.h"

namespace ombrix::windows {

// Names compared after ASCII lower-casing; a name inserted again replaces the value and keeps the
// stored spelling.
class MergedEnvironment {
 public:
  void Insert(std::string name, std::string value);
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// "name=value" entries of the agent's own block (the separator is the first "=" after the first
// character; entries without one are skipped) merged into `merged`.
void MergeBlockEntries(MergedEnvironment& merged, const std::vector<std::string>& block_entries);

// The block for `policy`; none for inherit. `own_entries` is the agent's environment, read only for
// a merge.
std::optional<std::u16string> BuildEnvironmentBlock(const service::spawning::EnvPolicy& policy,
                                                    const std::vector<std::string>& own_entries);

}  // namespace ombrix::windows
