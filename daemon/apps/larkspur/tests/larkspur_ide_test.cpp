// IDE installations and their candidates on a real kernel, over fake installation trees in a temp
// directory: one entity per real directory, the failures that store nothing, the removal of vanished
// installations on read, and the selector's product code and build bounds.

#include "daemon/apps/larkspur/candidates.h"
#include "daemon/apps/larkspur/ide_process.h"
#include "daemon/apps/larkspur/larkspur_ide.h"
#include "daemon/entities/domain/environments.h"
#include "daemon/os/files/real_path.h"
#include "daemon/os/files/tests/directory_links.h"

#include "daemon/entities/testsupport/entities_test_support.h"
#include "daemon/entities/testsupport/kernel_test_support.h"
#include "kernel/base/native_text.h"
#include "kernel/durable/durable.h"
#include "kernel/transactor/change_funcs.h"
#include "kernel/transactor/transactor.h"

#include <gtest/gtest.h>

#include <fstream>

namespace app::daemon::applications::larkspur {
namespace {

namespace fs = std::filesystem;
namespace rt = quill::runtime;
using app::entities::testing::CapturedLog;
using app::entities::testing::TempDir;
using app::daemon::os::files::realPath;
using app::daemon::os::files::testing::MakeDirectoryLink;
using app::logger::Level;
using quill::util::PathOfUtf8;
using quill::util::Utf8OfPath;
using quill::kernel::ChangeFuncs;
using rt::Task;

template <class F>
void InKernel(F body) {
  auto registerTypes = [](const tendrildb::ChangeScope& scope) {
    scope.register_(LarkspurIde::type());
    scope.register_(LarkspurIdeProcess::type());
    scope.register_(SatchelAppProcess::type());
  };
  app::entities::testing::InKernelWith(registerTypes, body);
}

// A fake installation: product-info.json (or bin/product-info.json) naming the build and product code.
fs::path Install(const TempDir& temp, const std::string& name, const std::string& build, const std::string& code = "LK",
                 bool inBin = false) {
  const auto dir = temp.path() / PathOfUtf8(name);
  fs::create_directories(dir / "bin");
  std::ofstream(dir / (inBin ? "bin/product-info.json" : "product-info.json"))
      << R"({"name": ")" << name << R"(", "version": "2024.1", "buildNumber": ")" << build << R"(", "productCode": ")"
      << code << R"(", "launch": [{"launcherPath": "bin/run.sh"}]})";
  return dir;
}

// Each spelling of one installation reports the same entity, which keeps the real path and takes the
// latest report time: "." and "..", and on Windows the names in the other letter case.
TEST(LarkspurIdeTest, OneEntityPerRealDirectoryWhateverPathReachesIt) {
  TempDir temp;
  const fs::path real = realPath(Install(temp, "Ide Jörg Жук 李", "241.1", "LK", true));
  std::vector<std::string> spellings = {Utf8OfPath(real), Utf8OfPath(real) + "/bin/..", Utf8OfPath(real / "." / "bin" / "..")};
#ifdef _WIN32
  spellings.push_back(Utf8OfPath(realPath(temp.path()) / PathOfUtf8("IDE JÖRG ЖУК 李")));
  spellings.push_back(Utf8OfPath(realPath(temp.path()) / PathOfUtf8("ide jörg жук 李")));
#endif
  InKernel([&](rt::Scope, quill::kernel::TransactorPtr) -> Task<void> {
    const Instant early{100, 0};
    const auto first = co_await LarkspurIde::createOrUpdate(spellings.front(), early);
    for (size_t i = 1; i < spellings.size(); ++i) {
      const Instant at{100 + static_cast<int64_t>(i), 5};
      const auto again = co_await LarkspurIde::createOrUpdate(spellings[i], at);
      EXPECT_EQ(again->eid(), first->eid()) << spellings[i];
      EXPECT_EQ(again->lastReportedAt(), at) << spellings[i];
    }
    EXPECT_EQ(LarkspurIde::all().size(), 1u);
    EXPECT_EQ(first->installDirectory(), Utf8OfPath(real));
    EXPECT_EQ(LarkspurIde::type().family(), "larkspur");
    EXPECT_EQ(ApplicationEntityType::forFamily("larkspur"), &LarkspurIde::type());

    const auto before = Instant::now();
    const std::string otherDir = Install(temp, "other", "241.2").string();
    const auto now = co_await LarkspurIde::createOrUpdate(otherDir);
    EXPECT_GE(now->lastReportedAt(), before);
    EXPECT_LE(now->lastReportedAt(), Instant::now());
  });
}

// A symbolic link on POSIX, a junction on Windows.
TEST(LarkspurIdeTest, ALinkToAnInstallationIsThatInstallation) {
  TempDir temp;
  const fs::path real = realPath(Install(temp, "ide", "241.1", "LK", true));
  if (const auto why = MakeDirectoryLink(real, temp.path() / PathOfUtf8("link Жук"))) GTEST_SKIP() << *why;
  InKernel([&](rt::Scope, quill::kernel::TransactorPtr) -> Task<void> {
    const Instant early{100, 0}, late{200, 5};
    const auto first = co_await LarkspurIde::createOrUpdate(Utf8OfPath(temp.path() / PathOfUtf8("link Жук")), early);
    const auto second = co_await LarkspurIde::createOrUpdate(Utf8OfPath(real), late);
    EXPECT_EQ(first->eid(), second->eid());
    EXPECT_EQ(LarkspurIde::all().size(), 1u);
    EXPECT_EQ(second->installDirectory(), Utf8OfPath(real));
    EXPECT_EQ(second->lastReportedAt(), (Instant{200, 5}));
  });
}

// An installation recorded in another letter case (by an earlier daemon, from its snapshot) is the
// one a report finds on Windows, whose file systems ignore the case; elsewhere it is another directory.
TEST(LarkspurIdeTest, AnInstallationRecordedInAnotherLetterCase) {
  TempDir temp;
  const fs::path real = realPath(Install(temp, "Ide", "241.1"));
  const std::string recordedText = Utf8OfPath(real.parent_path() / "IDE");
#ifndef _WIN32
  Install(temp, "IDE", "241.1");
#endif
  InKernel([&](rt::Scope, quill::kernel::TransactorPtr) -> Task<void> {
    auto record = [&](const tendrildb::ChangeScope& scope) {
      const auto& t = LarkspurIde::type();
      return t.new_(scope, [&](tendrildb::EntityBuilder::Target& b) {
        b.set(t.installDirectory, recordedText);
        b.set(t.lastReportedAt, app::ids::InstantValue::of(Instant{100, 0}));
        b.set(quill::kernel::Durable().StorageKeyAttr, std::optional<quill::kernel::StorageKeyPtr>(app::environments::daemonStorageKey()));
      });
    };
    const auto recorded = co_await ChangeFuncs::change(record);
    const Instant late{200, 0};
    const auto reported = co_await LarkspurIde::createOrUpdate(Utf8OfPath(real), late);
#ifdef _WIN32
    EXPECT_EQ(reported->eid(), recorded->eid());
    EXPECT_EQ(LarkspurIde::all().size(), 1u);
    EXPECT_EQ(reported->installDirectory(), recordedText) << "a report changes nothing but the time";
    EXPECT_EQ(reported->lastReportedAt(), (Instant{200, 0}));
#else
    EXPECT_NE(reported->eid(), recorded->eid());
    EXPECT_EQ(LarkspurIde::all().size(), 2u);
    EXPECT_EQ(reported->installDirectory(), Utf8OfPath(real));
#endif
  });
}

TEST(LarkspurIdeTest, CreateOrUpdateFailuresQuoteThePathAsGivenAndStoreNothing) {
  TempDir temp;
  fs::create_directories(temp.path() / "empty");
  const std::string missing = (temp.path() / "missing").string();
  const std::string empty = (temp.path() / "empty/.").string();
  InKernel([&](rt::Scope, quill::kernel::TransactorPtr) -> Task<void> {
    std::vector<std::string> messages;
    for (const auto& path : {missing, empty}) {
      try {
        co_await LarkspurIde::createOrUpdate(path);
      } catch (const quill::util::IllegalStateException& error) {
        messages.push_back(error.what());
      }
    }
    EXPECT_EQ(messages, (std::vector<std::string>{"The path '" + missing + "' does not exist",
                                                  "The path '" + empty + "' does not contain product-info.json"}));
    EXPECT_TRUE(LarkspurIde::all().empty());
  });
}

TEST(LarkspurIdeTest, ReadsRemoveVanishedInstallationsAndFailOnAMissingFile) {
  TempDir temp;
  CapturedLog log;
  const auto gone = Install(temp, "gone", "241.1");
  const auto kept = Install(temp, "kept", "241.1");
  const auto broken = Install(temp, "broken", "999.1");
  InKernel([&](rt::Scope, quill::kernel::TransactorPtr) -> Task<void> {
    const auto goneIde = co_await LarkspurIde::createOrUpdate(gone.string());
    const auto keptIde = co_await LarkspurIde::createOrUpdate(kept.string());
    fs::remove_all(gone);
    // Whichever order the database gives, the vanished one never matches and the search goes on.
    const std::string build = "241.1", unknownBuild = "241.9", noBuild = "no such build";
    const auto found = co_await LarkspurIde::find(build);
    EXPECT_EQ(found ? found->eid() : 0, keptIde->eid());
    const auto notFound = co_await LarkspurIde::find(unknownBuild);
    EXPECT_EQ(notFound, nullptr);
    EXPECT_EQ(LarkspurIde::all().size(), 1u);
    EXPECT_NE(log.find("The IDE at '" + Utf8OfPath(realPath(temp.path()) / "gone") + "' does not exist, removing it from the database"),
              nullptr);
    const auto goneInfo = co_await LarkspurIde::readProductInfo(goneIde);
    EXPECT_EQ(goneInfo, std::nullopt);

    const auto brokenIde = co_await LarkspurIde::createOrUpdate(broken.string());
    fs::remove(broken / "product-info.json");
    std::string message;
    try {
      co_await LarkspurIde::readProductInfo(brokenIde);
    } catch (const quill::util::IllegalStateException& error) {
      message = error.what();
    }
    EXPECT_EQ(message, "The path '" + brokenIde->installDirectory() + "' does not contain product-info.json");
    EXPECT_EQ(LarkspurIde::all().size(), 2u) << "a missing file keeps the entity";
    bool failed = false;
    try {
      co_await LarkspurIde::find(noBuild);
    } catch (const quill::util::IllegalStateException&) {
      failed = true;
    }
    EXPECT_TRUE(failed) << "find passes the read's failure on";
  });
}

TEST(LarkspurCandidatesTest, SelectorFiltersByProductCodeAndBuildBounds) {
  TempDir temp;
  CapturedLog log;
  const auto lk = Install(temp, "lk-241", "241.15", "LK");
  const auto lk242 = Install(temp, "lk-242", "242.1", "LK");
  const auto other = Install(temp, "ot-241", "241.15", "OT");
  const auto bad = Install(temp, "bad", "241.15", "LK");
  InKernel([&](rt::Scope, quill::kernel::TransactorPtr) -> Task<void> {
    const Instant reported{7, 0};
    for (const auto& dir : {lk, lk242, other, bad}) co_await LarkspurIde::createOrUpdate(dir.string(), reported);
    std::ofstream(bad / "product-info.json") << "{not json";
    struct Case {
      std::optional<ApplicationSelector> selector;
      std::set<std::string> names;
    };
    const std::vector<Case> cases = {
        {std::nullopt, {"lk-241", "lk-242", "ot-241"}},
        {ApplicationSelector{"larkspur", "LK", {}, {}}, {"lk-241", "lk-242"}},
        {ApplicationSelector{{}, "lk", {}, {}}, {}},
        {ApplicationSelector{"other", {}, {}, {}}, {}},
        {ApplicationSelector{{}, {}, "241.15", "242"}, {"lk-241", "ot-241"}},
        {ApplicationSelector{{}, {}, "241.16", {}}, {"lk-242"}},
        {ApplicationSelector{{}, {}, "241", "241.16"}, {"lk-241", "ot-241"}},
        // 241.15 neither below nor above 241.15.3: the excluded bound wins.
        {ApplicationSelector{{}, {}, "241", "241.15.3"}, {}},
        {ApplicationSelector{{}, {}, "242.1.7", {}}, {"lk-242"}},
    };
    for (const auto& c : cases) {
      const auto found = co_await LarkspurApplicationCandidatesFuncs::getLarkspurApplicationCandidates(c.selector);
      std::set<std::string> names;
      for (const auto& candidate : found) names.insert(candidate->getApplicationInfo().displayName);
      EXPECT_EQ(names, c.names) << (c.selector ? c.selector->Text() : "no selector");
    }
    const ApplicationSelector byCode{{}, "OT", {}, {}};
    const auto listed = co_await ApplicationSelectionFuncs::listApplications(byCode);
    EXPECT_EQ(listed.size(), 1u);
    if (!listed.empty()) {
      EXPECT_EQ(listed[0], (ApplicationInfo{"larkspur", "ot-241", "241.15", "OT", "2024.1", realPath(other), {}, Instant{7, 0}}));
    }
    EXPECT_NE(log.find("Failed to read product info from '" + Utf8OfPath(realPath(bad)) + "'"), nullptr);
    EXPECT_EQ(LarkspurIde::all().size(), 4u);

    std::string message;
    try {
      const ApplicationSelector snapshotBound{{}, {}, {}, "SNAPSHOT"};
      co_await LarkspurApplicationCandidatesFuncs::getLarkspurApplicationCandidates(snapshotBound);
    } catch (const quill::util::IllegalArgumentException& error) {
      message = error.what();
    }
    EXPECT_EQ(message, "maxVersion is not a valid build number: 'SNAPSHOT'");
  });
}

TEST(LarkspurIdeProcessTest, OneEntityPerPidFollowingItsInstallation) {
  TempDir temp;
  const auto first = Install(temp, "first", "241.1");
  const auto second = Install(temp, "second", "241.2");
  InKernel([&](rt::Scope, quill::kernel::TransactorPtr) -> Task<void> {
    const auto firstIde = co_await LarkspurIde::createOrUpdate(first.string());
    const auto secondIde = co_await LarkspurIde::createOrUpdate(second.string());
    auto registerBoth = [&](const tendrildb::ChangeScope& scope) {
      LarkspurIdeProcess::createOrUpdate(scope, 41, firstIde, LarkspurAppMode::Monolith);
      LarkspurIdeProcess::createOrUpdate(scope, 42, firstIde, LarkspurAppMode::Headless);
      return std::make_pair(LarkspurIdeProcess::updateJoinLink(scope, 41, "vdws://one"),
                            LarkspurIdeProcess::updateJoinLink(scope, 7, "vdws://none"));
    };
    const auto [linked, unknown] = co_await ChangeFuncs::change(registerBoth);
    EXPECT_TRUE(linked);
    EXPECT_FALSE(unknown);
    auto reRegister = [&](const tendrildb::ChangeScope& scope) {
      LarkspurIdeProcess::updateJoinLink(scope, 41, "vdws://two");
      return LarkspurIdeProcess::createOrUpdate(scope, 41, secondIde, LarkspurAppMode::Frontend);
    };
    const auto again = co_await ChangeFuncs::change(reRegister);
    EXPECT_EQ(again->getMode(), LarkspurAppMode::Frontend);
    EXPECT_EQ(name(again->getMode()), "Frontend");
    EXPECT_EQ(again->getIde()->eid(), firstIde->eid()) << "a repeated registration keeps the installation";
    EXPECT_EQ(again->getJoinLink(), "vdws://two");
    EXPECT_EQ(LarkspurIdeProcess::type().all().size(), 2u);
    EXPECT_EQ(LarkspurIdeProcess::getForIde(*secondIde).size(), 0u);

    EXPECT_EQ(SatchelAppProcess::getAny(), nullptr);
    auto registerManager = [](const tendrildb::ChangeScope& scope) {
      const auto first = SatchelAppProcess::register_(scope, 41);
      return first->eid() == SatchelAppProcess::register_(scope, 41)->eid();
    };
    const bool kept = co_await ChangeFuncs::change(registerManager);
    EXPECT_TRUE(kept) << "a repeated registration keeps the entity";
    EXPECT_EQ(ApplicationProcessEntity::processTypes().size(), 2u);
    std::multiset<int64_t> allPids;
    for (const auto& process : ApplicationProcessEntity::all()) allPids.insert(process->getPid());
    EXPECT_EQ(allPids, (std::multiset<int64_t>{41, 41, 42})) << "one pid may be registered once in each type";
    EXPECT_EQ(SatchelAppProcess::getAny()->getPid(), 41);

    const auto candidates = co_await LarkspurApplicationCandidatesFuncs::getLarkspurApplicationCandidates(std::nullopt);
    std::map<std::string, std::set<int64_t>> pids;
    for (const auto& candidate : candidates) {
      const auto info = candidate->getApplicationInfo();
      pids[info.displayName] = {info.processIds.begin(), info.processIds.end()};
    }
    EXPECT_EQ(pids, (std::map<std::string, std::set<int64_t>>{{"first", {41, 42}}, {"second", {}}}));

    fs::remove_all(first);
    co_await LarkspurIde::readProductInfo(firstIde);
    EXPECT_TRUE(LarkspurIdeProcess::type().all().empty()) << "the installation's removal takes its processes";
    EXPECT_EQ(ApplicationProcessEntity::all().size(), 1u);
  });
}

TEST(LarkspurCandidatesTest, MatchingWithoutSelectorAndAtTheBoundsAndTheTextForm) {
  ProductInfo info{"Ide", "", "241.1", "LK", {}, {}, {}, {}, {}};
  EXPECT_TRUE(LarkspurApplicationCandidatesFuncs::applicationMatches(info, std::nullopt));
  EXPECT_FALSE(LarkspurApplicationCandidatesFuncs::applicationMatches(info, ApplicationSelector{{}, {}, {}, "241"}));
  EXPECT_TRUE(LarkspurApplicationCandidatesFuncs::applicationMatches(info, ApplicationSelector{{}, {}, "241", {}}));
  const LarkspurApplicationCandidate candidate(ApplicationInfo{"larkspur", "Ide", "241.1", {}, {}, fs::path("/opt/ide"), {}, {}}, nullptr);
  EXPECT_EQ(candidate.Text(), "LarkspurApplicationCandidate(installPath=/opt/ide)");
}

}  // namespace
}  // namespace app::daemon::applications::larkspur
