// The socket path rule from its inputs, for Windows and for Linux on any system: the base directory
// while the path fits, the user's own directory of the shared one after that, and bytes, not letters.

#include "daemon/core/shared/socket_path.h"

#include <gtest/gtest.h>

#include <string>

namespace app::daemon::shared {
namespace {

using app::os::Os;

const std::string kDataHash(32, 'd');
const std::string kUserHash(32, 'u');

std::string baseOf(Os os, size_t length) {
  const std::string head = os == Os::Windows ? "C:\\Users\\" : "/run/user/";
  const std::string tail = os == Os::Windows ? "\\AppData\\Local\\Temp" : "/r";
  return head + std::string(length - head.size() - tail.size(), 'p') + tail;
}

// "velmorad-<32>" below the base takes 42 bytes: the base fits up to 64 bytes, on both systems.
TEST(SocketPlaces, TheDaemonsSocketLeavesTheBaseDirectoryAt65Bytes) {
  for (const Os os : {Os::Windows, Os::Linux}) {
    const std::string separator = os == Os::Windows ? "\\" : "/";
    const std::string shared = os == Os::Windows ? "C:\\Windows\\Temp" : "/tmp";
    for (size_t length = 40; length <= 90; ++length) {
      const std::string base = baseOf(os, length);
      int userHashes = 0;
      const DaemonSocket::Places places{os, base, shared, kDataHash, [&] {
        ++userHashes;
        return kUserHash;
      }};
      const auto placement = DaemonSocket::placeSocket(places, "velmorad");
      ASSERT_TRUE(placement) << length;
      const std::string own = shared + separator + "velmorad-" + kUserHash;
      if (length <= 64) {
        EXPECT_EQ(placement->path, base + separator + "velmorad-" + kDataHash) << length;
        EXPECT_EQ(placement->ownDirectory, std::nullopt) << length;
        EXPECT_EQ(userHashes, 0) << "the user's name is read only for the shared directory";
      } else {
        EXPECT_EQ(placement->path, own + separator + "velmorad-" + kDataHash) << length;
        EXPECT_EQ(placement->ownDirectory, own) << length;
      }
    }
  }
}

TEST(SocketPlaces, FitsCountsTheBytesAndTheTerminatingZero) {
  struct Case {
    Os os;
    size_t bytes;
    bool fits;
  };
  for (const Case& c : {Case{Os::Windows, 106, true}, Case{Os::Windows, 107, false}, Case{Os::Linux, 106, true},
                        Case{Os::Linux, 107, false}, Case{Os::Mac, 102, true}, Case{Os::Mac, 103, false}}) {
    EXPECT_EQ(DaemonSocket::fitsSocketAddress(std::string(c.bytes, 'x'), c.os), c.fits) << c.bytes;
  }
  // 40 letters that are 80 bytes: "é" is two.
  std::string letters;
  for (int i = 0; i < 40; ++i) letters += "\xc3\xa9";
  const DaemonSocket::Places places{Os::Windows, "C:\\" + letters, std::nullopt, kDataHash, [] { return kUserHash; }};
  EXPECT_EQ(DaemonSocket::placeSocket(places, "velmorad"), std::nullopt);
}

TEST(SocketPlaces, JoinsWithTheSystemsSeparatorOnce) {
  EXPECT_EQ(DaemonSocket::joinedPath("C:\\Temp\\", "s", Os::Windows), "C:\\Temp\\s");
  EXPECT_EQ(DaemonSocket::joinedPath("C:/Temp/", "s", Os::Windows), "C:/Temp/s");
  EXPECT_EQ(DaemonSocket::joinedPath("C:\\Temp", "s", Os::Windows), "C:\\Temp\\s");
  EXPECT_EQ(DaemonSocket::joinedPath("/run/user/1", "s", Os::Linux), "/run/user/1/s");
  EXPECT_EQ(DaemonSocket::joinedPath("/tmp/", "s", Os::Linux), "/tmp/s");
}

}  // namespace
}  // namespace app::daemon::shared
