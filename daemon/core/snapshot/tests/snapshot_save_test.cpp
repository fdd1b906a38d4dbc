#include "snapshot_fixture.h"

#include "applib/json/json_files.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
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

// The writer process of the crash test: saves three states in turn until it is killed.
TEST(CrashSafety, WriterLoop) {
  const char* target = std::getenv("SNAPSHOT_WRITER_TARGET");
  if (target == nullptr) GTEST_SKIP() << "run by CrashSafety.KilledWriterNeverLeavesAPartialFile";
  const std::vector<std::shared_ptr<const DB>> states = {PeopleDb(300, 1), PeopleDb(5, 2), PeopleDb(1200, 3)};
  for (size_t i = 0;; ++i) SnapshotStorageFuncs::saveSnapshot(target, *DaemonKey(), states[i % states.size()]);
}

TEST(CrashSafety, KilledWriterNeverLeavesAPartialFile) {
  const TempDir dir;
  const auto path = dir.path() / "tendril" / "db.json";
  std::vector<json> states;
  for (auto [count, generation] : {std::pair{300, 1}, std::pair{5, 2}, std::pair{1200, 3}}) {
    states.push_back(json::parse(SnapshotFileFuncs::buildCustomJsonSnapshot(*PeopleDb(count, generation), *DaemonKey()).dump()));
  }
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string env = "SNAPSHOT_WRITER_TARGET=" + path.string();
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  envp.push_back(const_cast<char*>(env.c_str()));
  envp.push_back(nullptr);
  std::string filter = "--gtest_filter=CrashSafety.WriterLoop";
  char* argv[] = {const_cast<char*>(self.c_str()), filter.data(), nullptr};

  std::mt19937 random(12345);
  int kills = 0, seen = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(150);
  while (kills < 200 && std::chrono::steady_clock::now() < deadline) {
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    // Start-up takes a while; the kill lands anywhere in the first stretch of saves.
    std::this_thread::sleep_for(std::chrono::microseconds(20000 + random() % 60000));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ++kills;
    if (!std::filesystem::exists(path)) continue;
    ++seen;
    const std::string text = ReadFile(path);
    json parsed;
    ASSERT_NO_THROW(parsed = json::parse(text)) << "after kill " << kills << ": " << text.size() << " bytes";
    EXPECT_TRUE(std::find(states.begin(), states.end(), parsed) != states.end()) << "after kill " << kills;
    const auto loaded = SnapshotFileFuncs::loadSnapshot(path, *DaemonKey());
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(loaded->entities.size() == 300 || loaded->entities.size() == 5 || loaded->entities.size() == 1200);
  }
  EXPECT_GE(kills, 200);
  EXPECT_GT(seen, 150);
}

}  // namespace
}  // namespace app::daemon::tendril::testing
