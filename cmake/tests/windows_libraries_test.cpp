// The daemon's cross-built libraries (scripts/windows-deps) as the daemon uses them: curl with its
// OpenSSL backend, compression and local sockets, PCRE2 with look-around and its JIT, pugixml, spdlog's
// compiled part, and mimalloc serving the program's operator new.
#include <curl/curl.h>
#include <mimalloc.h>
#include <pugixml.hpp>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

namespace {

TEST(WindowsLibraries, CurlHasTlsCompressionAndLocalSockets) {
  ASSERT_EQ(curl_global_init(CURL_GLOBAL_ALL), CURLE_OK);
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  ASSERT_NE(info->ssl_version, nullptr);
  EXPECT_NE(std::string(info->ssl_version).find("OpenSSL"), std::string::npos) << info->ssl_version;
  EXPECT_NE(info->features & CURL_VERSION_LIBZ, 0);
  EXPECT_NE(info->features & CURL_VERSION_UNIX_SOCKETS, 0);
  EXPECT_NE(info->features & CURL_VERSION_THREADSAFE, 0);
  CURL* handle = curl_easy_init();
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https"), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_UNIX_SOCKET_PATH, "velmora-test"), CURLE_OK);
  curl_easy_cleanup(handle);
  curl_global_cleanup();
}

TEST(WindowsLibraries, Pcre2MatchesLookAroundCompiledOrNot) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  auto pattern = reinterpret_cast<PCRE2_SPTR>(R"((?<=v)\d+(?=\.))");
  pcre2_code* code = pcre2_compile(pattern, PCRE2_ZERO_TERMINATED, 0, &error, &offset, nullptr);
  ASSERT_NE(code, nullptr) << error;
  for (bool jit : {false, true}) {
    if (jit) {
      ASSERT_EQ(pcre2_jit_compile(code, PCRE2_JIT_COMPLETE), 0);
    }
    pcre2_match_data* match = pcre2_match_data_create_from_pattern(code, nullptr);
    const std::string subject = "release v212.4";
    ASSERT_EQ(pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, match, nullptr), 1);
    const PCRE2_SIZE* at = pcre2_get_ovector_pointer(match);
    EXPECT_EQ(subject.substr(at[0], at[1] - at[0]), "212") << "jit " << jit;
    pcre2_match_data_free(match);
  }
  pcre2_code_free(code);
}

TEST(WindowsLibraries, PugixmlReadsAttributes) {
  pugi::xml_document document;
  ASSERT_TRUE(document.load_string(R"(<svg width="12"><g id="a"/></svg>)"));
  EXPECT_EQ(document.child("svg").attribute("width").as_int(), 12);
  EXPECT_STREQ(document.child("svg").child("g").attribute("id").value(), "a");
}

TEST(WindowsLibraries, SpdlogFormatsThroughItsCompiledPart) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  spdlog::logger logger("windows", sink);
  logger.set_pattern("%l %v");
  logger.info("started {} of {}", 1, 2);
  logger.flush();
  EXPECT_EQ(out.str(), "info started 1 of 2\r\n");
}

TEST(WindowsLibraries, OperatorNewIsServedByMimalloc) {
  auto block = std::make_unique<char[]>(48);
  EXPECT_TRUE(mi_is_in_heap_region(block.get()));
  EXPECT_TRUE(mi_heap_contains_block(mi_heap_get_default(), block.get()));
}

}  // namespace
