// Published databases are read from other threads while the single writer makes the next ones from
// them: the writer forks the containers that readers are reading.

#include "kernel/tendrildb/tests/test_schema.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace {

using namespace tendrildb;
using namespace tendrildb::testing;

// Hands the latest database from the writer to the readers. The mutex covers just the copy or swap
// of the pointer, so reads of the database itself run unlocked, and a reader's copy keeps its
// database alive after set() has replaced it.
class Published {
 public:
  explicit Published(std::shared_ptr<const DB> db) : db_(std::move(db)) {}
  std::shared_ptr<const DB> get() const {
    std::lock_guard lock(mutex_);
    return db_;
  }
  void set(std::shared_ptr<const DB> db) {
    std::lock_guard lock(mutex_);
    db_ = std::move(db);
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const DB> db_;
};

TEST(ConcurrentReads, ReadersOfPublishedDatabasesAreNeverDisturbedByTheWriter) {
  const auto& p = PersonType::get();
  EntityPtr ada;
  const auto first = RunChange(SchemaDb(), [&](const ChangeScope& s) {
                       ada = p.new_(s, [&](EntityBuilder::Target& t) {
                         t.set(p.name, "ada");
                         t.set(p.tags, {"t0"});
                       });
                     }).dbAfter;
  Published published(first);
  std::atomic<bool> done{false};
  // Readers count failures here, and the main thread checks the total once they have joined.
  std::atomic<int> mismatches{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        // One pointer serves the whole pass: were the lookup to fetch a newer database, the tag
        // just read could already be gone from it and count as a mismatch.
        const auto db = published.get();
        // Each published database holds exactly one tag on ada, "t<n>", and ada is found by it.
        const auto tags = EntityAttributeFuncs::get(*db, *ada, p.tags);
        if (tags.size() != 1) {
          ++mismatches;
          continue;
        }
        const auto found = EntityAttributeFuncs::lookup(*db, p.tags, tags[0]);
        if (found.size() != 1 || found[0]->eid() != ada->eid()) ++mismatches;
        // Every later database descends from first, yet it must still show "t0" however many
        // changes have run.
        if (EntityAttributeFuncs::get(*first, *ada, p.tags) != std::vector<std::string>{"t0"}) ++mismatches;
      }
    });
  }
  auto db = first;
  for (int n = 1; n <= 300; ++n) {
    db = RunChange(db, [&](const ChangeScope& s) {
           ChangeScopeFuncs::set(s, *ada, p.tags, {"t" + std::to_string(n)});
           // Nicks repeat every seven changes (n = 7 gives "n0", n = 8 gives "n1"), while each tag
           // is new.
           ChangeScopeFuncs::set(s, *ada, p.nick, std::optional<std::string>("n" + std::to_string(n % 7)));
         }).dbAfter;
    published.set(db);
  }
  // Must come before the joins, since readers loop until they see it. The joins in turn must
  // finish before the locals that the readers hold by reference go away.
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(EntityAttributeFuncs::get(*db, *ada, p.tags), (std::vector<std::string>{"t300"}));
}

}  // namespace
