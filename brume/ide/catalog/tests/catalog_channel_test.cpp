// Plays the IDE against the built library: opens catalogues, reports the policy, starts the runtime,
// answers the registry downloads and follows the published sections.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <sys/stat.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>

#include "brume/ide/json/reader.h"
#include "brume/ide/json/value.h"
#include "brume/ide/catalog/tests/catalog_ide.h"
#include "brume/ide/tests/ide_connection.h"
#include "brume/ide/tests/ide_library.h"

namespace brume::catalog::testing {
namespace {

namespace fs = std::filesystem;
using json::Value;

// The library's worker threads may still hash when the program exits: OpenSSL must not free its
// tables under them at exit.
[[maybe_unused]] const bool kOpensslKeptAtExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

IdeLibrary& ide() {
  // The test build of the library reads its download time limit once, at the first catalogue.
  static bool set = (::setenv("BRUME_IDE_DOWNLOAD_LIMIT_MS", "300", 1), ::setenv("BRUME_IDE_LIBRARY", BRUME_IDE_LIBRARY_PATH, 1), true);
  (void)set;
  return IdeLibrary::get();
}

struct CatalogChannels : ::testing::Test {
  fs::path dir;
  void SetUp() override {
    ide();
    dir = fs::temp_directory_path() / ("catalog-channel-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string paths(const std::string& installed, const std::string& extra = "") {
    return R"("paths":{"installedFile":)" + json::quoted((dir / installed).string()) + extra + "}";
  }
  std::string path_member(const char* key, const fs::path& p) { return std::string(",\"") + key + "\":" + json::quoted(p.string()); }
  // Opens a catalogue reported as unmanaged with a registry URL; gives its URI.
  std::string open_reported(Ide& ide_side, const std::string& installed, const std::string& extra = "") {
    Value r = ide_side.call("x-brume-ide/acpCatalogOpen", "bmhp-root://", paths(installed, extra));
    const std::string uri = text_at(r, {"channel"});
    EXPECT_EQ(uri.rfind("x-brume-ide:/acpCatalog/", 0), 0u) << json::write(r);
    EXPECT_EQ(ide_side.act(uri, R"({"type":"x-brume-ide/acpReportConfiguration","configuration":{"url":"https://r.test/registry.json"}})"), "");
    EXPECT_EQ(ide_side.act(uri, std::string(R"({"type":"x-brume-ide/acpReportGovernance","governance":)") + kGovernance + "}"), "");
    return uri;
  }
  // The next log line of the category "acp", which the catalogue logs as warnings.
  static std::string acp_log(Ide& ide_side) {
    Value log = ide_side.await([](const Value& m) {
      return text_at(m, {"method"}) == "x-brume-ide/log" && text_at(m, {"params", "category"}) == "acp";
    });
    EXPECT_EQ(text_at(log, {"params", "level"}), "warn") << json::write(log);
    return text_at(log, {"params", "message"});
  }
  static std::string last_refresh(Ide& ide_side) {
    Value a = ide_side.change("x-brume-ide/acpRegistryRefreshChanged",
                              [](const Value& a) { return !member(a, {"registryRefresh", "last"})->is_null(); });
    return json::write(*member(a, {"registryRefresh", "last"}));
  }
};

TEST_F(CatalogChannels, StartupDownloadShowsTheRegistryAndWritesTheCache) {
  Ide ide_side;
  const std::string uri = open_reported(ide_side, "installed.json", path_member("cacheDir", dir / "cache"));
  EXPECT_EQ(ide_side.act(uri, R"({"type":"x-brume-ide/acpStartRuntime"})"), "");
  ide_side.change("x-brume-ide/acpRuntimeChanged", [](const Value& a) { return text_at(a, {"runtime", "started"}) == "true"; });
  Value request = ide_side.download_request();
  EXPECT_EQ(json::write(*request.find("params")),
            R"({"channel":")" + uri + R"(","trigger":"startup","uri":"https://r.test/registry.json"})");
  ide_side.answer_good(request);
  Value shown = ide_side.change("x-brume-ide/acpRegistryChanged",
                                [](const Value& a) { return text_at(a, {"registry", "status"}) == "ready"; });
  EXPECT_EQ(text_at(shown, {"registry", "origin"}), "customUrl");
  EXPECT_EQ(text_at(*member(shown, {"registry", "catalog", "agents"})->as_array().data(), {"id"}), "a");
  Value refreshed = ide_side.change("x-brume-ide/acpRegistryRefreshChanged",
                                    [](const Value& a) { return !member(a, {"registryRefresh", "last"})->is_null(); });
  EXPECT_EQ(json::write(*member(refreshed, {"registryRefresh"})),
            R"({"generation":1,"inFlight":null,"last":{"result":"success","trigger":"startup"}})");
  // The flight ended after the cache write: the cache holds the one source.
  EXPECT_TRUE(fs::is_regular_file(dir / "cache" / ("registry-" + sha256_hex("Remote(url=https://r.test/registry.json, format=AUTO)") + ".json")));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "cache"), fs::directory_iterator()), 1);
  // A second start from the same connection is accepted; from another one refused.
  EXPECT_EQ(ide_side.act(uri, R"({"type":"x-brume-ide/acpStartRuntime"})"), "");
  Ide other;
  EXPECT_EQ(text_at(other.call("subscribe", uri, ""), {"state", "runtime", "started"}).empty(), false);
  EXPECT_EQ(other.act(uri, R"({"type":"x-brume-ide/acpStartRuntime"})"), "runtimeStarted");

  // Another catalogue over the same cache shows the cached registry before its download fails.
  const std::string second = open_reported(other, "second.json", path_member("cacheDir", dir / "cache"));
  EXPECT_EQ(other.act(second, R"({"type":"x-brume-ide/acpStartRuntime"})"), "");
  other.change("x-brume-ide/acpRegistryChanged", [](const Value& a) { return text_at(a, {"registry", "status"}) == "ready"; });
  other.respond(other.download_request(), R"("error":{"code":-1,"message":"offline","data":{"reason":"network"}})");
  Value failed = other.change("x-brume-ide/acpRegistryRefreshChanged",
                              [](const Value& a) { return !member(a, {"registryRefresh", "last"})->is_null(); });
  EXPECT_EQ(json::write(*member(failed, {"registryRefresh", "last"})), R"({"reason":"network","result":"failed","trigger":"startup"})");
}

TEST_F(CatalogChannels, RefreshRequestsGetTheOutcomeOfTheirFlight) {
  Ide ide_side;
  const std::string uri = open_reported(ide_side, "installed.json");
  EXPECT_EQ(reason(ide_side.call("x-brume-ide/acpRegistryRefresh", uri, R"("trigger":"forced")")),
            "notStarted: the runtime of the catalog did not start");
  EXPECT_EQ(ide_side.act(uri, R"({"type":"x-brume-ide/acpStartRuntime"})"), "");
  ide_side.answer_good(ide_side.download_request());
  ide_side.change("x-brume-ide/acpRegistryChanged", [](const Value& a) { return text_at(a, {"registry", "status"}) == "ready"; });

  struct Case {
    const char* name;
    std::string answer;  // none: no answer within the download limit
    const char* outcome;
  };
  const Case cases[] = {
      {"network error", R"("error":{"code":-1,"message":"offline","data":{"reason":"network"}})",
       R"({"reason":"network","result":"failed"})"},
      {"bad base64", R"("result":{"data":"@@@","encoding":"base64"})", R"({"reason":"invalidPayload","result":"failed"})"},
      {"no answer", "", R"({"reason":"timeout","result":"failed"})"},
      {"good", "good", R"({"result":"success"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two requests before the flight ends share it and are answered in order.
    const int first = ide_side.send_request("x-brume-ide/acpRegistryRefresh", uri, R"("trigger":"forced")");
    const int second = ide_side.send_request("x-brume-ide/acpRegistryRefresh", uri, R"("trigger":"other","clearCache":false)");
    Value request = ide_side.download_request();
    EXPECT_EQ(text_at(request, {"params", "trigger"}), "forced");
    if (c.answer == "good") {
      ide_side.answer_good(request);
    } else if (!c.answer.empty()) {
      ide_side.respond(request, c.answer);
    }
    EXPECT_EQ(json::write(ide_side.reply(first)), c.outcome);
    EXPECT_EQ(json::write(ide_side.reply(second)), c.outcome);
    if (c.answer.empty()) ide_side.respond(request, R"("result":{"data":"","encoding":"base64"})");  // late: ignored
  }
  // A failed refresh kept the registry on show.
  Value state = ide_side.call("x-brume-ide/acpCheckFiles", uri, "");
  EXPECT_EQ(json::write(state), "{}");
  EXPECT_EQ(reason(ide_side.call("x-brume-ide/acpRegistryRefresh", uri, R"("trigger":"Forced")")).rfind("badParams: unknown variant", 0), 0u);
  EXPECT_EQ(reason(ide_side.call("x-brume-ide/acpNothing", uri, "")).rfind("unknownMethod", 0), 0u);
}

TEST_F(CatalogChannels, ARefreshWaitsForThePolicyAndIsCancelledWhenTheRuntimeLeaves) {
  Ide ide_side;
  Value r = ide_side.call("x-brume-ide/acpCatalogOpen", "bmhp-root://", paths("pending.json"));
  const std::string uri = text_at(r, {"channel"});
  EXPECT_EQ(ide_side.act(uri, R"({"type":"x-brume-ide/acpReportConfiguration","configuration":{"url":"https://r.test/registry.json"}})"), "");
  EXPECT_EQ(ide_side.act(uri, R"({"type":"x-brume-ide/acpStartRuntime"})"), "");
  // No governance report yet: the policy is pending, the request waits.
  const int waiting = ide_side.send_request("x-brume-ide/acpRegistryRefresh", uri, R"("trigger":"forced")");
  EXPECT_EQ(ide_side.act(uri, std::string(R"({"type":"x-brume-ide/acpReportGovernance","governance":)") + kGovernance + "}"), "");
  Value request = ide_side.download_request();
  ide_side.answer_good(request);
  EXPECT_EQ(json::write(ide_side.reply(waiting)), R"({"result":"success"})");

  // Another connection takes the runtime once the first one left; a request waiting for the
  // policy is cancelled when that runtime leaves in turn.
  int cancelled = 0;
  {
    Ide runtime;
    runtime.call("subscribe", uri, "");
    ide_side.call("unsubscribe", uri, "");
    runtime.change("x-brume-ide/acpRuntimeChanged", [](const Value& a) { return text_at(a, {"runtime", "started"}) == "false"; });
    EXPECT_EQ(runtime.act(uri, R"({"type":"x-brume-ide/acpStartRuntime"})"), "");
    EXPECT_EQ(runtime.act(uri, R"({"type":"x-brume-ide/acpReportGovernance","governance":{"publication":"workspacePending",)"
                               R"("identity":{"kind":"unmanaged"},"registry":{"kind":"loading"},"customAgentsAllowed":{"kind":"loading"}}})"),
              "");
    ide_side.call("subscribe", uri, "");
    cancelled = ide_side.send_request("x-brume-ide/acpRegistryRefresh", uri, R"("trigger":"forced")");
    // Handled after the refresh request on the channel's queue: the request now waits.
    EXPECT_EQ(json::write(ide_side.call("x-brume-ide/acpCheckFiles", uri, "")), "{}");
  }
  EXPECT_EQ(json::write(ide_side.reply(cancelled)), R"({"result":"cancelled"})");
  EXPECT_EQ(reason(ide_side.call("x-brume-ide/acpRegistryRefresh", uri, R"("trigger":"forced")")),
            "notStarted: the runtime of the catalog did not start");
}

TEST_F(CatalogChannels, IntakeRefusesUnknownAndMisshapenActions) {
  Ide ide_side;
  Value r = ide_side.call("x-brume-ide/acpCatalogOpen", "bmhp-root://", paths("intake.json"));
  const std::string uri = text_at(r, {"channel"});
  const std::pair<const char*, const char*> cases[] = {
      {R"({"type":"x-brume-ide/acpNothing"})", "unknownAction"},
      // Without a text "type" the host refuses the action before the channel sees it.
      {R"({"type":3})", "badAction"},
      {R"({"kind":"x"})", "badAction"},
      {R"({"type":"x-brume-ide/acpReportGovernance","governance":null})", "badAction"},
      {R"({"type":"x-brume-ide/acpReportInstalled","agents":[{"id":"a","explicit":true}]})", ""},
  };
  for (const auto& [action, why] : cases) EXPECT_EQ(ide_side.act(uri, action), why) << action;
  Value log = ide_side.await([](const Value& m) { return text_at(m, {"method"}) == "x-brume-ide/log" && text_at(m, {"params", "category"}) == "acp"; });
  EXPECT_EQ(text_at(log, {"params", "message"}).rfind("The intent x-brume-ide/acpReportGovernance has a wrong shape: ", 0), 0u);
}

TEST_F(CatalogChannels, OpensJoinTheLiveCatalogueOfTheirInstalledFile) {
  Ide ide_side;
  const fs::path acp = dir / "acp.json";
  std::ofstream(acp) << R"({"agent_servers":{"mine":{"command":"/bin/true"}}})";
  const std::string first = text_at(ide_side.call("x-brume-ide/acpCatalogOpen", "bmhp-root://", paths("f.json")), {"channel"});
  // Another spelling of the same file joins and the channel adopts the acp.json path.
  Value joined = ide_side.call("x-brume-ide/acpCatalogOpen", "bmhp-root://",
                               R"("paths":{"installedFile":)" + json::quoted((dir / "x" / ".." / "." / "f.json").string()) +
                                   path_member("acpJson", acp) + R"(},"extra":1)");
  EXPECT_EQ(text_at(joined, {"channel"}), first);
  ide_side.change("x-brume-ide/acpLocalChanged");
  Value conflict = ide_side.call("x-brume-ide/acpCatalogOpen", "bmhp-root://", paths("f.json", path_member("acpJson", dir / "b.json")));
  EXPECT_EQ(reason(conflict), "pathConflict: acpJson " + (dir / "b.json").string() + " differs from " + acp.string() + " of the open channel");
  EXPECT_EQ(text_at(conflict, {"data", "field"}), "acpJson");

  const std::pair<std::string, std::string> refused[] = {
      {R"("paths":{"installedFile":"rel/f.json","cacheDir":"c"})", "badParams: installedFile rel/f.json is not absolute"},
      {R"("paths":{"installedFile":"/a/f.json","cacheDir":"c"})", "badParams: cacheDir c is not absolute"},
      {R"("watch":true)", "badParams: missing field `paths`"},
  };
  for (const auto& [params, why] : refused) EXPECT_EQ(reason(ide_side.call("x-brume-ide/acpCatalogOpen", "bmhp-root://", params)), why);

  // An edit of acp.json reaches the channel through acpCheckFiles.
  std::ofstream(acp) << R"({"agent_servers":{"other":{"command":"/bin/false"}}})";
  EXPECT_EQ(json::write(ide_side.call("x-brume-ide/acpCheckFiles", first, "")), "{}");
  ide_side.change("x-brume-ide/acpLocalChanged", [](const Value& a) { return json::write(a).find("other") != std::string::npos; });

  // An open with "watch" true switches watching on: later saves arrive by themselves.
  EXPECT_EQ(text_at(ide_side.call("x-brume-ide/acpCatalogOpen", "bmhp-root://", paths("f.json") + R"(,"watch":true)"), {"channel"}), first);
  std::ofstream(acp) << R"({"agent_servers":{"fourth":{"command":"/bin/true"}}})";
  ide_side.change("x-brume-ide/acpLocalChanged", [](const Value& a) { return json::write(a).find("fourth") != std::string::npos; });
  std::ofstream(acp) << R"({"agent_servers":{"fifth":{"command":"/bin/true"}}})";
  ide_side.change("x-brume-ide/acpLocalChanged", [](const Value& a) { return json::write(a).find("fifth") != std::string::npos; });
}

TEST_F(CatalogChannels, FifosAtTheFilePathsLeaveTheChannelAnswering) {
  Ide ide_side;
  const fs::path acp = dir / "acp.json", overlay = dir / "overlay.json";
  ASSERT_EQ(::mkfifo(acp.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(overlay.c_str(), 0600), 0);
  const std::string both = path_member("acpJson", acp) + path_member("overlayFile", overlay);
  // A joining open that brings the paths reads them on the channel's own turn.
  const std::string uri = text_at(ide_side.call("x-brume-ide/acpCatalogOpen", "bmhp-root://", paths("join.json")), {"channel"});
  ASSERT_FALSE(uri.empty());
  EXPECT_EQ(text_at(ide_side.call("x-brume-ide/acpCatalogOpen", "bmhp-root://", paths("join.json", both)), {"channel"}), uri);
  Value local = ide_side.change("x-brume-ide/acpLocalChanged");
  EXPECT_EQ(text_at(local, {"local", "status"}), "invalid");
  EXPECT_EQ(text_at(local, {"local", "error"}), "cannot read " + acp.string() + ": it is not a regular file");
  Value read = ide_side.change("x-brume-ide/acpOverlayChanged");
  ASSERT_NE(member(read, {"overlay", "lastRead", "errors"}), nullptr);
  EXPECT_EQ(json::write(*member(read, {"overlay", "lastRead", "errors"})), R"(["The file cannot be read: it is not a regular file"])");
  EXPECT_EQ(json::write(ide_side.call("x-brume-ide/acpCheckFiles", uri, "")), "{}");

  // A first open with the paths reads them too, and answers.
  const std::string fresh = text_at(ide_side.call("x-brume-ide/acpCatalogOpen", "bmhp-root://", paths("fresh.json", both)), {"channel"});
  ASSERT_FALSE(fresh.empty());
  EXPECT_NE(fresh, uri);
  EXPECT_EQ(json::write(ide_side.call("x-brume-ide/acpCheckFiles", fresh, "")), "{}");
}

TEST_F(CatalogChannels, AWatchedAcpJsonIsReadAgainWhenItChanges) {
  Ide ide_side;
  const fs::path acp = dir / "conf" / "acp.json";
  fs::create_directories(acp.parent_path());
  auto save = [&](const char* name) {
    std::ofstream(acp.string() + ".new") << R"({"agent_servers":{")" << name << R"(":{"command":"/bin/true"}}})";
    fs::rename(acp.string() + ".new", acp);
  };
  auto shows = [](const char* name) {
    return [name](const Value& a) { return json::write(a).find(std::string("\"") + name + "\"") != std::string::npos; };
  };
  save("one");
  const std::string uri = text_at(ide_side.call("x-brume-ide/acpCatalogOpen", "bmhp-root://",
                                                paths("watched.json", path_member("acpJson", acp)) + R"(,"watch":true)"),
                                  {"channel"});
  EXPECT_FALSE(uri.empty());
  // Saved while the watch may still be starting: the watch's own first reading sees it if the event
  // came too early.
  save("two");
  ide_side.change("x-brume-ide/acpLocalChanged", shows("two"));
  // The watch is registered now: only its event can bring this one.
  save("three");
  ide_side.change("x-brume-ide/acpLocalChanged", shows("three"));
  fs::remove(acp);
  ide_side.change("x-brume-ide/acpLocalChanged", [](const Value& a) { return text_at(a, {"local", "status"}) == "missing"; });
}

TEST_F(CatalogChannels, AWatchedOverlayFileIsReadAgainWhenItChanges) {
  Ide ide_side;
  const fs::path overlay = dir / "overlay.json";
  auto save = [&](const char* command) {
    std::ofstream(overlay.string() + ".new")
        << R"({"agents":{"acp.registry.a":{"agent":{"distribution":{"local":{"command":")" << command << R"("}}}}},"version":2})";
    fs::rename(overlay.string() + ".new", overlay);
  };
  auto shows = [](const char* command) {
    return [command](const Value& a) { return text_at(a, {"overlay", "agents", "a", "command"}) == command; };
  };
  save("run-one");
  const std::string uri = text_at(ide_side.call("x-brume-ide/acpCatalogOpen", "bmhp-root://",
                                                paths("overlay.json.installed", path_member("overlayFile", overlay)) +
                                                    R"(,"watch":true)"),
                                  {"channel"});
  EXPECT_FALSE(uri.empty());
  save("run-two");  // perhaps before the watch: its own first reading sees it then
  ide_side.change("x-brume-ide/acpOverlayChanged", shows("run-two"));
  save("run-three");  // the watch is registered now
  ide_side.change("x-brume-ide/acpOverlayChanged", shows("run-three"));
  std::ofstream(overlay) << "{";
  Value broken = ide_side.change("x-brume-ide/acpOverlayChanged", [](const Value& a) {
    const Value* errors = member(a, {"overlay", "lastRead", "errors"});
    return errors && errors->is_array() && !errors->as_array().empty();
  });
  EXPECT_EQ(text_at(broken, {"overlay", "agents", "a", "command"}), "run-three") << "the last good agents stay in force";
}

TEST_F(CatalogChannels, ClearCacheDeletesTheEntryBeforeTheDownload) {
  Ide ide_side;
  const fs::path cache = dir / "cache";
  const std::string uri = open_reported(ide_side, "clear.json", path_member("cacheDir", cache));
  const fs::path entry = cache / ("registry-" + sha256_hex("Remote(url=https://r.test/registry.json, format=AUTO)") + ".json");
  EXPECT_EQ(ide_side.act(uri, R"({"type":"x-brume-ide/acpStartRuntime"})"), "");
  ide_side.answer_good(ide_side.download_request());
  EXPECT_EQ(json::write(*member(ide_side.change("x-brume-ide/acpRegistryRefreshChanged",
                                                [](const Value& a) { return !member(a, {"registryRefresh", "last"})->is_null(); }),
                                {"registryRefresh", "last"})),
            R"({"result":"success","trigger":"startup"})");
  ASSERT_TRUE(fs::is_regular_file(entry));
  // Without clearCache the entry stays while the download runs; with it, the entry is gone first.
  for (const bool clear : {false, true}) {
    SCOPED_TRACE(clear);
    const int id = ide_side.send_request("x-brume-ide/acpRegistryRefresh", uri,
                                         std::string(R"("trigger":"forced","clearCache":)") + (clear ? "true" : "false"));
    Value request = ide_side.download_request();
    EXPECT_EQ(fs::exists(entry), !clear);
    ide_side.answer_good(request);
    EXPECT_EQ(json::write(ide_side.reply(id)), R"({"result":"success"})");
    EXPECT_TRUE(fs::is_regular_file(entry)) << "the good download is cached again";
  }
  // An entry that cannot be deleted is logged, and the refresh goes on: its registry cannot be
  // cached in that place either.
  fs::remove(entry);
  fs::create_directories(entry / "inside");
  const int id = ide_side.send_request("x-brume-ide/acpRegistryRefresh", uri, R"("trigger":"forced","clearCache":true)");
  Value log = ide_side.await([](const Value& m) { return text_at(m, {"method"}) == "x-brume-ide/log" && text_at(m, {"params", "category"}) == "acp"; });
  EXPECT_EQ(text_at(log, {"params", "message"}).rfind("The ACP registry cache was not deleted: cannot delete " + entry.string(), 0), 0u)
      << json::write(log);
  ide_side.answer_good(ide_side.download_request());
  EXPECT_EQ(json::write(ide_side.reply(id)), R"({"reason":"saveFailed","result":"failed"})");
}

TEST_F(CatalogChannels, EnsureConfigFileFollowsThePolicyAndCreatesTheFileOnce) {
  Ide ide_side;
  const fs::path acp = dir / "new" / "deeper" / "acp.json";
  const std::string uri = text_at(ide_side.call("x-brume-ide/acpCatalogOpen", "bmhp-root://",
                                                paths("ensure.json", path_member("acpJson", acp))), {"channel"});
  const std::string without = text_at(ide_side.call("x-brume-ide/acpCatalogOpen", "bmhp-root://", paths("ensure-nopath.json")), {"channel"});
  auto govern = [&](const std::string& channel, const char* allowed) {
    EXPECT_EQ(ide_side.act(channel, std::string(R"({"type":"x-brume-ide/acpReportGovernance","governance":{"publication":"current",)") +
                                         R"("identity":{"kind":"unmanaged"},"registry":{"kind":"loading"},"customAgentsAllowed":)" + allowed + "}}"),
              "");
  };
  const std::string denied = "customAgentsDenied: the policy does not allow the agents of acp.json";
  // Before any report, then for every verdict but ready true.
  EXPECT_EQ(reason(ide_side.call("x-brume-ide/acpEnsureConfigFile", uri, "")), denied);
  for (const char* verdict : {R"({"kind":"ready","value":false})", R"({"kind":"notConfigured"})", R"({"kind":"loading"})",
                              R"({"kind":"failure","message":"x"})"}) {
    govern(uri, verdict);
    EXPECT_EQ(reason(ide_side.call("x-brume-ide/acpEnsureConfigFile", uri, "")), denied) << verdict;
  }
  EXPECT_FALSE(fs::exists(acp));
  govern(without, R"({"kind":"ready","value":true})");
  EXPECT_EQ(reason(ide_side.call("x-brume-ide/acpEnsureConfigFile", without, "")), "noPath: the catalog has no path of acp.json");

  govern(uri, R"({"kind":"ready","value":true})");
  EXPECT_EQ(json::write(ide_side.call("x-brume-ide/acpEnsureConfigFile", uri, "")), R"({"path":)" + json::quoted(acp.string()) + "}");
  std::ifstream created(acp);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(created), {}), R"({"default_mcp_settings":{}})");
  ide_side.change("x-brume-ide/acpLocalChanged", [](const Value& a) { return text_at(a, {"local", "status"}) == "read"; });
  // An existing file keeps its bytes.
  const std::string mine = R"({"agent_servers":{"mine":{"command":"/bin/true"}}})";
  std::ofstream(acp) << mine;
  EXPECT_EQ(json::write(ide_side.call("x-brume-ide/acpEnsureConfigFile", uri, "")), R"({"path":)" + json::quoted(acp.string()) + "}");
  std::ifstream kept(acp);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), mine);
  // A parent that is a file fails with the error's text.
  const fs::path blocked = dir / "file";
  std::ofstream(blocked) << "x";
  const std::string other = text_at(ide_side.call("x-brume-ide/acpCatalogOpen", "bmhp-root://",
                                                  paths("ensure-io.json", path_member("acpJson", blocked / "acp.json"))), {"channel"});
  govern(other, R"({"kind":"ready","value":true})");
  EXPECT_EQ(reason(ide_side.call("x-brume-ide/acpEnsureConfigFile", other, "")).rfind("io: ", 0), 0u);
}

TEST_F(CatalogChannels, AnUnreadableCacheEntryIsLoggedAndTheRefreshGoesOn) {
  const fs::path cache = dir / "cache";
  fs::create_directories(cache);
  const std::string entry = (cache / ("registry-" + sha256_hex("Remote(url=https://r.test/registry.json, format=AUTO)") + ".json")).string();
  struct Case {
    const char* name;
    std::function<void()> spoil;
    std::string error;  // how the cache's failure begins
  };
  const Case cases[] = {
      {"corrupt", [&] { std::ofstream(entry) << "{"; }, "cannot decode " + entry + ": the registry is not valid: "},
      {"group-writable",
       [&] {
         std::ofstream(entry) << kRegistry;
         ::chmod(entry.c_str(), 0620);
       },
       "cannot read " + entry + ": the cache entry is writable by group or others"},
      {"symbolic link",
       [&] {
         std::ofstream(dir / "elsewhere.json") << kRegistry;
         fs::create_symlink(dir / "elsewhere.json", entry);
       },
       "cannot read " + entry + ": "},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(entry);
    c.spoil();
    Ide ide_side;
    const std::string uri = open_reported(ide_side, "spoiled-" + std::to_string(++n) + ".json", path_member("cacheDir", cache));
    // The runtime's start loads the cache as nothing, and the startup refresh runs.
    EXPECT_EQ(ide_side.act(uri, R"({"type":"x-brume-ide/acpStartRuntime"})"), "");
    const std::string loaded = acp_log(ide_side);
    EXPECT_EQ(loaded.rfind("The ACP registry cache cannot be read: " + c.error, 0), 0u) << loaded;
    ide_side.download_request();
    // Not answered in time: the fetch falls back to the same entry, which still cannot be read.
    EXPECT_EQ(acp_log(ide_side), "The ACP registry fetch failed: the runtime connection did not answer the download in 300ms");
    const std::string fallback = acp_log(ide_side);
    EXPECT_EQ(fallback.rfind("The ACP registry cache cannot be read: " + c.error, 0), 0u) << fallback;
    EXPECT_EQ(last_refresh(ide_side), R"({"reason":"timeout","result":"failed","trigger":"startup"})");
    // A good download replaces the entry.
    const int id = ide_side.send_request("x-brume-ide/acpRegistryRefresh", uri, R"("trigger":"forced")");
    ide_side.answer_good(ide_side.download_request());
    EXPECT_EQ(json::write(ide_side.reply(id)), R"({"result":"success"})");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(entry)));
  }
}

TEST_F(CatalogChannels, AMissingLocalRegistryFallsBackToItsCacheEntry) {
  Ide ide_side;
  const fs::path cache = dir / "cache", registry = dir / "gone" / "registry.json";
  fs::create_directories(cache);
  const std::string uri =
      text_at(ide_side.call("x-brume-ide/acpCatalogOpen", "bmhp-root://", paths("local.json", path_member("cacheDir", cache))), {"channel"});
  EXPECT_EQ(ide_side.act(uri, R"({"type":"x-brume-ide/acpReportConfiguration","configuration":{"path":)" + json::quoted(registry.string()) + "}}"),
            "");
  EXPECT_EQ(ide_side.act(uri, std::string(R"({"type":"x-brume-ide/acpReportGovernance","governance":)") + kGovernance + "}"), "");
  EXPECT_EQ(ide_side.act(uri, R"({"type":"x-brume-ide/acpStartRuntime"})"), "");
  const std::string failed = "The ACP registry fetch failed: the local registry " + registry.string() + " does not exist";
  EXPECT_EQ(acp_log(ide_side), failed);
  EXPECT_EQ(last_refresh(ide_side), R"({"reason":"other","result":"failed","trigger":"startup"})");
  // Nothing was cached at the start; an entry that appears later is what the next failure carries.
  std::ofstream(cache / ("registry-" + sha256_hex("Local(path=" + registry.string() + ")") + ".json")) << kRegistry;
  EXPECT_EQ(json::write(ide_side.call("x-brume-ide/acpRegistryRefresh", uri, R"("trigger":"forced")")),
            R"({"reason":"other","result":"failed"})");
  EXPECT_EQ(acp_log(ide_side), failed);
  Ide other;
  const Value state = other.call("subscribe", uri, "");
  EXPECT_EQ(text_at(state, {"snapshot", "state", "registry", "status"}), "ready") << json::write(state);
  const Value* agents = member(state, {"snapshot", "state", "registry", "catalog", "agents"});
  ASSERT_TRUE(agents && agents->is_array() && agents->as_array().size() == 1u) << json::write(state);
  EXPECT_EQ(text_at(agents->as_array()[0], {"id"}), "a");
}

}  // namespace
}  // namespace brume::catalog::testing
