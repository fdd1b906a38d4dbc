// Family lookup and selection over a real database with two test families whose candidates the test
// sets: the running installation first, then the latest report, ties to the first in order.

#include "applib/logger/daemon_tendril_logger.h"
#include "daemon/apps/applications.h"
#include "kernel/runtime/runtime.h"
#include "kernel/tendrildb/change.h"
#include "kernel/tendrildb/db.h"
#include "kernel/tendrildb/db_context.h"

#include <gtest/gtest.h>

namespace app::daemon::applications {
namespace {

namespace rt = quill::runtime;

class Installation final : public ApplicationCandidate {
 public:
  explicit Installation(ApplicationInfo info) : info_(std::move(info)) {}
  ApplicationInfo getApplicationInfo() const override { return info_; }

 private:
  ApplicationInfo info_;
};

class TestFamily final : public ApplicationEntityType {
 public:
  TestFamily(std::string ident, std::string family)
      : ApplicationEntityType(std::move(ident), "test", [](tendrildb::EID) -> std::shared_ptr<const tendrildb::Entity> { return nullptr; },
                              std::move(family)) {}
  rt::Task<std::vector<ApplicationCandidatePtr>> getCandidates(std::optional<ApplicationSelector> selector) const override {
    seen.push_back(selector);
    co_return candidates;
  }
  mutable std::vector<ApplicationCandidatePtr> candidates;
  mutable std::vector<std::optional<ApplicationSelector>> seen;
};

TestFamily& ides() {
  static auto* family = new TestFamily("test.Ides", "larkspur");
  return *family;
}
TestFamily& others() {
  static auto* family = new TestFamily("test.Others", "other");
  return *family;
}

ApplicationCandidatePtr installation(const std::string& name, std::vector<int64_t> pids, std::optional<int64_t> reportedAt) {
  ApplicationInfo info{"larkspur", name, "241.1", std::nullopt, std::nullopt, "/opt/" + name, std::move(pids), std::nullopt};
  if (reportedAt) info.lastReportedAt = Instant{*reportedAt, 0};
  return std::make_shared<Installation>(std::move(info));
}

class ApplicationSelection : public ::testing::Test {
 protected:
  void SetUp() override {
    app::logger::registerDaemonTendrilLogger();
    db_ = tendrildb::ChangeFuncs::change(tendrildb::DB::EMPTY(), 4, false, [](const tendrildb::ChangeScope& s) {
            s.registerMixin(quill::kernel::Durable());
            s.register_(ides());
            s.register_(others());
          }).dbAfter;
    ides().candidates.clear();
    ides().seen.clear();
    others().candidates.clear();
    others().seen.clear();
  }
  template <class T>
  T inDb(std::function<rt::Task<T>()> body) {
    tendrildb::ScopedDbContext bound(std::make_shared<tendrildb::DbContext>(db_));
    return rt::RunBlocking(body);
  }
  std::string selected(std::optional<ApplicationSelector> selector = std::nullopt) {
    const auto chosen = inDb<ApplicationCandidatePtr>([&] { return ApplicationSelectionFuncs::selectApplication(selector); });
    return chosen ? chosen->getApplicationInfo().displayName : "none";
  }
  std::shared_ptr<const tendrildb::DB> db_;
};

TEST_F(ApplicationSelection, FamiliesAreFoundByTheirExactKey) {
  tendrildb::ScopedDbContext bound(std::make_shared<tendrildb::DbContext>(db_));
  EXPECT_EQ(ApplicationEntityType::registeredFamilies().size(), 2u);
  EXPECT_EQ(ApplicationEntityType::forFamily("larkspur"), &ides());
  EXPECT_EQ(ApplicationEntityType::forFamily("Larkspur"), nullptr);
}

TEST_F(ApplicationSelection, TheSelectorsFamilyNarrowsTheFamiliesAsked) {
  ides().candidates = {installation("a", {}, 1)};
  others().candidates = {installation("b", {}, 2)};
  const auto all = [&](std::optional<ApplicationSelector> selector) {
    return inDb<std::vector<ApplicationInfo>>([&] { return ApplicationSelectionFuncs::listApplications(selector); }).size();
  };
  EXPECT_EQ(all(std::nullopt), 2u);
  EXPECT_EQ(all(ApplicationSelector{}), 2u);
  EXPECT_EQ(all(ApplicationSelector{"larkspur", "IU", "241", "242"}), 1u);
  EXPECT_EQ(all(ApplicationSelector{"LARKSPUR", {}, {}, {}}), 0u);
  // The family gets the whole selector and applies the rest itself.
  ASSERT_FALSE(ides().seen.empty());
  EXPECT_EQ(ides().seen.back(), (ApplicationSelector{"larkspur", "IU", "241", "242"}));
  EXPECT_EQ(selected(ApplicationSelector{"none", {}, {}, {}}), "none");
}

TEST_F(ApplicationSelection, RunningWinsThenTheLatestReportThenTheFirstInOrder) {
  struct Case {
    const char* name;
    std::vector<ApplicationCandidatePtr> candidates;
    const char* expected;
  };
  const Case cases[] = {
      {"running beats a newer report", {installation("old-running", {7}, 10), installation("new", {}, 20)}, "old-running"},
      {"latest report", {installation("a", {}, 10), installation("b", {}, 30), installation("c", {}, 20)}, "b"},
      {"no report loses", {installation("unreported", {}, std::nullopt), installation("reported", {}, 1)}, "reported"},
      {"none reported: first", {installation("first", {}, std::nullopt), installation("second", {}, std::nullopt)}, "first"},
      {"equal reports: first", {installation("x", {}, 5), installation("y", {}, 5)}, "x"},
      {"among running only", {installation("r1", {1}, 1), installation("idle", {}, 9), installation("r2", {2, 3}, 4)}, "r2"},
      {"single", {installation("only", {}, std::nullopt)}, "only"},
      {"empty", {}, "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ides().candidates = c.candidates;
    EXPECT_EQ(selected(), c.expected);
  }
}

TEST(ApplicationRecords, TextForms) {
  EXPECT_EQ((ApplicationSelector{"larkspur", {}, {}, {}}).Text(),
            "ApplicationSelector(family=larkspur, productCode=null, minVersion=null, maxVersion=null)");
  const ApplicationInfo info{"larkspur", "Ide", "241.5", "IU", std::nullopt, "/opt/ide", {3, 1}, Instant{0, 120000000}};
  EXPECT_EQ(info.Text(),
            "ApplicationInfo(family=larkspur, displayName=Ide, version=241.5, productCode=IU, displayVersion=null, "
            "installPath=/opt/ide, processIds=[3, 1], lastReportedAt=1970-01-01T00:00:00.120Z)");
  ApplicationInfo reordered = info;
  reordered.processIds = {1, 3};
  EXPECT_EQ(info, reordered);  // the ids compare as a set
}

}  // namespace
}  // namespace app::daemon::applications
