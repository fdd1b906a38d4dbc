// The clean-up of installations on a real kernel over fake trees: which ones a pass removes, with
// which lines, what goes with them, and the worker's first pass at once.

#include "daemon/apps/larkspur/cleanup.h"
#include "daemon/apps/larkspur/ide_process.h"

#include "daemon/apps/testsupport/apps_kernel.h"
#include "daemon/entities/domain/environments.h"
#include "kernel/rete/queries.h"

#include <gtest/gtest.h>

namespace app::daemon::applications::larkspur {
namespace {

using namespace app::daemon::applications::testing;
using app::logger::Level;

// An installation entity whose directory text is `directory` as given (createOrUpdate would resolve it).
Task<LarkspurIdePtr> RegisterAsGiven(const std::string& directory, Instant reportedAt) {
  auto create = [&](const tendrildb::ChangeScope& scope) {
    const auto& t = LarkspurIde::type();
    return std::static_pointer_cast<const LarkspurIde>(t.new_(scope, [&](tendrildb::EntityBuilder::Target& b) {
      b.set(t.installDirectory, directory);
      b.set(t.lastReportedAt, app::ids::InstantValue::of(reportedAt));
    }));
  };
  co_return co_await ChangeFuncs::change(create);
}

std::vector<std::string> Directories() {
  std::vector<std::string> out;
  for (const auto& ide : LarkspurIde::all()) out.push_back(ide->installDirectory());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(LarkspurCleanupTest, APassRemovesMissingAndUnreadableInstallationsOnly) {
  TempDir temp;
  FakeInstallations installs(temp);
  const auto gone = installs.install("gone", "241.1");
  const auto noInfo = installs.install("no-info", "241.1");
  const auto broken = installs.install("broken", "241.1");
  const auto old = installs.install("old", "241.1");
  const auto target = installs.install("target", "241.1");
  const auto link = temp.path() / "link";
  fs::create_directory_symlink(target, link);
  CapturedLog log;
  InAppsKernel([&](rt::Scope) -> Task<void> {
    const Instant weeksAgo{Instant::now().epochSecond - 60 * 24 * 3600, 0};
    const auto goneIde = co_await RegisterAsGiven(gone.string(), weeksAgo);
    for (const auto& dir : {noInfo, broken, old}) co_await RegisterAsGiven(dir.string(), weeksAgo);
    co_await RegisterAsGiven(link.string(), weeksAgo);
    auto running = [&](const tendrildb::ChangeScope& s) { LarkspurIdeProcess::createOrUpdate(s, 4242, goneIde, LarkspurAppMode::Monolith); };
    co_await ChangeFuncs::change(running);
    fs::remove_all(gone);
    fs::remove(noInfo / "product-info.json");
    std::ofstream(broken / "product-info.json") << "{\"name\": ";

    co_await LarkspurIdeCleanupFuncs::larkspurIdeCleanupTick();
    EXPECT_EQ(Directories(), (std::vector<std::string>{link.string(), old.string()}));
    EXPECT_TRUE(ApplicationProcessEntity::all().empty());
  });
  EXPECT_NE(log.find("The IDE at '" + gone.string() + "' does not exist, removing it from the database"), nullptr);
  for (const auto& dir : {noInfo, broken}) {
    const auto* warning = log.find("Failed to read product info from '" + dir.string() + "'");
    ASSERT_NE(warning, nullptr) << dir;
    EXPECT_EQ(warning->level, Level::WARN);
    EXPECT_NE(log.find("The IDE at '" + dir.string() + "' has non-readable product info, removing it from the database"), nullptr);
  }
  EXPECT_EQ(log.messages(Level::WARN).size(), 2u);
}

TEST(LarkspurCleanupTest, TheWorkersFirstPassRunsAtOnce) {
  TempDir temp;
  FakeInstallations installs(temp);
  const auto gone = installs.install("gone", "241.1");
  const auto kept = installs.install("kept", "241.1");
  InAppsKernel([&](rt::Scope scope) -> Task<void> {
    co_await LarkspurIde::createOrUpdate(gone.string());
    co_await LarkspurIde::createOrUpdate(kept.string());
    fs::remove_all(gone);
    const auto worker = LarkspurIdeCleanupFuncs::larkspurIdeCleanupWorker(scope);
    auto oneLeft = quill::kernel::rete::QueriesFuncs::query([] { return LarkspurIde::all().size() == 1; });
    auto done = [](bool one) { return one; };
    co_await quill::kernel::rete::ReteFuncs::asValuesFlow(oneLeft).Filter(done).First();
    EXPECT_EQ(Directories(), (std::vector<std::string>{kept.string()}));
    co_await rt::CancelAndJoin(worker);
  });
}

}  // namespace
}  // namespace app::daemon::applications::larkspur
