#include "snapshot_fixture.h"

#include "daemon/entities/testsupport/kernel_test_support.h"
#include "kernel/transactor/change_funcs.h"
#include "kernel/transactor/kernel_types.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>

namespace app::daemon::tendril::testing {
namespace {

using namespace std::chrono_literals;
using quill::kernel::ChangeFuncs;
using quill::kernel::TransactorPtr;
using quill::runtime::Scope;
using quill::runtime::Task;

template <class F>
void InKernel(F body) {
  auto registerTypes = [](const ChangeScope& scope) {
    scope.registerMixin(Durable());
    scope.register_(PersonType::get());
    scope.register_(NoteType::get());
    scope.register_(ExtraType::get());
    scope.register_(PlainType::get());
  };
  app::entities::testing::InKernelWith(registerTypes, body, {.uniqueAttributes = false, .durableMixin = false});
}

// One daemon run over `dataDir`: runs `work`, then ends as `work` ends.
void DaemonRun(const std::filesystem::path& dataDir, std::function<Task<bool>()> work) {
  const auto path = SnapshotStorageFuncs::snapshotPath(dataDir);
  InKernel([&](Scope, TransactorPtr) -> Task<void> {
    try {
      const quill::kernel::StorageTiming timing{50, 1000};
      co_await SnapshotStorageFuncs::withDaemonJsonStorage<bool>(path, DaemonKey(), timing, work);
    } catch (const quill::runtime::CancellationException&) {
    }
  });
}

// Whether `path` comes into place (a save renames its temporary file there), told by inotify; false
// when no such event comes within 20 s.
bool AwaitFile(const std::filesystem::path& path) {
  const int fd = ::inotify_init1(IN_CLOEXEC);
  if (fd < 0) return false;
  std::filesystem::create_directories(path.parent_path());  // the save makes it too; a watch needs it
  if (::inotify_add_watch(fd, path.parent_path().c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
    ::close(fd);
    return false;
  }
  bool found = std::filesystem::exists(path);  // after the watch is set, so no event is missed
  alignas(inotify_event) char events[4096];
  while (!found) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 20000) <= 0 || ::read(fd, events, sizeof events) <= 0) break;
    found = std::filesystem::exists(path);
  }
  ::close(fd);
  return found;
}

// The same from a task: the wait blocks a thread of the blocking pool, not the caller's.
Task<bool> AwaitFileInTask(const std::filesystem::path& path) {
  co_return co_await quill::runtime::WithContext(quill::runtime::Context(quill::runtime::dispatchers::Blocking()),
                                                 [&path]() -> Task<bool> { co_return AwaitFile(path); });
}

TEST(DaemonSnapshotStorage, FirstRunSavesAfterAChangeAndTheNextRunRestores) {
  CapturedLog log;
  const TempDir dir;
  const auto path = SnapshotStorageFuncs::snapshotPath(dir.path());
  DaemonRun(dir.path(), [&]() -> Task<bool> {
    EXPECT_FALSE(std::filesystem::exists(path));  // nothing is created by reading
    co_await ChangeFuncs::change([](const ChangeScope& s) {
      auto ann = NewPerson(s, "person-a", "Ann");
      NewNote(s, "note-b", "Hello", {"x"}, ann, "z");
    });
    EXPECT_TRUE(co_await AwaitFileInTask(path));
    // Changed less than the save delay before an orderly stop (a cancellation): still saved.
    co_await ChangeFuncs::change([](const ChangeScope& s) { NewPerson(s, "person-c", "Cid"); });
    throw quill::runtime::CancellationException("idle exit");
  });
  const auto saved = nlohmann::json::parse(ReadFile(path));
  EXPECT_EQ(saved.at("demo.Person").size(), 2u);

  DaemonRun(dir.path(), [&]() -> Task<bool> {
    const auto db = ChangeFuncs::lastKnownDb(*co_await quill::kernel::TransactorFuncs::transactor());
    const auto note = DBUtilFuncs::lookupOne(*db, Durable().Id.attr(), Value("note-b"));
    EXPECT_TRUE(note.has_value());
    if (note) {
      const auto author = DBUtilFuncs::getOne(*db, *note, NoteType::get().author.attr());
      EXPECT_EQ(author->AsInt(), DBUtilFuncs::lookupOne(*db, Durable().Id.attr(), Value("person-a")));
      // Restored entities carry the key again, so changing them saves.
      EXPECT_TRUE(DBUtilFuncs::getOne(*db, *note, Durable().StorageKeyAttr.attr()).has_value());
    }
    co_return true;
  });
  EXPECT_EQ(nlohmann::json::parse(ReadFile(path)), saved);
  EXPECT_TRUE(BadSiblings(path).empty());
}

TEST(DaemonSnapshotStorage, ARefusedFileIsKeptAsideAndNotOverwritten) {
  CapturedLog log;
  const TempDir dir;
  const auto path = SnapshotStorageFuncs::snapshotPath(dir.path());
  WriteFile(path, R"({"@schemaVersion":2,"@schema":{},"future":{}})");
  DaemonRun(dir.path(), [&]() -> Task<bool> {
    co_await ChangeFuncs::change([](const ChangeScope& s) { NewPerson(s, "person-a", "Ann"); });
    co_return true;
  });
  const auto bad = BadSiblings(path);
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(ReadFile(bad[0]), R"({"@schemaVersion":2,"@schema":{},"future":{}})");
  EXPECT_EQ(nlohmann::json::parse(ReadFile(path)).at("demo.Person").size(), 1u);
}

}  // namespace
}  // namespace app::daemon::tendril::testing
