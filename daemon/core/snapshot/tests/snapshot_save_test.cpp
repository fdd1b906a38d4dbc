#include "snapshot_fixture.h"

#include "applib/json/json_files.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <random>
#include <thread>

extern char** environ;

namespace app::daemon::tendril::testing {
namespace {

using app::logger::Level;
using nlohmann::json;

// `count` people with the daemon's key, and a generation marker in every name.
std::shared_ptr<const DB> PeopleDb(int count, int generation) {
  return ChangeFuncs::change(SchemaDb(), 1, false, [&](const ChangeScope& s) {
           for (int i = 0; i < count; ++i) {
             NewPerson(s, "p" + std::to_string(i), "gen" + std::to_string(generation) + "-" + std::to_string(i));
           }
         }).dbAfter;
}

TEST(SaveSnapshot, WritesTheDocumentAndCreatesTheDirectory) {
  CapturedLog log;
  const TempDir dir;
  const auto path = SnapshotStorageFuncs::snapshotPath(dir.path());
  EXPECT_EQ(path, dir.path() / "tendril" / "db.json");
  SnapshotStorageFuncs::saveSnapshot(path, *DaemonKey(), ExampleDb());
  EXPECT_EQ(json::parse(ReadFile(path)), json::parse(SnapshotFileFuncs::buildCustomJsonSnapshot(*ExampleDb(), *DaemonKey()).dump()));
  EXPECT_TRUE(log.messages(Level::ERROR).empty());
  // A temporary file left by an interrupted save neither disturbs loading nor the next save.
  WriteFile(libraries::ex::serialization::json::temporarySibling(path), "{\"half");
  const auto loaded = SnapshotFileFuncs::loadSnapshot(path, *DaemonKey());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->entities.size(), 2u);
  SnapshotStorageFuncs::saveSnapshot(path, *DaemonKey(), PeopleDb(1, 0));
  EXPECT_EQ(json::parse(ReadFile(path)).at("demo.Person").size(), 1u);
}

TEST(SaveSnapshot, FailuresAreLoggedAndLeaveTheFileAsItWas) {
  CapturedLog log;
  const TempDir dir;
  const auto path = dir.path() / "tendril" / "db.json";
  WriteFile(path, "previous");
  class Clash final : public DurableEntityType {
   public:
    Clash() : DurableEntityType("demo.Clash2", "demo", reifyAs<kExtra>(), {&PersonType::get()}) {}
  };
  static const auto* clash = new Clash();
  const auto unbuildable = ChangeFuncs::change(SchemaDb(), 1, false, [](const ChangeScope& s) {
                             s.register_(*clash);
                             NewPerson(s, "person-a", "Ann");
                             clash->new_(s, [&](EntityBuilder::Target& b) {
                               b.set(PersonType::get().name, "x");
                               b.set(Durable().StorageKeyAttr, std::optional<StorageKeyPtr>(DaemonKey()));
                             });
                           }).dbAfter;
  SnapshotStorageFuncs::saveSnapshot(path, *DaemonKey(), unbuildable);
  EXPECT_EQ(log.messages(Level::ERROR), std::vector<std::string>{"Failed to build DB snapshot"});
  EXPECT_EQ(ReadFile(path), "previous");
  // The thread's database context is put back after the build.
  EXPECT_EQ(DbContext::threadBoundOrNull(), nullptr);

  // The target is a directory: the move fails, the old content stays.
  const auto blocked = dir.path() / "blocked";
  std::filesystem::create_directories(blocked / "inside");
  SnapshotStorageFuncs::saveSnapshot(blocked, *DaemonKey(), ExampleDb());
  EXPECT_EQ(log.messages(Level::ERROR).back(), "Failed to save DB snapshot");
  EXPECT_TRUE(std::filesystem::is_directory(blocked / "inside"));
}

// The crash test's writer process: saves three states in turn until it is killed, writing 'b' to the
// signal descriptor before each save and 'e' after it.
TEST(CrashSafety, WriterLoop) {
  const char* target = std::getenv("SNAPSHOT_WRITER_TARGET");
  const char* signal_fd = std::getenv("SNAPSHOT_WRITER_SIGNAL_FD");
  if (target == nullptr || signal_fd == nullptr) GTEST_SKIP() << "run by CrashSafety.KilledWriterNeverLeavesAPartialFile";
  const int signals = std::atoi(signal_fd);
  const std::vector<std::shared_ptr<const DB>> states = {PeopleDb(300, 1), PeopleDb(5, 2), PeopleDb(1200, 3)};
  for (size_t i = 0;; ++i) {
    if (::write(signals, "b", 1) != 1) return;
    SnapshotStorageFuncs::saveSnapshot(target, *DaemonKey(), states[i % states.size()]);
    if (::write(signals, "e", 1) != 1) return;
  }
}

// The writer of the crash test as a child process, with the read end of its signals.
class Writer {
 public:
  static constexpr int kSignalFd = 63;  // where the child finds the write end

  explicit Writer(const std::filesystem::path& target) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<std::string> env{"SNAPSHOT_WRITER_TARGET=" + target.string(),
                                 "SNAPSHOT_WRITER_SIGNAL_FD=" + std::to_string(kSignalFd)};
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=CrashSafety.WriterLoop";
    char* argv[] = {const_cast<char*>(self.c_str()), filter.data(), nullptr};
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    EXPECT_NE(ends[1], kSignalFd);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], kSignalFd);
    EXPECT_EQ(posix_spawn(&pid_, self.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    signals_ = ends[0];
  }
  ~Writer() {
    if (pid_ > 0) Kill();
    ::close(signals_);
  }

  // The next signal, or 0 when none comes within the time a loaded machine may need.
  char Next() {
    pollfd ready{signals_, POLLIN, 0};
    if (::poll(&ready, 1, 60000) <= 0) return 0;
    char signal = 0;
    return ::read(signals_, &signal, 1) == 1 ? signal : 0;
  }
  // Waits for the start of the `n`th save (from 1).
  bool AwaitSaveStart(int n) {
    for (char signal; (signal = Next()) != 0;)
      if (signal == 'b' && ++starts_ == n) return true;
    return false;
  }
  // Kills and reaps the writer; returns whether it was inside a save then.
  bool Kill() {
    EXPECT_EQ(::kill(pid_, SIGKILL), 0);
    int status = 0;
    EXPECT_EQ(::waitpid(pid_, &status, 0), pid_);
    pid_ = -1;
    char last = 'b';
    for (char signal; ::read(signals_, &signal, 1) == 1;) last = signal;  // the dead writer's end is closed
    return last == 'b';
  }

 private:
  pid_t pid_ = -1;
  int signals_ = -1;
  int starts_ = 0;
};

// Kills of the writer at random points of its saves never leave a partial or mixed file. The default
// run is short; VELMORA_CRASH_KILLS=1000 runs the long form.
TEST(CrashSafety, KilledWriterNeverLeavesAPartialFile) {
  const TempDir dir;
  const auto path = dir.path() / "tendril" / "db.json";
  const auto temporary = libraries::ex::serialization::json::temporarySibling(path);
  std::vector<json> states;
  for (auto [count, generation] : {std::pair{300, 1}, std::pair{5, 2}, std::pair{1200, 3}}) {
    states.push_back(json::parse(SnapshotFileFuncs::buildCustomJsonSnapshot(*PeopleDb(count, generation), *DaemonKey()).dump()));
  }
  const char* requested = std::getenv("VELMORA_CRASH_KILLS");
  const int target_kills = requested != nullptr ? std::max(1, std::atoi(requested)) : 40;

  // How long each state's save takes in this build on this machine: the range of the kill points.
  std::chrono::microseconds save_time[3]{};
  {
    Writer writer(path);
    for (int save = 0; save < 6; ++save) {
      ASSERT_EQ(writer.Next(), 'b') << "the writer did not start";
      const auto started = std::chrono::steady_clock::now();
      ASSERT_EQ(writer.Next(), 'e');
      save_time[save % 3] = std::max(save_time[save % 3], std::chrono::duration_cast<std::chrono::microseconds>(
                                                              std::chrono::steady_clock::now() - started));
    }
  }

  // Kills go on past the target until enough of them landed while a file was being written: how many do
  // depends on the machine's load, not on the code under test.
  const int needed_during_write = std::max(1, target_kills / 10);
  const int kill_limit = target_kills * 25;
  std::mt19937 random(12345);
  int kills = 0, during_write = 0, during_save = 0, seen = 0;  // seen: kills after which a file was there
  while (kills < kill_limit && (kills < target_kills || during_write < needed_during_write)) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    Writer writer(path);
    // Into one of the first three saves, each of a different state, at a random point.
    const int save = 1 + static_cast<int>(random() % 3);
    ASSERT_TRUE(writer.AwaitSaveStart(save)) << "the writer did not start save " << save;
    const auto range = std::max<std::int64_t>(save_time[(save - 1) % 3].count(), 1);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % range));  // the kill point, not a barrier
    during_save += writer.Kill();
    ++kills;
    if (std::filesystem::exists(temporary)) ++during_write;  // killed between creating and moving the file
    if (!std::filesystem::exists(path)) {
      EXPECT_EQ(save, 1) << "after kill " << kills << ": a completed save left no file";
      continue;
    }
    ++seen;
    const std::string text = ReadFile(path);
    json parsed;
    ASSERT_NO_THROW(parsed = json::parse(text)) << "after kill " << kills << ": " << text.size() << " bytes";
    EXPECT_TRUE(std::find(states.begin(), states.end(), parsed) != states.end()) << "after kill " << kills;
    const auto loaded = SnapshotFileFuncs::loadSnapshot(path, *DaemonKey());
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(loaded->entities.size() == 300 || loaded->entities.size() == 5 || loaded->entities.size() == 1200);
  }
  RecordProperty("kills", kills);
  RecordProperty("kills_during_save", during_save);
  RecordProperty("kills_during_write", during_write);
  std::cout << kills << " kills, " << during_save << " inside a save, " << during_write
            << " while the new file was being written\n";
  EXPECT_GE(kills, target_kills);
  EXPECT_GT(seen, 0);
  EXPECT_GE(during_write, needed_during_write) << "too few of " << kills << " kills landed while a file was being written";
}

}  // namespace
}  // namespace app::daemon::tendril::testing
