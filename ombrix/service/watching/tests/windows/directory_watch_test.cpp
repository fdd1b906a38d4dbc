// The watch controller over ReadDirectoryChangesW: directory records as events, and real roots in a
// temporary directory reporting creates, modifies, renames and deletes (waited for as events), the
// subtree of a recursive root, a file root, and Unwatch with its marker.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <windows.h>

#include "kernel/base/native_text.h"
#include "ombrix/service/watching/platform/directory_changes.h"
#include "ombrix/service/watching/watcher.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace ombrix::service::watching;
using Kind = ChangeEvent::Kind;

// One FILE_NOTIFY_INFORMATION record, padded to a DWORD boundary; `last` leaves its offset at 0.
std::string Record(DWORD action, const std::u16string& name, bool last = false) {
  constexpr std::size_t kFixed = offsetof(FILE_NOTIFY_INFORMATION, FileName);
  std::size_t size = (kFixed + name.size() * 2 + 3) / 4 * 4;
  std::string bytes(size, '\0');
  FILE_NOTIFY_INFORMATION header{};
  header.NextEntryOffset = last ? 0 : static_cast<DWORD>(size);
  header.Action = action;
  header.FileNameLength = static_cast<DWORD>(name.size() * 2);
  std::memcpy(bytes.data(), &header, kFixed);
  std::memcpy(bytes.data() + kFixed, name.data(), name.size() * 2);
  return bytes;
}

std::vector<ChangeEvent> Decoded(const std::string& bytes, const std::string& root) {
  return platform::DecodeDirectoryChanges(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size(), root);
}

TEST(DirectoryChanges, RecordsBecomeEventsBelowTheRoot) {
  const std::string records = Record(FILE_ACTION_ADDED, u"a") + Record(FILE_ACTION_MODIFIED, u"sub\\b") +
                              Record(FILE_ACTION_RENAMED_OLD_NAME, u"a") + Record(FILE_ACTION_RENAMED_NEW_NAME, u"c") +
                              Record(99, u"unknown") + Record(FILE_ACTION_REMOVED, u"\u00e9t\u00e9", true) +
                              Record(FILE_ACTION_ADDED, u"after the last");
  const std::vector<ChangeEvent> expected{{Kind::kCreate, {"C:\\w\\a"}},   {Kind::kModify, {"C:\\w\\sub\\b"}},
                                          {Kind::kRemove, {"C:\\w\\a"}},   {Kind::kCreate, {"C:\\w\\c"}},
                                          {Kind::kRemove, {"C:\\w\\\xc3\xa9t\xc3\xa9"}}};
  EXPECT_EQ(Decoded(records, "C:\\w"), expected);
  // A root that ends with a separator gets no second one.
  for (const std::string root : {"C:\\w\\", "C:/w/"})
    EXPECT_EQ(Decoded(Record(FILE_ACTION_ADDED, u"a", true), root), (std::vector<ChangeEvent>{{Kind::kCreate, {root + "a"}}}));
  // A record whose name runs past the bytes read ends the list; so does one cut short in its header.
  const std::string whole = Record(FILE_ACTION_ADDED, u"kept") + Record(FILE_ACTION_ADDED, u"cut short", true);
  EXPECT_EQ(Decoded(whole.substr(0, whole.size() - 4), "C:\\w"), (std::vector<ChangeEvent>{{Kind::kCreate, {"C:\\w\\kept"}}}));
  EXPECT_TRUE(Decoded(whole.substr(0, 6), "C:\\w").empty());
}

// A directory of the test's own below the temporary directory.
class Scratch {
 public:
  Scratch() {
    path_ = fs::temp_directory_path() /
            quill::util::PathOfUtf8("ombrix-watch-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(++count_));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  std::string operator/(const std::string& name) const { return quill::util::Utf8OfPath(path_ / quill::util::PathOfUtf8(name)); }
  std::string path() const { return quill::util::Utf8OfPath(path_); }

 private:
  static inline int count_ = 0;
  fs::path path_;
};

void Write(const std::string& path, const std::string& text, std::ios::openmode mode = std::ios::trunc) {
  std::ofstream(quill::util::PathOfUtf8(path), std::ios::binary | std::ios::out | mode) << text;
}

fs::path Native(const std::string& path) { return quill::util::PathOfUtf8(path); }

std::string Text(const ChangeEvent& event) { return DebugForm(event); }

class WatchedRoots : public ::testing::Test {
 protected:
  void TearDown() override { WatchController::Get().UnwatchRoot("/"); }

  // The next event, waited for; none when none comes within a minute (the test fails then).
  std::optional<ChangeEvent> Next() {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context io;
    std::optional<ChangeEvent> got;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      asio::steady_timer deadline(io, std::chrono::minutes(1));
      // The change's alternatives, then the deadline's.
      auto received = co_await (receiver_->Receive() || deadline.async_wait(asio::use_awaitable));
      if (auto* event = std::get_if<ChangeEvent>(&received)) {
        got = std::move(*event);
      } else if (auto* lagged = std::get_if<Broadcast::Lagged>(&received)) {
        ADD_FAILURE() << "lagged by " << lagged->missed;
      }
    }, asio::detached);
    io.run();
    return got;
  }

  // Waits for `wanted`, passing over other events; fails on a passed-over event of a path at or below
  // one of `forbidden`.
  void Await(const ChangeEvent& wanted, const std::vector<std::string>& forbidden = {}) {
    std::string passed;
    for (;;) {
      auto event = Next();
      ASSERT_TRUE(event) << "no " << Text(wanted) << "; passed over: " << passed;
      if (*event == wanted) return;
      for (const auto& path : event->paths)
        for (const auto& below : forbidden) EXPECT_FALSE(AtOrBelow(path, below)) << Text(*event);
      passed += Text(*event) + "; ";
    }
  }

  WatchController& controller_ = WatchController::Get();
  std::shared_ptr<Broadcast::Receiver> receiver_ = std::get<0>(controller_.Subscribe());
  Scratch dir_;
};

TEST_F(WatchedRoots, ARecursiveRootReportsCreateModifyRenameAndDelete) {
  const std::string root = dir_.path(), f = dir_ / "f", g = dir_ / "g";
  ASSERT_EQ(std::get<std::uint32_t>(controller_.AddRoots({{root, true}})), 1u);
  Write(f, "1");
  Await({Kind::kCreate, {f}});
  // Whatever the creation still reports comes before the creation of the next file.
  Write(dir_ / "sentinel", "");
  Await({Kind::kCreate, {dir_ / "sentinel"}});
  Write(f, "more", std::ios::app);
  Await({Kind::kModify, {f}});
  fs::rename(Native(f), Native(g));
  Await({Kind::kRemove, {f}});
  Await({Kind::kCreate, {g}});
  fs::remove(Native(g));
  Await({Kind::kRemove, {g}});
  // Below a recursive root, a new subdirectory and what is made in it.
  fs::create_directory(Native(dir_ / "sub"));
  Await({Kind::kCreate, {dir_ / "sub"}});
  Write(dir_ / "sub\\inner", "1");
  Await({Kind::kCreate, {dir_ / "sub\\inner"}});
}

TEST_F(WatchedRoots, UnwatchEndsTheEventsOfItsRootAndSendsTheMarker) {
  const std::string first = dir_ / "first", second = dir_ / "second";
  fs::create_directory(Native(first));
  fs::create_directory(Native(second));
  // A missing root is refused and not remembered.
  auto added = controller_.AddRoots({{first, false}, {second, false}, {dir_ / "missing", false}});
  ASSERT_EQ(std::get<std::uint32_t>(added), 2u);
  EXPECT_FALSE(controller_.UnwatchRoot(dir_ / "missing"));
  fs::create_directory(Native(first + "\\x"));
  Await({Kind::kCreate, {first + "\\x"}});

  EXPECT_TRUE(controller_.UnwatchRoot(first + "\\"));  // a trailing separator names the same root
  Await({Kind::kOther, {std::string(kUnwatchMarker)}});
  EXPECT_FALSE(controller_.UnwatchRoot(first));  // its watch is gone, though it is still remembered
  fs::create_directory(Native(first + "\\y"));
  fs::create_directory(Native(second + "\\z"));
  Await({Kind::kCreate, {second + "\\z"}}, {first});
  // Non-recursive: what happens inside a subdirectory is not reported (the subdirectory's own
  // change of time may be).
  fs::create_directory(Native(second + "\\z\\deeper"));
  fs::remove(Native(second + "\\z\\deeper"));
  fs::remove(Native(second + "\\z"));
  Await({Kind::kRemove, {second + "\\z"}}, {first, second + "\\z\\deeper"});
  // All roots: "first", still remembered, fails again; the set is empty afterwards.
  EXPECT_FALSE(controller_.UnwatchRoot("/"));
  Await({Kind::kOther, {std::string(kUnwatchMarker)}}, {first});
  EXPECT_TRUE(controller_.UnwatchRoot("/"));
  EXPECT_FALSE(controller_.UnwatchRoot(second));
}

// A file root reports its own changes under the root as named (here in another case than the
// file's), not those of its neighbours.
TEST_F(WatchedRoots, AFileRootReportsItsOwnChangesOnly) {
  const std::string file = dir_ / "watched.txt", root = dir_ / "Watched.TXT", neighbour = dir_ / "neighbour.txt";
  Write(file, "1");
  Write(neighbour, "1");
  ASSERT_EQ(std::get<std::uint32_t>(controller_.AddRoots({{root, true}})), 1u);
  Write(neighbour, "changed", std::ios::app);
  Write(file, "changed", std::ios::app);
  Await({Kind::kModify, {root}}, {neighbour, file});
  fs::remove(Native(neighbour));
  fs::remove(Native(file));
  Await({Kind::kRemove, {root}}, {neighbour, file});
  EXPECT_TRUE(controller_.UnwatchRoot(root));
}

}  // namespace
