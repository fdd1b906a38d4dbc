// The refresh request, the download answer's outcomes (good bytes, bad base64, network errors, a
// closed connection, a cache fallback) and the checks of the open's paths.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "brume/ide/catalog/exchange.h"
#include "brume/ide/json/reader.h"
#include "zip_fixtures.h"

using namespace brume::catalog;
using namespace brume::catalog::testing;
namespace json = brume::json;

namespace {

std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

const char* kRegistry = R"({"version":"1","agents":[
  {"id":"a","name":"A","version":"1","description":"d","distribution":{"npx":{"package":"p"}}},
  {"id":"b","name":"B","version":"1","description":"d","distribution":{}},
  {"id":"c","name":"C","version":"1","description":"d","distribution":{"binary":{}}}]})";

DownloadAnswer result(const std::string& data) {
  return {DownloadAnswer::Kind::Result, json::object({{"data", data}, {"encoding", "base64"}})};
}

}  // namespace

TEST(Exchange, RefreshRequestsAndTriggers) {
  const RefreshRequest r = read_refresh_request(json::parse(R"({"trigger":"forced","channel":"x"})"));
  EXPECT_EQ(r.trigger, RefreshTrigger::Forced);
  EXPECT_FALSE(r.clear_cache);
  EXPECT_EQ(read_refresh_trigger(json::parse(R"({"scheduled":null})")), RefreshTrigger::Scheduled);
  struct Case {
    const char* text;
    const char* fault;
  } cases[] = {
      {"{}", "missing field `trigger`"},
      {R"({"trigger":"Forced"})", "unknown variant `Forced`, expected one of `startup`, `management`, `forced`, `scheduled`, `other`"},
      {R"({"trigger":{}})", "invalid value: map, expected map with a single key"},
      {R"({"trigger":3})", "invalid type: integer `3`, expected string or map"},
      {R"({"trigger":"other","clearCache":null})", "invalid type: null, expected a boolean"},
  };
  for (const auto& c : cases) {
    try {
      read_refresh_request(json::parse(c.text));
      ADD_FAILURE() << c.text;
    } catch (const json::Fault& f) {
      EXPECT_EQ(f.text(), c.fault) << c.text;
    }
  }
  EXPECT_EQ(json::write(download_request_params("https://u", RefreshTrigger::Startup)), R"({"trigger":"startup","uri":"https://u"})");
}

TEST(Exchange, DownloadOutcomes) {
  const std::variant<brume::pgp::PublicKey, std::string> key = brume::pgp::PublicKey{};
  const RegistrySource source = RemoteSource{"https://u", RegistryFormat::Json};
  const FetchOutcome good = download_outcome(result(base64(kRegistry)), RegistryFormat::Json, key, std::nullopt, source);
  ASSERT_FALSE(good.failed);
  EXPECT_EQ(good.registry->agents.size(), 1u);
  EXPECT_EQ(good.log_lines, std::vector<std::string>{"Removed ACP registry agents without a supported distribution method: b, c"});

  TempDir dir;
  write_cache_entry(text_of(dir.path), source, *good.registry);
  struct Case {
    const char* name;
    DownloadAnswer answer;
    std::variant<brume::pgp::PublicKey, std::string> master;
    RefreshFailure kind;
    std::string line;
  } cases[] = {
      {"bad base64", result("e30"), key, RefreshFailure::InvalidPayload, "the download is no base64: the length 3 is no multiple of 4"},
      {"network", {DownloadAnswer::Kind::Error, json::parse(R"({"code":-1,"message":"offline","data":{"reason":"network"}})")}, key,
       RefreshFailure::Network, "the download failed: offline"},
      {"other error", {DownloadAnswer::Kind::Error, json::parse(R"({"code":-1,"message":"no","data":{"reason":"x"}})")}, key,
       RefreshFailure::Other, "the download failed: no"},
      {"closed", {DownloadAnswer::Kind::Closed, {}}, key, RefreshFailure::Other, "the connection of the download closed"},
      {"no encoding", {DownloadAnswer::Kind::Result, json::parse(R"({"data":""})")}, key, RefreshFailure::Other,
       "the download failed: the result of x-brume-ide/acpRegistryDownload does not decode: missing field `encoding`"},
      {"upper case encoding", {DownloadAnswer::Kind::Result, json::parse(R"({"data":"","encoding":"BASE64"})")}, key, RefreshFailure::Other,
       "the download failed: the result of x-brume-ide/acpRegistryDownload does not decode: unknown variant `BASE64`, expected `base64`"},
      {"master key", result(""), std::string("the embedded Velmora master key is not valid: x"), RefreshFailure::Other,
       "the embedded Velmora master key is not valid: x"},
      {"not a registry", result(base64("[]")), key, RefreshFailure::InvalidPayload,
       "the registry is not valid: invalid type: sequence, expected a JSON object at line 1 column 2"},
  };
  for (const auto& c : cases) {
    const FetchOutcome plain = download_outcome(c.answer, RegistryFormat::Json, c.master, std::nullopt, source);
    EXPECT_TRUE(plain.failed) << c.name;
    EXPECT_EQ(plain.kind, c.kind) << c.name;
    EXPECT_EQ(plain.registry, nullptr) << c.name;
    EXPECT_EQ(plain.log_lines, std::vector<std::string>{"The ACP registry fetch failed: " + c.line}) << c.name;
    const FetchOutcome fallback = download_outcome(c.answer, RegistryFormat::Json, c.master, text_of(dir.path), source);
    ASSERT_NE(fallback.registry, nullptr) << c.name;
    EXPECT_EQ(*fallback.registry, *good.registry) << c.name;
  }
  write_file(dir.path / cache_entry_name(source), "{");
  const FetchOutcome broken = download_outcome({DownloadAnswer::Kind::Closed, {}}, RegistryFormat::Json, key, text_of(dir.path), source);
  ASSERT_EQ(broken.log_lines.size(), 2u);
  EXPECT_EQ(broken.log_lines[1].rfind("The ACP registry cache cannot be read: cannot decode " + text_of(dir.path / cache_entry_name(source)) + ": the registry is not valid: ", 0), 0u);
}

#ifndef _WIN32
TEST(Exchange, OpenPathsMustBeAbsoluteAndAreNormalised) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {{"/a/../b/./f.json", "/b/f.json"}, {"//x///y/", "/x/y"}, {"/..", "/"}, {"rel/f", std::nullopt}, {"", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(normalize_absolute_path(c.in), c.out) << c.in;
  Paths p{"/i/./f", std::string("cache"), std::string("/a/acp.json"), std::nullopt};
  EXPECT_EQ(std::get<std::string>(check_open_paths(p)), "cacheDir cache is not absolute");
  p.installed_file = "i";
  EXPECT_EQ(std::get<std::string>(check_open_paths(p)), "installedFile i is not absolute");
  p = {"/i/./f", std::nullopt, std::string("/a/x/../acp.json"), std::nullopt};
  const Paths normal = std::get<Paths>(check_open_paths(p));
  EXPECT_EQ(normal.installed_file, "/i/f");
  EXPECT_EQ(normal.acp_json, "/a/acp.json");
  EXPECT_FALSE(normal.cache_dir);
}

TEST(Exchange, DirectFetchesOfLocalAndOtherSources) {
  TempDir dir;
  const std::string cache = text_of(dir.path / "cache");
  const std::string file = text_of(dir.path / "registry.json");
  write_file(dir.path / "registry.json", kRegistry);
  const FetchOutcome good = direct_fetch(LocalSource{file}, cache);
  ASSERT_FALSE(good.failed);
  EXPECT_EQ(good.registry->agents.size(), 1u);
  EXPECT_EQ(good.log_lines, std::vector<std::string>{"Removed ACP registry agents without a supported distribution method: b, c"});

  const std::string missing = text_of(dir.path / "missing.json");
  const std::string broken = text_of(dir.path / "broken.json");
  write_file(dir.path / "broken.json", "[]");
  struct Case {
    const char* name;
    RegistrySource source;
    RefreshFailure kind;
    std::string line;
  } cases[] = {
      {"missing", LocalSource{missing}, RefreshFailure::Other, "the local registry " + missing + " does not exist"},
      {"a directory", LocalSource{text_of(dir.path)}, RefreshFailure::InvalidPayload,
       "cannot read the local registry " + text_of(dir.path) + ": Is a directory (os error 21)"},
      {"not a registry", LocalSource{broken}, RefreshFailure::InvalidPayload,
       "the registry is not valid: invalid type: sequence, expected a JSON object at line 1 column 2"},
      {"inline", InlineSource{"{"}, RefreshFailure::InvalidPayload, "the registry is not valid: EOF while parsing an object at line 1 column 1"},
      {"remote", RemoteSource{"https://u", RegistryFormat::Auto}, RefreshFailure::Other, "no runtime connection downloads the registry"},
      {"unavailable", UnavailableSource{}, RefreshFailure::Other, "the source has no registry"},
      {"pending region", PendingRegionSource{}, RefreshFailure::Other, "the source has no registry"},
  };
  for (const auto& c : cases) {
    write_cache_entry(cache, c.source, *good.registry);
    const FetchOutcome plain = direct_fetch(c.source, std::nullopt);
    EXPECT_TRUE(plain.failed) << c.name;
    EXPECT_EQ(plain.kind, c.kind) << c.name;
    EXPECT_EQ(plain.registry, nullptr) << c.name;
    EXPECT_EQ(plain.log_lines, std::vector<std::string>{"The ACP registry fetch failed: " + c.line}) << c.name;
    // With the fallback the failure carries the source's cache entry.
    const FetchOutcome fallback = direct_fetch(c.source, cache);
    EXPECT_EQ(fallback.kind, c.kind) << c.name;
    ASSERT_NE(fallback.registry, nullptr) << c.name;
    EXPECT_EQ(*fallback.registry, *good.registry) << c.name;
  }
}

TEST(Exchange, TheDownloadTimeLimitInItsLogLine) {
  TempDir dir;
  const RegistrySource source = RemoteSource{"https://u", RegistryFormat::Json};
  write_file(dir.path / cache_entry_name(source), "{");
  const FetchOutcome out = download_timed_out(std::chrono::seconds(600), text_of(dir.path), source);
  EXPECT_TRUE(out.failed);
  EXPECT_EQ(out.kind, RefreshFailure::Timeout);
  EXPECT_EQ(out.registry, nullptr);
  ASSERT_EQ(out.log_lines.size(), 2u);
  EXPECT_EQ(out.log_lines[0], "The ACP registry fetch failed: the runtime connection did not answer the download in 600s");
  EXPECT_EQ(out.log_lines[1].rfind("The ACP registry cache cannot be read: cannot decode ", 0), 0u) << out.log_lines[1];

  using namespace std::chrono;
  const std::pair<nanoseconds, const char*> texts[] = {
      {seconds(600), "600s"},         {milliseconds(1500), "1.5s"}, {nanoseconds(1000000001), "1.000000001s"},
      {milliseconds(300), "300ms"},   {microseconds(2500), "2.5ms"}, {microseconds(3), "3µs"},
      {nanoseconds(7), "7ns"},        {nanoseconds(0), "0ns"},
  };
  for (const auto& [d, text] : texts) EXPECT_EQ(duration_text(d), text) << d.count();
}
#endif

TEST(Exchange, WindowsPathsAreAbsoluteByTheirPrefixAndNormalisedBehindIt) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {
      {R"(C:\a\..\b\.\f.json)", R"(C:\b\f.json)"},
      {"c:/x//y/", R"(c:\x\y)"},
      {R"(C:\..)", R"(C:\)"},
      {R"(\\server\share\a\..\f)", R"(\\server\share\f)"},
      {R"(\\?\C:\a\.\f)", R"(\\?\C:\a\f)"},
      {R"(\\?\UNC\server\share\f)", R"(\\?\UNC\server\share\f)"},
      {R"(\\.\pipe\name)", R"(\\.\pipe\name)"},
      {"C:rel", std::nullopt},
      {R"(\rooted\only)", std::nullopt},
      {R"(\\)", std::nullopt},
      {"rel/f", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_windows_absolute_path(c.in), c.out) << c.in;
}

#ifdef _WIN32
TEST(Exchange, OpenPathsOfOneFileInTwoSpellingsShareTheirKey) {
  Paths p{R"(c:\a\..\b\.\f.json)", std::string("cache"), std::nullopt, std::nullopt};
  EXPECT_EQ(std::get<std::string>(check_open_paths(p)), "cacheDir cache is not absolute");
  p.cache_dir = R"(C:\Cache\.)";
  const Paths normal = std::get<Paths>(check_open_paths(p));
  EXPECT_EQ(normal.installed_file, R"(c:\b\f.json)");
  EXPECT_EQ(normal.cache_dir, R"(C:\Cache)");
  EXPECT_EQ(open_path_key(normal.installed_file), open_path_key(R"(C:\b\f.json)"));
  EXPECT_NE(open_path_key(normal.installed_file), open_path_key(R"(C:\B\f.json)"));
}
#endif
