// Serving's clean-up of the external-command bridge directory.

#include "ombrix/service/external_cli_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "ombrix/logging/testing/captured_log.h"
#include "runtime_fixture.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class CleanUp : public ::testing::Test {
 protected:
  ombrix::logging::testing::CapturedLog log_;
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
  EXPECT_THAT(log_.Text(), Not(HasSubstr("Failed")));
}

TEST_F(CleanUp, AFailedRemovalIsLoggedAndCleanUpGoesOn) {
  const auto file = std::filesystem::path(temp_.path()) / "plain-file";
  std::ofstream(file) << "x";
  ombrix::service::ExternalCliDirectory bridge;
  bridge.Set(file / "ext-cli");  // under a file: ENOTDIR
  ombrix::service::CleanUpAfterServing(bridge, false);
  const std::string log = log_.Text();
  EXPECT_THAT(log, HasSubstr("ERROR ombrix::grpc_stdio_server"));
  EXPECT_THAT(log, HasSubstr("Failed to remove external cli directory"));
  EXPECT_THAT(log, HasSubstr("Not a directory"));
  EXPECT_TRUE(std::filesystem::exists(file));
}

TEST_F(CleanUp, NoDirectoryMeansNothingToDo) {
  ombrix::service::ExternalCliDirectory bridge;
  ombrix::service::CleanUpAfterServing(bridge, false);
  EXPECT_EQ(log_.Text(), "");
}

}  // namespace
