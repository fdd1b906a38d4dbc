#include "daemon/apps/larkspur/ide_process.h"

#include "applib/logger/logger.h"
#include "kernel/tendrildb/change.h"
#include "kernel/tendrildb/entity_access.h"

namespace app::daemon::applications::larkspur {

namespace {

constexpr std::array<std::string_view, 4> kModeNames = {"Monolith", "Headless", "RemoteDevBackend", "Frontend"};

}  // namespace

std::string_view name(LarkspurAppMode mode) { return kModeNames.at(static_cast<size_t>(mode)); }

LarkspurIdeProcess::Type::Type()
    : ApplicationProcessEntity::Type("app.daemon.applications.larkspur.LarkspurIdeProcess", "app.daemon.applications.larkspur",
                                     tendrildb::ReifyAs<LarkspurIdeProcess>()),
      mode(requiredTransient<int64_t>("mode")),
      ide(requiredRef<LarkspurIde>("ide")),
      joinLink(optionalTransient<std::string>("joinLink")) {}

const LarkspurIdeProcess::Type& LarkspurIdeProcess::type() {
  static const auto* t = new Type();
  return *t;
}

LarkspurIdePtr LarkspurIdeProcess::getIde() const { return type().ide.getValue(*this); }
LarkspurAppMode LarkspurIdeProcess::getMode() const { return static_cast<LarkspurAppMode>(type().mode.getValue(*this)); }
std::optional<std::string> LarkspurIdeProcess::getJoinLink() const { return type().joinLink.getValue(*this); }

LarkspurIdeProcessPtr LarkspurIdeProcess::getOrNull(int64_t pid) {
  return std::static_pointer_cast<const LarkspurIdeProcess>(tendrildb::EntityAttributeFuncs::entity(type().pid, tendrildb::Value(pid)));
}

LarkspurIdeProcessPtr LarkspurIdeProcess::createOrUpdate(const tendrildb::ChangeScope& scope, int64_t pid, const LarkspurIdePtr& ide,
                                                         LarkspurAppMode mode) {
  const auto& t = type();
  const auto modeIndex = static_cast<int64_t>(mode);
  if (auto existing = getOrNull(pid)) {
    tendrildb::ChangeScopeFuncs::set(scope, *existing, t.mode, modeIndex);
    return existing;
  }
  return std::static_pointer_cast<const LarkspurIdeProcess>(t.new_(scope, [&](tendrildb::EntityBuilder::Target& b) {
    b.set(t.pid, pid);
    b.set(t.mode, modeIndex);
    b.set(t.ide, ide);
  }));
}

std::vector<LarkspurIdeProcessPtr> LarkspurIdeProcess::getForIde(const LarkspurIde& ide) {
  std::vector<LarkspurIdeProcessPtr> out;
  for (const auto& entity : type().all()) {
    auto process = std::static_pointer_cast<const LarkspurIdeProcess>(entity);
    if (process->getIde()->eid() == ide.eid()) out.push_back(std::move(process));
  }
  return out;
}

bool LarkspurIdeProcess::updateJoinLink(const tendrildb::ChangeScope& scope, int64_t pid, const std::string& link) {
  const auto existing = getOrNull(pid);
  if (!existing) return false;
  tendrildb::ChangeScopeFuncs::set(scope, *existing, type().joinLink, std::optional<std::string>(link));
  return true;
}

quill::runtime::JobPtr LarkspurIdeProcessFuncs::larkspurProcessWatcherWorker(const quill::runtime::Scope& scope, GoneCallback gone) {
  static const auto logger = app::logger::taggedLogger("LarkspurIdeProcess");
  auto firstLine = [](const ApplicationProcessEntity& entity) {
    const auto& process = static_cast<const LarkspurIdeProcess&>(entity);
    logger->info("Watching process " + std::to_string(process.getPid()) + " (mode " + std::string(name(process.getMode())) +
                 ", at '" + process.getIde()->installDirectory() + "')");
  };
  return ProcessWatcherUtilFuncs::launchProcessWatcher(scope, "LarkspurIdeProcess watcher", LarkspurIdeProcess::type(), firstLine,
                                                       std::move(gone));
}

}  // namespace app::daemon::applications::larkspur
