#pragma once
// Running IDE processes as in-memory entities keyed by process id, never saved; retracting the
// installation retracts its processes.

#include "daemon/apps/larkspur/larkspur_ide.h"
#include "daemon/apps/process/process_entities.h"
#include "daemon/apps/process/process_watch.h"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app::daemon::applications::larkspur {

enum class LarkspurAppMode { Monolith, Headless, RemoteDevBackend, Frontend };
std::string_view name(LarkspurAppMode mode);

class LarkspurIdeProcess;
using LarkspurIdeProcessPtr = std::shared_ptr<const LarkspurIdeProcess>;

class LarkspurIdeProcess final : public ApplicationProcessEntity {
 public:
  using ApplicationProcessEntity::ApplicationProcessEntity;
  std::string Text() const override { return "LarkspurIdeProcess(" + std::to_string(eid()) + ")"; }

  LarkspurIdePtr getIde() const;
  LarkspurAppMode getMode() const;
  std::optional<std::string> getJoinLink() const;

  class Type final : public ApplicationProcessEntity::Type {
   public:
    Type();
    const tendrildb::RequiredAttr<int64_t>& mode;  // the mode's position in LarkspurAppMode
    const tendrildb::RequiredAttr<LarkspurIdePtr>& ide;
    const tendrildb::OptionalAttr<std::string>& joinLink;
  };
  // "app.daemon.applications.larkspur.LarkspurIdeProcess"
  static const Type& type();

  // The one entity of the pid: an existing one only takes the new mode.
  static LarkspurIdeProcessPtr createOrUpdate(const tendrildb::ChangeScope& scope, int64_t pid, const LarkspurIdePtr& ide,
                                              LarkspurAppMode mode);
  static std::vector<LarkspurIdeProcessPtr> getForIde(const LarkspurIde& ide);
  static LarkspurIdeProcessPtr getOrNull(int64_t pid);
  // False, changing nothing, when no IDE process of the pid exists.
  static bool updateJoinLink(const tendrildb::ChangeScope& scope, int64_t pid, const std::string& link);
};

struct LarkspurIdeProcessFuncs {
  // Logs "Watching process <pid> (mode <mode>, at '<installation>')" under "LarkspurIdeProcess" for
  // each IDE process.
  static quill::runtime::JobPtr larkspurProcessWatcherWorker(const quill::runtime::Scope& scope, GoneCallback gone);
};

}  // namespace app::daemon::applications::larkspur
