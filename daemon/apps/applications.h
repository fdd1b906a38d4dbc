#pragma once
// Local applications the daemon can start or hand work to. A family is the entity type whose entities
// are the installations of one kind of application; it offers candidates for a selector. Exactly one
// family exists (the IDE installations, key "larkspur"); the application manager is no family.

#include "daemon/entities/ids/instant.h"
#include "kernel/base/errors.h"
#include "kernel/durable/durable.h"
#include "kernel/runtime/fwd.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace app::daemon::applications {

using app::ids::Instant;

// The failure with which starting an installation reports to its callers.
QUILL_DECLARE_ERROR(ApplicationLaunchException, quill::util::Error);

// True when something exists at the path, symbolic links followed; an unreadable path counts as absent.
bool existsFollowingLinks(const std::filesystem::path& path);

// One installation as the rest of the daemon sees it.
struct ApplicationInfo {
  std::string family;
  std::string displayName;
  std::string version;  // the build number that version bounds are compared with
  std::optional<std::string> productCode;
  std::optional<std::string> displayVersion;
  std::optional<std::filesystem::path> installPath;
  std::vector<int64_t> processIds;  // running processes, in insertion order, without repeats
  std::optional<Instant> lastReportedAt;

  bool operator==(const ApplicationInfo& other) const;
  // "ApplicationInfo(family=.., displayName=.., version=.., productCode=.., displayVersion=..,
  // installPath=.., processIds=[1, 2], lastReportedAt=<ISO-8601>)", absent values as null.
  std::string Text() const;
};

struct ApplicationSelector {
  std::optional<std::string> family;       // absent: every family
  std::optional<std::string> productCode;  // applied by the family
  std::optional<std::string> minVersion;   // included
  std::optional<std::string> maxVersion;   // excluded
  bool operator==(const ApplicationSelector&) const = default;
  // "ApplicationSelector(family=.., productCode=.., minVersion=.., maxVersion=..)", absent as null.
  std::string Text() const;
};

// An installation a family offers for a request.
class ApplicationCandidate {
 public:
  virtual ~ApplicationCandidate() = default;
  virtual ApplicationInfo getApplicationInfo() const = 0;
};
using ApplicationCandidatePtr = std::shared_ptr<const ApplicationCandidate>;

// The base of every family's (durable) entity type.
class ApplicationEntityType : public quill::kernel::DurableEntityType {
 public:
  ApplicationEntityType(std::string ident, std::string module, Reify reify, std::string family,
                        const std::vector<const tendrildb::Attributes*>& mixins = {});
  const std::string& family() const { return family_; }

  // The family's candidates that meet the selector's product code and version bounds.
  virtual quill::runtime::Task<std::vector<ApplicationCandidatePtr>> getCandidates(
      std::optional<ApplicationSelector> selector) const = 0;

  // The registered families of the thread's database, in the database's order.
  static std::vector<const ApplicationEntityType*> registeredFamilies();
  // The first registered family whose key equals `family` exactly.
  static const ApplicationEntityType* forFamily(const std::string& family);

 private:
  std::string family_;
};

struct ApplicationSelectionFuncs {
  // The candidates of the selector's family (none when no family has that key), or of every family,
  // family after family, each family's in its own order.
  static quill::runtime::Task<std::vector<ApplicationCandidatePtr>> getApplicationCandidates(
      std::optional<ApplicationSelector> selector);
  static quill::runtime::Task<std::vector<ApplicationInfo>> listApplications(std::optional<ApplicationSelector> selector);
  // Among the running candidates when any runs, else among all: the latest lastReportedAt (absent is
  // the distant past); on equal times the first in order.
  static quill::runtime::Task<ApplicationCandidatePtr> selectApplication(std::optional<ApplicationSelector> selector);
  // The choice of selectApplication over given candidates.
  static ApplicationCandidatePtr choose(const std::vector<ApplicationCandidatePtr>& candidates);
};

}  // namespace app::daemon::applications
