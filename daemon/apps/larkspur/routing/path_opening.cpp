#include "daemon/apps/larkspur/routing/path_opening.h"

#include "daemon/apps/larkspur/candidates.h"
#include "daemon/apps/larkspur/launch.h"
#include "kernel/base/native_text.h"
#include "kernel/runtime/task.h"

namespace app::daemon::applications::larkspur::navigation {

namespace rt = quill::runtime;

namespace {

class LarkspurPathOpener final : public app::daemon::navigation::PathOpener {
 public:
  explicit LarkspurPathOpener(LarkspurIdePtr ide) : ide_(std::move(ide)) {}
  rt::Task<void> openPath(std::filesystem::path path) const override {
    co_await LarkspurPathOpeningFuncs::invokeLarkspurOpenPathHandler(ide_, std::move(path));
  }

 private:
  LarkspurIdePtr ide_;
};

}  // namespace

LarkspurPathOpening::LarkspurPathOpening() : PathOpeningEntityType("app.daemon.applications.larkspur.navigation.LarkspurPathOpening") {}

const LarkspurPathOpening& LarkspurPathOpening::type() {
  static const auto* t = new LarkspurPathOpening();
  return *t;
}

app::daemon::navigation::PathOpenerPtr LarkspurPathOpening::pathOpener(const ApplicationCandidatePtr& candidate) const {
  const auto* own = dynamic_cast<const LarkspurApplicationCandidate*>(candidate.get());
  if (!own) return nullptr;
  return std::make_shared<LarkspurPathOpener>(own->ide());
}

rt::Task<void> LarkspurPathOpeningFuncs::invokeLarkspurOpenPathHandler(LarkspurIdePtr ide, std::filesystem::path path) {
  const std::string directory = ide->installDirectory();
  std::vector<std::string> args{quill::util::Utf8OfPath(path)};
  const bool launched = co_await LarkspurLaunchFuncs::launchLarkspurIde(std::move(ide), std::move(args));
  if (!launched) throw ApplicationLaunchException("Failed to resolve launch command for '" + directory + "'");
}

}  // namespace app::daemon::applications::larkspur::navigation
