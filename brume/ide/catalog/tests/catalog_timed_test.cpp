// Catalogues on a host of the test process whose timers the test moves on: the hourly refresh, the
// local registry file's watch and its digest, and an open that a busy channel does not take in time.
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include "brume/ide/catalog/catalog_kind.h"
#include "brume/ide/catalog/tests/catalog_ide.h"
#include "brume/ide/tests/in_process_ide.h"

namespace brume::catalog::testing {
namespace {

namespace fs = std::filesystem;
using internal::CatalogChannel;
using internal::CatalogContext;
using internal::WatchSlot;

const char* kOtherRegistry = R"({"version":"1","agents":[
  {"id":"b","name":"B","version":"1","description":"d","distribution":{"npx":{"package":"p"}}}]})";

struct CatalogTimed : ::testing::Test {
  fs::path dir;
  std::unique_ptr<Ide> connection = std::make_unique<Ide>(InProcessIde::library());
  Ide& ide = *connection;

  void SetUp() override {
    InProcessIde::timers().wait_for_none();  // the channels of earlier tests are gone
    dir = fs::temp_directory_path() / ("catalog-timed-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override {
    connection.reset();
    InProcessIde::wait_for_workers_to_end();
    fs::remove_all(dir);
  }

  std::string last_open;  // the answer of the last open
  std::string open(const std::string& extra = "") {
    Value r = ide.call("x-brume-ide/acpCatalogOpen", "bmhp-root://",
                       R"("paths":{"installedFile":)" + json::quoted((dir / "installed.json").string()) + "}" + extra);
    last_open = json::write(r);
    return text_at(r, {"channel"});
  }
  // Reports a local registry file as the source and starts the runtime; waits for the startup refresh.
  void start_with_local_registry(const std::string& uri, const fs::path& registry) {
    EXPECT_EQ(ide.act(uri, R"({"type":"x-brume-ide/acpReportConfiguration","configuration":{"path":)" +
                               json::quoted(registry.string()) + "}}"),
              "");
    EXPECT_EQ(ide.act(uri, std::string(R"({"type":"x-brume-ide/acpReportGovernance","governance":)") + kGovernance + "}"), "");
    EXPECT_EQ(ide.act(uri, R"({"type":"x-brume-ide/acpStartRuntime"})"), "");
    EXPECT_EQ(json::write(*member(next_refresh(), {"last"})), R"({"result":"success","trigger":"startup"})");
  }
  // The refresh section once a refresh has ended.
  Value next_refresh() {
    Value a = ide.change("x-brume-ide/acpRegistryRefreshChanged",
                         [](const Value& a) { return !member(a, {"registryRefresh", "last"})->is_null() &&
                                                     member(a, {"registryRefresh", "inFlight"})->is_null(); });
    return *member(a, {"registryRefresh"});
  }
  std::shared_ptr<CatalogChannel> channel(const std::string& uri) {
    auto& host = *InProcessIde::host();
    std::lock_guard lock(host.state_mutex);
    return std::static_pointer_cast<CatalogChannel>(host.state.registry.at(uri).channel);
  }
  // Runs `look` on the channel's turn and gives its result.
  template <class T>
  T on_turn(const std::string& uri, std::function<T(CatalogContext&)> look) {
    auto result = std::make_shared<std::promise<T>>();
    channel(uri)->queue_event([result, look](CatalogContext& ctx, internal::Fx&) { result->set_value(look(ctx)); });
    return result->get_future().get();
  }
  // Holds the channel's turn from when it has begun until the promise given back is set.
  std::shared_ptr<std::promise<void>> hold_turn(CatalogChannel& live) {
    auto held = std::make_shared<std::promise<void>>();
    auto entered = std::make_shared<std::promise<void>>();
    live.queue_event([release = held->get_future().share(), entered](CatalogContext&, internal::Fx&) {
      entered->set_value();
      release.wait();
    });
    entered->get_future().wait();
    return held;
  }
  void wait_watching(const std::string& uri, size_t slot) {
    // Each look is a turn of the channel: the watch job's completion comes as one of them.
    while (on_turn<WatchSlot::Phase>(uri, [slot](CatalogContext& ctx) { return ctx.slots[slot].phase; }) !=
           WatchSlot::Phase::Watching) {
    }
  }
};

void save(const fs::path& file, const std::string& text) {
  std::ofstream(file.string() + ".new") << text;
  fs::rename(file.string() + ".new", file);
}

TEST_F(CatalogTimed, TheRegistryIsRefreshedEveryHour) {
  const fs::path registry = dir / "registry.json";
  save(registry, kRegistry);
  const std::string uri = open();
  start_with_local_registry(uri, registry);
  auto& timers = InProcessIde::timers();
  EXPECT_EQ(timers.wait_for_scheduled(1), std::chrono::hours(1));
  save(registry, kOtherRegistry);  // not watched: only the hour brings it
  timers.advance(std::chrono::hours(1));
  Value refresh = next_refresh();
  EXPECT_EQ(json::write(refresh), R"({"generation":2,"inFlight":null,"last":{"result":"success","trigger":"scheduled"}})");
  ide.change("x-brume-ide/acpRegistryChanged", [](const Value& a) { return json::write(a).find(R"("id":"b")") != std::string::npos; });
  // The next hour is planned again.
  EXPECT_EQ(timers.wait_for_scheduled(1), std::chrono::hours(1));
}

TEST_F(CatalogTimed, TheLocalRegistryFileRefreshesOnlyWhenItsContentChanges) {
  const fs::path registry = dir / "registry.json";
  save(registry, kRegistry);
  const std::string uri = open(R"(,"watch":true)");
  start_with_local_registry(uri, registry);
  wait_watching(uri, 2);
  // The same bytes saved again (a new file, so the watcher reports it) start nothing; the check of
  // the files compares the digest the same way and answers after it.
  save(registry, kRegistry);
  EXPECT_EQ(json::write(ide.call("x-brume-ide/acpCheckFiles", uri, "")), "{}");
  EXPECT_EQ(on_turn<uint64_t>(uri, [](CatalogContext& ctx) { return ctx.state->flight_counter; }), 1u);
  save(registry, kOtherRegistry);
  EXPECT_EQ(json::write(next_refresh()), R"({"generation":2,"inFlight":null,"last":{"result":"success","trigger":"forced"}})");
  ide.change("x-brume-ide/acpRegistryChanged", [](const Value& a) { return json::write(a).find(R"("id":"b")") != std::string::npos; });
  // A file that goes counts as a change (its digest is none), and so does its return.
  fs::remove(registry);
  EXPECT_EQ(text_at(next_refresh(), {"generation"}), "3");
  save(registry, kRegistry);
  EXPECT_EQ(text_at(next_refresh(), {"generation"}), "4");
}

TEST_F(CatalogTimed, AnOpenThatTheLiveChannelDoesNotTakeInTimeFails) {
  auto& limit = internal::shared_data().join_limit;
  const auto kept = limit;
  limit = std::chrono::milliseconds(200);
  const std::string uri = open();
  // The channel's turn is held until the joining open has given up.
  auto held = hold_turn(*channel(uri));
  Value refused = ide.call("x-brume-ide/acpCatalogOpen", "bmhp-root://",
                           R"("paths":{"installedFile":)" + json::quoted((dir / "installed.json").string()) + "}");
  EXPECT_EQ(reason(refused), "timeout: the catalog channel " + uri + " did not take the open in 200ms");
  held->set_value();
  EXPECT_EQ(open(), uri) << "the channel and its entry stay";
  limit = kept;
}

// An open that waits for a busy channel's turn holds up no open of another installed file.
TEST_F(CatalogTimed, AnOpenOfAnotherFileProceedsWhileAJoinWaits) {
  const std::string uri = open();
  auto live = channel(uri);
  auto held = hold_turn(*live);
  const int join = ide.send_request("x-brume-ide/acpCatalogOpen", "bmhp-root://",
                                    R"("paths":{"installedFile":)" + json::quoted((dir / "installed.json").string()) + "}");
  while (live->waiting_jobs() < 1) std::this_thread::yield();  // the join waits for the turn
  Value other = ide.call("x-brume-ide/acpCatalogOpen", "bmhp-root://",
                         R"("paths":{"installedFile":)" + json::quoted((dir / "other-installed.json").string()) + "}");
  const std::string other_uri = text_at(other, {"channel"});
  // Only now is the busy turn let go: the join was still waiting when the other open answered.
  held->set_value();
  EXPECT_EQ(text_at(ide.reply(join), {"channel"}), uri);
  EXPECT_EQ(other_uri.rfind("x-brume-ide:/acpCatalog/", 0), 0u) << json::write(other);
  EXPECT_NE(other_uri, uri);
}

TEST_F(CatalogTimed, AJoinThatMeetsTheCloseOpensANewChannel) {
  const std::string uri = open();
  auto live = channel(uri);
  // The channel's turn is held while its close and then a joining open queue up behind it.
  auto held = hold_turn(*live);
  live->closed();  // what the host does as the last subscriber leaves, while the table still names it
  auto joined = std::async(std::launch::async, [this] { return open(); });
  while (live->waiting_jobs() < 2) std::this_thread::yield();
  held->set_value();
  const std::string fresh = joined.get();
  EXPECT_EQ(fresh.rfind("x-brume-ide:/acpCatalog/", 0), 0u) << last_open;
  EXPECT_NE(fresh, uri);
  EXPECT_EQ(json::write(ide.call("x-brume-ide/acpCheckFiles", fresh, "")), "{}");
  EXPECT_EQ(open(), fresh) << "the new channel is the one later opens join";
}

}  // namespace
}  // namespace brume::catalog::testing
