// Serving's clean-up of the external-command bridge directory.

#include "ombrix/service/external_cli_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <fstream>
#include <mutex>

#include "ombrix/logging/subscriber.h"
#include "runtime_fixture.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class LineSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::string Text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override { text_.append(msg.payload.data(), msg.payload.size()); }
  void flush_() override {}

 private:
  std::string text_;
};

class CleanUp : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<LineSink>();
    previous_ = ombrix::logging::ReplaceDefaultSubscriberForTesting(
        std::make_shared<ombrix::logging::CategoryFilterSubscriber>(sink_));
  }
  void TearDown() override { ombrix::logging::ReplaceDefaultSubscriberForTesting(previous_); }
  std::shared_ptr<LineSink> sink_;
  std::shared_ptr<ombrix::logging::CategoryFilterSubscriber> previous_;
  testing_support::TempDir temp_;
};

TEST_F(CleanUp, RemovesTheBridgeDirectoryWithItsContentOnce) {
  const auto dir = std::filesystem::path(temp_.path()) / "ext-cli";
  std::filesystem::create_directories(dir / "inner");
  std::ofstream(dir / "bridge.sock") << "x";
  ombrix::service::ExternalCliDirectory bridge;
  bridge.Set(dir);
  ombrix::service::CleanUpAfterServing(bridge, false);
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_FALSE(bridge.Get().has_value());
  EXPECT_FALSE(bridge.Remove()) << "nothing left to remove";
  EXPECT_THAT(sink_->Text(), Not(HasSubstr("Failed")));
}

TEST_F(CleanUp, AFailedRemovalIsLoggedAndCleanUpGoesOn) {
  const auto file = std::filesystem::path(temp_.path()) / "plain-file";
  std::ofstream(file) << "x";
  ombrix::service::ExternalCliDirectory bridge;
  bridge.Set(file / "ext-cli");  // under a file: ENOTDIR
  ombrix::service::CleanUpAfterServing(bridge, false);
  const std::string log = sink_->Text();
  EXPECT_THAT(log, HasSubstr("ERROR ombrix::grpc_stdio_server"));
  EXPECT_THAT(log, HasSubstr("Failed to remove external cli directory"));
  EXPECT_THAT(log, HasSubstr("Not a directory"));
  EXPECT_TRUE(std::filesystem::exists(file));
}

TEST_F(CleanUp, NoDirectoryMeansNothingToDo) {
  ombrix::service::ExternalCliDirectory bridge;
  ombrix::service::CleanUpAfterServing(bridge, false);
  EXPECT_EQ(sink_->Text(), "");
}

}  // namespace
