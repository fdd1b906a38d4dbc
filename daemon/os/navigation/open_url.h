#pragma once
// Opening a local file or directory, given as a file: URL, in the local application a selector
// chooses. Each application family contributes the way it opens paths as a path-opening entity type
// (a registered type that holds no entities).

#include "applib/os/os.h"
#include "daemon/apps/applications.h"
#include "kernel/tendrildb/attributes.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace app::daemon::navigation {

using app::daemon::applications::ApplicationCandidatePtr;
using app::daemon::applications::ApplicationSelector;

class PathOpener {
 public:
  virtual ~PathOpener() = default;
  virtual quill::runtime::Task<void> openPath(std::filesystem::path path) const = 0;
};
using PathOpenerPtr = std::shared_ptr<const PathOpener>;

class PathOpeningEntityType : public tendrildb::EntityType {
 public:
  // `ident`: the qualified name of the concrete type.
  explicit PathOpeningEntityType(std::string ident);
  virtual PathOpenerPtr pathOpener(const ApplicationCandidatePtr& candidate) const = 0;

  // The first registered path-opening type's opener for the candidate, or none without any type.
  static PathOpenerPtr pathOpenerFor(const ApplicationCandidatePtr& candidate);
};

struct OpenUrlFuncs {
  // Invalid-argument failures for the URL (checked before any application is looked at), then the
  // endpoint runtime's NotFoundException when no application or no opener fits. No selector: any
  // application of any family.
  static quill::runtime::Task<void> openUrl(std::string url, std::optional<ApplicationSelector> selector);
  // The real path of the existing file a file: URL names, on the pool for blocking work.
  static quill::runtime::Task<std::filesystem::path> canonicalizeLocalPath(std::string url);
  // The local path a parsed file: URL names under the rules of `os`: absolute, hierarchical, a path and
  // nothing else, percent-escapes decoded. On Windows a host names a UNC share ("//host/share/x" in
  // forward slashes) and "/C:/x" is the drive path "C:/x"; elsewhere a host is refused.
  // IllegalArgumentException for what names no local path.
  static std::string localPathText(const std::string& url, app::os::Os os = app::os::currentOs());
};

}  // namespace app::daemon::navigation
