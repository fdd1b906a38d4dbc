#pragma once
// The candidates of the IDE family: every registered installation whose product information can be
// read and meets the selector.

#include "daemon/apps/applications.h"
#include "daemon/apps/larkspur/product_info.h"

#include <memory>
#include <optional>
#include <vector>

namespace app::daemon::applications::larkspur {

class LarkspurIde;

class LarkspurApplicationCandidate final : public ApplicationCandidate {
 public:
  LarkspurApplicationCandidate(ApplicationInfo info, std::shared_ptr<const LarkspurIde> ide)
      : applicationInfo_(std::move(info)), ide_(std::move(ide)) {}
  ApplicationInfo getApplicationInfo() const override { return applicationInfo_; }
  const std::shared_ptr<const LarkspurIde>& ide() const { return ide_; }
  // "LarkspurApplicationCandidate(installPath=<path>)"
  std::string Text() const;

 private:
  ApplicationInfo applicationInfo_;
  std::shared_ptr<const LarkspurIde> ide_;
};
using LarkspurCandidatePtr = std::shared_ptr<const LarkspurApplicationCandidate>;

struct LarkspurApplicationCandidatesFuncs {
  // Empty for a selector of another family. An installation whose file cannot be read is left out with a
  // warning (a cancellation still ends the call); one whose directory has gone is left out silently.
  static quill::runtime::Task<std::vector<LarkspurCandidatePtr>> getLarkspurApplicationCandidates(
      std::optional<ApplicationSelector> selector);
  // Product code exactly; minVersion included and maxVersion excluded, both by prefix comparison.
  // Bounds that are not build numbers fail with IllegalArgumentException.
  static bool applicationMatches(const ProductInfo& info, const std::optional<ApplicationSelector>& selector);
  static ApplicationInfo toApplicationInfo(const ProductInfo& info, const LarkspurIde& ide);
};

}  // namespace app::daemon::applications::larkspur
