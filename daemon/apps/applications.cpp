#include "daemon/apps/applications.h"

#include "daemon/entities/domain/entity_types.h"
#include "kernel/runtime/task.h"

#include <algorithm>
#include <set>

namespace app::daemon::applications {

namespace rt = quill::runtime;

namespace {

std::string orNull(const std::optional<std::string>& value) { return value ? *value : "null"; }

std::vector<int64_t> sorted(std::vector<int64_t> ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace

bool existsFollowingLinks(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

bool ApplicationInfo::operator==(const ApplicationInfo& other) const {
  return family == other.family && displayName == other.displayName && version == other.version &&
         productCode == other.productCode && displayVersion == other.displayVersion && installPath == other.installPath &&
         sorted(processIds) == sorted(other.processIds) && lastReportedAt == other.lastReportedAt;
}

std::string ApplicationInfo::Text() const {
  std::string ids = "[";
  for (size_t i = 0; i < processIds.size(); ++i) ids += (i ? ", " : "") + std::to_string(processIds[i]);
  ids += "]";
  return "ApplicationInfo(family=" + family + ", displayName=" + displayName + ", version=" + version +
         ", productCode=" + orNull(productCode) + ", displayVersion=" + orNull(displayVersion) +
         ", installPath=" + (installPath ? installPath->string() : "null") + ", processIds=" + ids +
         ", lastReportedAt=" + (lastReportedAt ? lastReportedAt->text() : "null") + ")";
}

std::string ApplicationSelector::Text() const {
  return "ApplicationSelector(family=" + orNull(family) + ", productCode=" + orNull(productCode) +
         ", minVersion=" + orNull(minVersion) + ", maxVersion=" + orNull(maxVersion) + ")";
}

ApplicationEntityType::ApplicationEntityType(std::string ident, std::string module, Reify reify, std::string family,
                                             const std::vector<const tendrildb::Attributes*>& mixins)
    : DurableEntityType(std::move(ident), std::move(module), std::move(reify), mixins), family_(std::move(family)) {}

std::vector<const ApplicationEntityType*> ApplicationEntityType::registeredFamilies() {
  return app::entities::registeredTypesOf<ApplicationEntityType>();
}

const ApplicationEntityType* ApplicationEntityType::forFamily(const std::string& family) {
  for (const auto* type : registeredFamilies()) {
    if (type->family() == family) return type;
  }
  return nullptr;
}

rt::Task<std::vector<ApplicationCandidatePtr>> ApplicationSelectionFuncs::getApplicationCandidates(
    std::optional<ApplicationSelector> selector) {
  std::vector<const ApplicationEntityType*> families;
  if (selector && selector->family) {
    if (const auto* family = ApplicationEntityType::forFamily(*selector->family)) families.push_back(family);
  } else {
    families = ApplicationEntityType::registeredFamilies();
  }
  std::vector<ApplicationCandidatePtr> out;
  for (const auto* family : families) {
    auto found = co_await family->getCandidates(selector);
    out.insert(out.end(), found.begin(), found.end());
  }
  co_return out;
}

rt::Task<std::vector<ApplicationInfo>> ApplicationSelectionFuncs::listApplications(std::optional<ApplicationSelector> selector) {
  const auto candidates = co_await getApplicationCandidates(std::move(selector));
  std::vector<ApplicationInfo> out;
  for (const auto& candidate : candidates) out.push_back(candidate->getApplicationInfo());
  co_return out;
}

ApplicationCandidatePtr ApplicationSelectionFuncs::choose(const std::vector<ApplicationCandidatePtr>& candidates) {
  std::vector<std::pair<ApplicationCandidatePtr, ApplicationInfo>> running, all;
  for (const auto& candidate : candidates) {
    auto info = candidate->getApplicationInfo();
    if (!info.processIds.empty()) running.emplace_back(candidate, info);
    all.emplace_back(candidate, std::move(info));
  }
  const auto& pool = running.empty() ? all : running;
  ApplicationCandidatePtr best;
  std::optional<Instant> bestAt;
  for (const auto& [candidate, info] : pool) {
    // An absent time is the distant past: it never replaces a choice.
    const bool later = !best || (info.lastReportedAt && (!bestAt || *info.lastReportedAt > *bestAt));
    if (later) {
      best = candidate;
      bestAt = info.lastReportedAt;
    }
  }
  return best;
}

rt::Task<ApplicationCandidatePtr> ApplicationSelectionFuncs::selectApplication(std::optional<ApplicationSelector> selector) {
  const auto candidates = co_await getApplicationCandidates(std::move(selector));
  co_return choose(candidates);
}

}  // namespace app::daemon::applications
