// The watch controller in this process: inotify records as events, roots and their removal with the
// unwatch marker.

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <cstring>

#include "runtime_fixture.h"
#include "ombrix/service/watching/platform/inotify_records.h"
#include "ombrix/service/watching/watcher.h"

namespace {

using namespace ombrix::service::watching;
using platform::DecodeInotify;
using Kind = ChangeEvent::Kind;

std::string Record(int wd, std::uint32_t mask, const std::string& name) {
  std::string padded = name;
  if (!padded.empty()) padded.resize((name.size() / 16 + 1) * 16, '\0');
  inotify_event header{wd, mask, 0, static_cast<std::uint32_t>(padded.size())};
  std::string bytes(reinterpret_cast<const char*>(&header), sizeof header);
  return bytes + padded;
}

TEST(Watching, InotifyRecordsBecomeEvents) {
  std::map<int, std::string> directories{{1, "/w"}, {2, "/w/sub/"}};
  std::string buffer = Record(1, IN_CREATE, "a") + Record(1, IN_MODIFY, "a") + Record(2, IN_ATTRIB, "b") +
                       Record(1, IN_MOVED_FROM, "a") + Record(1, IN_MOVED_TO, "c") + Record(1, IN_DELETE, "c") +
                       Record(1, IN_CREATE | IN_ISDIR, "new") + Record(9, IN_CREATE, "unknown") +
                       Record(-1, IN_Q_OVERFLOW, "") + Record(2, IN_IGNORED, "") + Record(1, IN_OPEN, "a");
  auto decoded = DecodeInotify(buffer, directories);
  std::vector<ChangeEvent> expected{{Kind::kCreate, {"/w/a"}},    {Kind::kModify, {"/w/a"}},  {Kind::kModify, {"/w/sub/b"}},
                                    {Kind::kRemove, {"/w/a"}},    {Kind::kCreate, {"/w/c"}},  {Kind::kRemove, {"/w/c"}},
                                    {Kind::kCreate, {"/w/new"}},  {Kind::kOther, {}, true}};
  EXPECT_EQ(decoded.events, expected);
  EXPECT_EQ(decoded.new_directories, std::vector<std::string>{"/w/new"});
  EXPECT_EQ(decoded.ignored, std::vector<int>{2});
}

TEST(Watching, RootsAndTheUnwatchMarker) {
  testing_support::TempDir dir;
  ::mkdir((dir / "a").c_str(), 0755);
  ::mkdir((dir / "a/b").c_str(), 0755);
  ::mkdir((dir / "other").c_str(), 0755);
  auto& controller = WatchController::Get();
  auto receiver = std::get<0>(controller.Subscribe());
  // A non-recursive root inside a recursive one of the same request is left out; a missing one is refused.
  auto added = controller.AddRoots({{dir / "a", true}, {dir / "a/b", false}, {dir / "other", false}, {dir / "missing", false}});
  EXPECT_EQ(std::get<std::uint32_t>(added), 2u);
  EXPECT_FALSE(controller.UnwatchRoot(dir / "a/b"));
  EXPECT_FALSE(controller.UnwatchRoot(dir / "missing"));
  EXPECT_TRUE(controller.UnwatchRoot(dir / "a/"));  // a trailing separator names the same root
  auto marker = receiver->TryReceive();
  ASSERT_TRUE(std::holds_alternative<ChangeEvent>(marker));
  EXPECT_EQ(std::get<ChangeEvent>(marker).paths, std::vector<std::string>{std::string(kUnwatchMarker)});
  EXPECT_FALSE(controller.UnwatchRoot(dir / "a"));  // its watches are gone
  // All roots: "other" goes, and "a", still remembered, fails again; the set is empty afterwards.
  EXPECT_FALSE(controller.UnwatchRoot("/"));
  EXPECT_TRUE(controller.UnwatchRoot("/"));
}

}  // namespace
