#pragma once
// The walk engine behind WalkTree: it visits the tree below a root with an explicit queue (breadth- or
// depth-first, children in name order), filters by type and depth and reads each object's attributes
// and content hash. Its system calls are the platform's (walk_calls.h).
// Every step runs on the blocking pool, one at a time.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ombrix/service/tree/walk.h"

namespace ombrix::service::tree {

class WalkEngine {
 public:
  virtual ~WalkEngine() = default;
  // The root's failure item, or nothing when the walk can go on.
  virtual std::optional<WalkItem> Start() = 0;
  virtual bool done() const = 0;
  virtual bool stopped() const = 0;
  // Visits records until `limit` items are gathered or nothing is left; failures of a directory's
  // listing come before the directory's own item. `client_gone` is asked before each record: once it
  // answers true the rest of the tree is dropped.
  virtual std::vector<WalkItem> Step(std::size_t limit, const std::function<bool()>& client_gone) = 0;
};

std::shared_ptr<WalkEngine> MakeWalkEngine(std::string root, WalkOptions options,
                                           std::shared_ptr<files::TimeLogThrottles> throttles);

// Why the root (links followed) cannot be walked: it does not exist or cannot be read; nothing when it can.
std::optional<files::IoFailure> RootFailure(const std::string& root);

}  // namespace ombrix::service::tree
