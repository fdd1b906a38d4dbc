// The server's socket file identity on Windows: the same file reads the same through any of its
// names, a file put in its place reads differently, and a missing one reads as none.

#include "daemon/core/shared/tests/temp_dir.h"
#include "daemon/endpoints/runtime/server/platform/socket_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace app::daemon::endpoints::runtime::platform {
namespace {

namespace fs = std::filesystem;

TEST(SocketFilesWindows, TheIdentityFollowsTheFileNotItsName) {
  app::daemon::testing::TempDir temp("socket-files-");
  const fs::path dir = temp.path();
  const fs::path socket = dir / "velmorad-0123";
  std::ofstream(socket) << "bound";
  const auto bound = fileIdentityOf(socket);
  ASSERT_TRUE(bound.has_value());
  EXPECT_EQ(fileIdentityOf(dir / "." / "velmorad-0123"), bound);

  // A later server's file in the same place is another file.
  fs::rename(socket, dir / "kept");
  std::ofstream(socket) << "bound again";
  const auto replaced = fileIdentityOf(socket);
  ASSERT_TRUE(replaced.has_value());
  EXPECT_NE(replaced, bound);
  EXPECT_EQ(fileIdentityOf(dir / "kept"), bound);

  fs::remove(socket);
  EXPECT_FALSE(fileIdentityOf(socket).has_value());
}

}  // namespace
}  // namespace app::daemon::endpoints::runtime::platform
