// Build-number arithmetic, the selector's decision table over installed tools, the installed-channel
// choice, and the user's answers to each question.

#include "daemon/remdev/workflow/backend_selection.h"
#include "daemon/remdev/workflow/build_numbers.h"

#include "applib/logger/recording_logger.h"
#include "kernel/base/errors.h"

#include <gtest/gtest.h>

namespace app::daemon::products::larkspur::remDev::deploy {
namespace {

using namespace backend_action;
using app::logger::Level;

ToolInfo tool(std::string channel, std::string build, bool running = false, std::string toolId = "IU") {
  ToolInfo t;
  t.channelId = std::move(channel);
  t.toolId = std::move(toolId);
  t.buildNumber = std::move(build);
  t.isRunning = running;
  return t;
}

TEST(BuildNumberUtilsTest, PartsAndComparisons) {
  using P = std::vector<int32_t>;
  EXPECT_EQ(BuildNumberUtils::buildNumberParts("241.14494.240"), (P{241, 14494, 240}));
  EXPECT_EQ(BuildNumberUtils::buildNumberParts("release-241.14494"), (P{241, 14494}));
  EXPECT_EQ(BuildNumberUtils::buildNumberParts("241.SNAPSHOT"), (P{241}));
  EXPECT_EQ(BuildNumberUtils::buildNumberParts("007.1"), (P{7, 1}));
  EXPECT_EQ(BuildNumberUtils::buildNumberParts(""), P{});
  EXPECT_EQ(BuildNumberUtils::buildNumberParts("abc"), P{});
  EXPECT_EQ(BuildNumberUtils::buildNumberParts("9999999999.5"), (P{5}));
  EXPECT_EQ(BuildNumberUtils::buildNumberParts("2147483647.5"), (P{2147483647, 5}));
  EXPECT_EQ(BuildNumberUtils::buildNumberParts("2147483648"), P{});

  struct Case {
    const char* first;
    const char* second;
    int expected;
  };
  for (const Case c : {Case{"241.1", "241.1.0", 0}, Case{"241", "241.0.0", 0}, Case{"241.10", "241.9", 1},
                       Case{"241.9", "242", -1}, Case{"241.1", "241", 1}, Case{"0", "", 0},
                       Case{"", "abc", 0}, Case{"9999999999.5", "4.9", 1}, Case{"263.10000", "263.6851", 1},
                       Case{"IU-263.3220", "263.3221", -1}}) {
    EXPECT_EQ(BuildNumberUtils::compare(c.first, c.second), c.expected) << c.first << " vs " << c.second;
    EXPECT_EQ(BuildNumberUtils::compare(c.second, c.first), -c.expected) << c.second << " vs " << c.first;
  }
  EXPECT_EQ(BuildNumberUtils::majorBuild("abc"), 0);
  EXPECT_TRUE(BuildNumberUtils::sameMajorBuild("", "0.5"));
  EXPECT_TRUE(BuildNumberUtils::sameMajorBuild("241.1", "IU-241.9"));
  EXPECT_FALSE(BuildNumberUtils::sameMajorBuild("241.1", "242.1"));
}

struct SelectCase {
  const char* name;
  std::vector<ToolInfo> tools;
  std::string requested;
  bool force;
  BackendSelection expected;
};

BackendSelection resolved(BackendAction action) {
  return backend_selection::Resolved{std::move(action)};
}
BackendSelection ask(BackendSelectionChoice choice, std::string requested, ToolInfo remote) {
  return backend_selection::Ask{choice, std::move(requested), std::move(remote)};
}

TEST(BackendSelectorTest, SelectFollowsTheDecisionTable) {
  using C = BackendSelectionChoice;
  const std::vector<SelectCase> cases = {
      {"nothing installed", {}, "241.5", false, resolved(Install{"241.5"})},
      {"running equal (own build text kept)",
       {tool("a", "241.5.0", true)},
       "241.5",
       true,
       resolved(UseRunning{"241.5.0", "a"})},
      {"running newer, not forced",
       {tool("a", "241.9", true)},
       "241.5",
       false,
       resolved(UseRunning{"241.9", "a"})},
      {"running newer, forced",
       {tool("a", "241.9", true)},
       "241.5",
       true,
       ask(C::StopAndUpdate, "241.5", tool("a", "241.9", true))},
      {"running older",
       {tool("a", "241.1", true)},
       "241.5",
       false,
       ask(C::StopAndUpdate, "241.5", tool("a", "241.1", true))},
      {"running decides over a stopped exact match",
       {tool("a", "241.100", true), tool("b", "241.200")},
       "241.200",
       false,
       ask(C::StopAndUpdate, "241.200", tool("a", "241.100", true))},
      {"best equal",
       {tool("a", "241.1"), tool("b", "241.5")},
       "241.5",
       true,
       resolved(LaunchInstalled{"241.5", "b"})},
      {"best newer, not forced",
       {tool("a", "241.200"), tool("b", "241.300")},
       "241.200",
       false,
       resolved(LaunchInstalled{"241.300", "b"})},
      {"best newer, forced",
       {tool("a", "241.200"), tool("b", "241.300")},
       "241.200",
       true,
       resolved(Update{"241.200", "b", false})},
      {"best older", {tool("a", "241.1")}, "241.5", false, resolved(Update{"241.5", "a", false})},
      {"equal builds: greater channel wins",
       {tool("b", "241.3"), tool("c", "241.3.0")},
       "241.1",
       false,
       resolved(LaunchInstalled{"241.3.0", "c"})},
      {"equal builds and channels: first wins",
       {tool("c", "241.3"), tool("c", "241.3.0")},
       "241.1",
       false,
       resolved(LaunchInstalled{"241.3", "c"})},
      {"only a higher major", {tool("a", "241.1", true)}, "233.1", false, resolved(Install{"233.1"})},
      {"older major running",
       {tool("a", "231.1"), tool("b", "232.1", true), tool("c", "241.1")},
       "233.1",
       false,
       ask(C::StopAndUpdateOrInstall, "233.1", tool("b", "232.1", true))},
      {"older major stopped",
       {tool("a", "232.1"), tool("b", "231.9", true)},
       "233.1",
       false,
       ask(C::UpdateOrInstall, "233.1", tool("a", "232.1"))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BackendSelector::select({c.requested, c.force}, c.tools), c.expected) << c.name;
  }
}

TEST(BackendSelectorTest, SelectLogsItsSteps) {
  auto recording = std::make_shared<app::logger::RecordingLogger>();
  auto handle = app::logger::Companion::instance()->setGlobalDelegate(recording);
  BackendSelector::select({"241.200", false}, {tool("a", "241.100", true), tool("b", "241.200")});
  BackendSelector::select({"233.1", false}, {tool("z", "241.1")});
  handle.close();
  EXPECT_EQ(recording->messages(Level::INFO),
            (std::vector<std::string>{"Selecting backend for 241.200 (2 tools available)",
                                      "Selecting backend for 233.1 (1 tools available)"}));
  const auto debug = recording->messages(Level::DEBUG);
  const auto a = quill::records::RecordText(tool("a", "241.100", true));
  const auto b = quill::records::RecordText(tool("b", "241.200"));
  ASSERT_GE(debug.size(), 7u);
  EXPECT_EQ(debug[0], "Available tools:\n\t- " + a + ", \n\t- " + b);
  EXPECT_EQ(debug[1], "Requested version found: " + b);
  EXPECT_EQ(debug[2], "Found 2 same major tools");
  EXPECT_EQ(debug[3], "Running same major found: " + a);
  EXPECT_EQ(debug.back(), "Candidate for update: null");
  for (const auto& record : recording->records)
    EXPECT_EQ(record.tags, std::vector<std::string>{"BackendSelection"});
}

TEST(BackendSelectorTest, SelectInstalledFindsTheChannelOfTheTool) {
  struct Case {
    const char* name;
    std::vector<ToolInfo> tools;
    InstalledBackendSelection expected;
  };
  using namespace installed_backend_selection;
  const std::vector<Case> cases = {
      {"empty", {}, NotFound{}},
      {"channel of another tool", {tool("ch", "241.1", false, "PY")}, NotFound{}},
      {"channel differs in case", {tool("CH", "241.1")}, NotFound{}},
      {"running", {tool("ch", "241.1", true)}, Resolved{UseRunning{"241.1", "ch"}}},
      {"stopped", {tool("ch", "241.1")}, Resolved{LaunchInstalled{"241.1", "ch"}}},
      {"blocked by a running same major", {tool("ch", "241.1"), tool("x", "241.9", true)}, Blocked{}},
      {"running other major",
       {tool("ch", "241.1"), tool("x", "242.1", true)},
       Resolved{LaunchInstalled{"241.1", "ch"}}},
      {"running other tool",
       {tool("ch", "241.1"), tool("x", "241.9", true, "PY")},
       Resolved{LaunchInstalled{"241.1", "ch"}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(BackendSelector::selectInstalled("IU", "ch", c.tools), c.expected) << c.name;
  EXPECT_EQ(quill::records::ValueText(InstalledBackendSelection(Blocked{})), "Blocked");
  EXPECT_EQ(quill::records::ValueText(InstalledBackendSelection(NotFound{})), "NotFound");
}

TEST(BackendSelectionChoiceTest, AnswersBecomeActionsWithTheRequestedBuild) {
  using C = BackendSelectionChoice;
  const ToolInfo remote = tool("ch-7", "232.1", true);
  struct Case {
    C choice;
    std::string decision;
    std::optional<BackendAction> expected;
  };
  const std::vector<Case> cases = {
      {C::StopAndUpdate, "update", Update{"241.5", "ch-7", true}},
      {C::StopAndUpdate, "install", std::nullopt},
      {C::StopAndUpdateOrInstall, "update", Update{"241.5", "ch-7", true}},
      {C::StopAndUpdateOrInstall, "install", Install{"241.5"}},
      {C::UpdateOrInstall, "update", Update{"241.5", "ch-7", false}},
      {C::UpdateOrInstall, "install", Install{"241.5"}},
      {C::UpdateOrInstall, "Update", std::nullopt},
      {C::UpdateOrInstall, "update ", std::nullopt},
      {C::StopAndUpdateOrInstall, "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BackendSelectionChoiceFuncs::resolve(c.choice, c.decision, "241.5", remote), c.expected)
        << quill::records::ValueText(c.choice) << " '" << c.decision << "'";
  }
  EXPECT_EQ(BackendSelectionChoiceFuncs::scenario(C::StopAndUpdate), "only_stop");
  EXPECT_EQ(BackendSelectionChoiceFuncs::scenario(C::StopAndUpdateOrInstall), "stop_or_install");
  EXPECT_EQ(BackendSelectionChoiceFuncs::scenario(C::UpdateOrInstall), "update_or_install");

  const backend_selection::Ask question{C::StopAndUpdate, "241.5", remote};
  EXPECT_EQ(question.resolve("update"), BackendAction(Update{"241.5", "ch-7", true}));
  try {
    question.resolve("install");
    ADD_FAILURE() << "no failure";
  } catch (const quill::util::IllegalStateException& e) {
    EXPECT_STREQ(e.what(), "Unsupported decision 'install' for StopAndUpdate");
  }
  EXPECT_EQ(quill::records::ValueText(BackendSelection(question)),
            "Ask(scenario=StopAndUpdate, requestedBuild=241.5, remoteTool=" +
                quill::records::RecordText(remote) + ")");
}

}  // namespace
}  // namespace app::daemon::products::larkspur::remDev::deploy
