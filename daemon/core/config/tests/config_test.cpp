// static_config.json: missing, broken and partial files, and bad values of one key.

#include "applib/logger/recording_logger.h"
#include "daemon/core/config/config.h"

#include "daemon/core/shared/tests/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace app::daemon::config {
namespace {

namespace fs = std::filesystem;
using app::logger::Level;

// Each test gets its own directory, recording logger and key objects, so neither files nor log
// records carry over.
class ConfigTest : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, so log_ must stay declared above handle_;
  // otherwise an unconstructed pointer would be passed here.
  ConfigTest() : handle_(app::logger::Companion::instance()->setGlobalDelegate(log_)) {}
  fs::path write(const std::string& text) {
    const auto path = dir_.path() / "static_config.json";
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // path is returned. Opening truncates, which lets one test write several texts in turn.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::shared_ptr<app::logger::RecordingLogger> log_ = std::make_shared<app::logger::RecordingLogger>();
  app::logger::DelegateHandle handle_;
  app::daemon::testing::TempDir dir_{"vc-"};
  const std::unique_ptr<DaemonConfigKey<std::string>> endpoint_ =
      ConfigFuncs::configKey<std::string>("observability.corvane.endpoint", std::string("https://default"));
  enum class Mode { OFF, STACKTRACE, SANITIZED };
  const std::unique_ptr<DaemonConfigKey<Mode>> mode_ = ConfigFuncs::configKey<Mode>(
      "observability.corvane.reporting",
      [](const nlohmann::json& value) {
        const auto text = value.get<std::string>();
        if (text == "OFF") return Mode::OFF;
        if (text == "STACKTRACE") return Mode::STACKTRACE;
        if (text == "SANITIZED") return Mode::SANITIZED;
        // The exception type does not matter to the configuration, because decode catches
        // everything and falls back to the default.
        throw std::invalid_argument("No mode " + text);
      },
      Mode::SANITIZED, [](const Mode&) { return std::string("SANITIZED"); });
};

TEST_F(ConfigTest, WithoutAFileEveryKeyHasItsDefault) {
  const auto config = ConfigFuncs::loadJsonConfig(dir_.path() / "static_config.json");
  EXPECT_FALSE(config->fromFile());
  EXPECT_EQ(config->get(*endpoint_), "https://default");
  EXPECT_EQ(log_->messages(Level::DEBUG),
            std::vector<std::string>{"No config file found at " + (dir_.path() / "static_config.json").string() + ", using default config"});
  EXPECT_TRUE(log_->messages(Level::WARN).empty());
}

// "[1, 2]" and "\"text\"" are valid JSON and fail only the object check, while the other four
// texts already fail in the parser. Both routes must end in the same single warning.
TEST_F(ConfigTest, FilesThatAreNoObjectGiveDefaultsWithOneWarning) {
  for (const char* text : {"[1, 2]", "", "{\"a\": 1,}", "{} trailing", "// comment\n{}", "\"text\""}) {
    // Without this the warnings would add up, and the second text would already see two.
    log_->records.clear();
    const auto path = write(text);
    const auto config = ConfigFuncs::loadJsonConfig(path);
    EXPECT_FALSE(config->fromFile()) << text;
    EXPECT_EQ(log_->messages(Level::WARN),
              std::vector<std::string>{"Failed to load config from " + path.string() + ", using default config"})
        << text;
  }
}

// fromFile depends on a loaded object, not on known members. The stray member causes no warning
// because get looks up only the key it is asked for.
TEST_F(ConfigTest, AnEmptyObjectIsLoadedAndUnknownMembersAreIgnored) {
  const auto path = write(R"({"unknown.key": 5})");
  const auto config = ConfigFuncs::loadJsonConfig(path);
  EXPECT_TRUE(config->fromFile());
  EXPECT_EQ(config->get(*endpoint_), "https://default");
  EXPECT_EQ(config->get(*mode_), Mode::SANITIZED);
  EXPECT_EQ(log_->messages(Level::INFO), std::vector<std::string>{"Loaded config from " + path.string()});
  EXPECT_TRUE(log_->messages(Level::WARN).empty());
}

// The two values fail at different points: "LOUD" is a string but no mode, so the reader's own
// throw rejects it, while 5 fails the library's conversion to a string.
TEST_F(ConfigTest, ABadValueWarnsOncePerKeyAndKeepsTheDefault) {
  const auto config = ConfigFuncs::loadJsonConfig(
      write(R"({"observability.corvane.reporting": "LOUD", "observability.corvane.endpoint": 5})"));
  EXPECT_EQ(config->get(*mode_), Mode::SANITIZED);
  // The first call cached the default as the decoded value, so this one does not decode again and
  // adds no second warning.
  EXPECT_EQ(config->get(*mode_), Mode::SANITIZED);
  EXPECT_EQ(config->get(*endpoint_), "https://default");
  EXPECT_EQ(log_->messages(Level::WARN),
            (std::vector<std::string>{
                "Failed to read 'observability.corvane.reporting' from the config, using the default value 'SANITIZED'",
                "Failed to read 'observability.corvane.endpoint' from the config, using the default value 'https://default'"}));
}

TEST_F(ConfigTest, GoodValuesAreDecodedAndKeysCompareByIdentity) {
  const auto config = ConfigFuncs::loadJsonConfig(write(R"({"observability.corvane.reporting": "OFF"})"));
  EXPECT_EQ(config->get(*mode_), Mode::OFF);
  // The twin shares the name of mode_ but not its type. The cache stores values without their type
  // and finds them by key address; a lookup by name would read a stored Mode as a string.
  const auto twin = ConfigFuncs::configKey<std::string>("observability.corvane.reporting", std::string("x"));
  EXPECT_EQ(config->get(*twin), "OFF");  // decoded for the twin on its own
  EXPECT_EQ(endpoint_->text(), "DaemonConfigKey(key='observability.corvane.endpoint', defaultValue='https://default')");
}

}  // namespace
}  // namespace app::daemon::config
