#pragma once
// How the IDE family opens a local path: its path-opening type gives, for a candidate of the family, an
// opener that starts the candidate's installation with the path.

#include "daemon/apps/larkspur/larkspur_ide.h"
#include "daemon/os/navigation/open_url.h"

#include <filesystem>

namespace app::daemon::applications::larkspur::navigation {

class LarkspurPathOpening final : public app::daemon::navigation::PathOpeningEntityType {
 public:
  LarkspurPathOpening();
  // None for a candidate of another family.
  app::daemon::navigation::PathOpenerPtr pathOpener(const ApplicationCandidatePtr& candidate) const override;
  // "app.daemon.applications.larkspur.navigation.LarkspurPathOpening"
  static const LarkspurPathOpening& type();
};

struct LarkspurPathOpeningFuncs {
  // Starts the installation with the path as its one argument, on the pool for blocking work;
  // ApplicationLaunchException "Failed to resolve launch command for '<D>'" when no command resolves.
  static quill::runtime::Task<void> invokeLarkspurOpenPathHandler(LarkspurIdePtr ide, std::filesystem::path path);
};

}  // namespace app::daemon::applications::larkspur::navigation
