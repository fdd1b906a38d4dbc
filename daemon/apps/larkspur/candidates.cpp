#include "daemon/apps/larkspur/candidates.h"

#include "applib/logger/logger.h"
#include "daemon/apps/larkspur/build_number.h"
#include "daemon/apps/larkspur/ide_process.h"
#include "daemon/apps/larkspur/larkspur_ide.h"
#include "kernel/base/native_text.h"
#include "kernel/runtime/runtime.h"

#include <algorithm>

namespace app::daemon::applications::larkspur {

namespace rt = quill::runtime;

namespace {

const std::shared_ptr<app::logger::TaggedLogger>& log() {
  static const auto logger = app::logger::taggedLogger("LarkspurApplicationCandidates");
  return logger;
}

}  // namespace

std::string LarkspurApplicationCandidate::Text() const {
  return "LarkspurApplicationCandidate(installPath=" +
         (applicationInfo_.installPath ? applicationInfo_.installPath->string() : std::string("null")) + ")";
}

bool LarkspurApplicationCandidatesFuncs::applicationMatches(const ProductInfo& info, const std::optional<ApplicationSelector>& selector) {
  if (!selector) return true;
  if (selector->productCode && *selector->productCode != info.productCode) return false;
  const BuildNumber build(info.buildNumber);
  if (selector->minVersion) {
    const BuildNumber min(*selector->minVersion);
    if (build.comparePrefix(min.requireComparable("minVersion")) < 0) return false;
  }
  if (selector->maxVersion) {
    const BuildNumber max(*selector->maxVersion);
    return build.comparePrefix(max.requireComparable("maxVersion")) < 0;
  }
  return true;
}

ApplicationInfo LarkspurApplicationCandidatesFuncs::toApplicationInfo(const ProductInfo& info, const LarkspurIde& ide) {
  ApplicationInfo out;
  out.family = "larkspur";
  out.displayName = info.name;
  out.version = info.buildNumber;
  out.productCode = info.productCode;
  if (!info.versionPrefix.empty()) out.displayVersion = info.versionPrefix;
  out.installPath = quill::util::PathOfUtf8(ide.installDirectory());
  out.lastReportedAt = ide.lastReportedAt();
  for (const auto& process : LarkspurIdeProcess::getForIde(ide)) {
    const int64_t pid = process->getPid();
    if (std::find(out.processIds.begin(), out.processIds.end(), pid) == out.processIds.end()) out.processIds.push_back(pid);
  }
  return out;
}

rt::Task<std::vector<LarkspurCandidatePtr>> LarkspurApplicationCandidatesFuncs::getLarkspurApplicationCandidates(
    std::optional<ApplicationSelector> selector) {
  std::vector<LarkspurCandidatePtr> out;
  if (selector && selector->family && *selector->family != "larkspur") co_return out;
  for (const auto& ide : LarkspurIde::all()) {
    std::optional<ProductInfo> info;
    std::exception_ptr failure;
    try {
      info = co_await LarkspurIde::readProductInfo(ide);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      co_await rt::EnsureActive();
      log()->warn("Failed to read product info from '" + ide->installDirectory() + "'", failure);
      continue;
    }
    if (!info || !applicationMatches(*info, selector)) continue;
    out.push_back(std::make_shared<const LarkspurApplicationCandidate>(toApplicationInfo(*info, *ide), ide));
  }
  co_return out;
}

}  // namespace app::daemon::applications::larkspur
