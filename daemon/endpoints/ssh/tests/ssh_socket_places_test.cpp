// Where a command's two sockets go, worked out from the socket rule's inputs for Windows and for Linux
// alike: the private "ssh" directory while both paths fit there, the rule's own places for each name
// when they do not, and a failure only where the rule itself finds no place.

#include "daemon/endpoints/ssh/process_sockets.h"
#include "kernel/base/errors.h"

#include <gtest/gtest.h>

#include <string>

namespace app::daemon::endpoints::ssh {
namespace {

using app::daemon::shared::DaemonSocket;
using app::os::Os;
using Funcs = ProcessSocketManagerFuncs;

const std::string kDataHash(32, 'd');
const std::string kUserHash(32, 'u');
const std::string kId = "c0ffee00";

// A base directory of exactly `length` bytes, as each system would name it.
std::string baseOf(Os os, size_t length) {
  const std::string head = os == Os::Windows ? "C:\\Users\\" : "/run/user/";
  const std::string tail = os == Os::Windows ? "\\AppData\\Local\\Temp" : "/r";
  return head + std::string(length - head.size() - tail.size(), 'p') + tail;
}

DaemonSocket::Places placesOf(Os os, std::optional<std::string> base, std::optional<std::string> fallback) {
  return DaemonSocket::Places{os, std::move(base), std::move(fallback), kDataHash, [] { return kUserHash; }};
}

std::string fallbackOf(Os os) { return os == Os::Windows ? "C:\\Windows\\Temp" : "/tmp"; }

// Private: the "ssh" directory below the base; SharedPrivate: the "ssh" directory below the user's own
// directory of the shared fallback; Base and Fallback: the socket rule's own names there.
enum class Where { Private, Base, Fallback, SharedPrivate };

std::string expected(Os os, const std::string& base, Where where, const std::string& name) {
  const std::string separator = os == Os::Windows ? "\\" : "/";
  switch (where) {
    case Where::Private:
      return base + separator + "ssh-" + kDataHash + separator + name;
    case Where::Base:
      return base + separator + name + "-" + kDataHash;
    case Where::Fallback:
      return fallbackOf(os) + separator + "velmorad-" + kUserHash + separator + name + "-" + kDataHash;
    case Where::SharedPrivate:
      return fallbackOf(os) + separator + "velmorad-" + kUserHash + separator + "ssh-" + kDataHash + separator + name;
  }
  return {};
}

// With an 8-letter process id: "ssh-<32>" and "<id>-err" below the base take 50 bytes, "<id>-io-<32>"
// 45 and "<id>-err-<32>" 46, and a fitting path has at most 106 bytes, on both systems. From a base
// of 70 bytes on, the "ssh" directory itself goes to the shared fallback, where both sockets fit in it
// below /tmp but not below C:\Windows\Temp (107 bytes).
TEST(CommandSocketPlaces, EveryBaseLengthFrom40To90GetsAPlaceOnBothSystems) {
  for (const Os os : {Os::Windows, Os::Linux}) {
    const std::string separator = os == Os::Windows ? "\\" : "/";
    for (size_t length = 40; length <= 90; ++length) {
      const std::string base = baseOf(os, length);
      const Funcs::Places places = Funcs::placeSockets(placesOf(os, base, fallbackOf(os)), kId);
      const bool sharedPrivate = os == Os::Linux && length >= 70;
      const Where io = length <= 56 ? Where::Private : length <= 61 ? Where::Base : sharedPrivate ? Where::SharedPrivate : Where::Fallback;
      const Where err = length <= 56 ? Where::Private : length <= 60 ? Where::Base : sharedPrivate ? Where::SharedPrivate : Where::Fallback;
      const std::string context = std::string(app::os::name(os)) + " base of " + std::to_string(length) + " bytes";
      EXPECT_EQ(places.ioPath, expected(os, base, io, kId + "-io")) << context;
      EXPECT_EQ(places.errPath, expected(os, base, err, kId + "-err")) << context;
      EXPECT_LE(places.ioPath.size(), 106u) << context;
      EXPECT_LE(places.errPath.size(), 106u) << context;
      const std::string own = fallbackOf(os) + separator + "velmorad-" + kUserHash;
      std::optional<std::string> privateDirectory;
      if (io == Where::Private) privateDirectory = base + separator + "ssh-" + kDataHash;
      if (io == Where::SharedPrivate) privateDirectory = own + separator + "ssh-" + kDataHash;
      EXPECT_EQ(places.privateDirectory, privateDirectory) << context;
      // The shared directory's own entry is made (and checked) exactly when a socket lies below it.
      const bool shared = err == Where::Fallback || err == Where::SharedPrivate;
      EXPECT_EQ(places.ownDirectories, shared ? std::vector<std::string>{own} : std::vector<std::string>{}) << context;
    }
  }
}

TEST(CommandSocketPlaces, TheTemporaryDirectorysTrailingSeparatorIsNotDoubled) {
  const Funcs::Places places = Funcs::placeSockets(placesOf(Os::Windows, "C:\\Users\\a\\Temp\\", std::nullopt), kId);
  EXPECT_EQ(places.ioPath, "C:\\Users\\a\\Temp\\ssh-" + kDataHash + "\\c0ffee00-io");
}

TEST(CommandSocketPlaces, WithoutABaseTheSharedDirectoryHoldsThePrivateOneWhereItFits) {
  // Linux without XDG_RUNTIME_DIR: /tmp/velmorad-<32>/ssh-<32>/<id>-err is 96 bytes.
  const Funcs::Places linux = Funcs::placeSockets(placesOf(Os::Linux, std::nullopt, "/tmp"), kId);
  const std::string own = "/tmp/velmorad-" + kUserHash;
  EXPECT_EQ(linux.privateDirectory, own + "/ssh-" + kDataHash);
  EXPECT_EQ(linux.errPath, own + "/ssh-" + kDataHash + "/c0ffee00-err");
  EXPECT_EQ(linux.ownDirectories, std::vector<std::string>{own});
  // Windows: C:\Windows\Temp\velmorad-<32>\ssh-<32>\<id>-err would be 107 bytes; each socket then lies
  // in the own directory itself.
  const Funcs::Places windows = Funcs::placeSockets(placesOf(Os::Windows, std::nullopt, "C:\\Windows\\Temp"), kId);
  EXPECT_EQ(windows.privateDirectory, std::nullopt);
  EXPECT_EQ(windows.ioPath, "C:\\Windows\\Temp\\velmorad-" + kUserHash + "\\c0ffee00-io-" + kDataHash);
  EXPECT_EQ(windows.errPath, "C:\\Windows\\Temp\\velmorad-" + kUserHash + "\\c0ffee00-err-" + kDataHash);
}

TEST(CommandSocketPlaces, FailsWithTheNameThatFoundNoPlace) {
  struct Case {
    std::optional<std::string> base;
    std::optional<std::string> fallback;
    std::string name;
  };
  const std::string tooLong = "C:\\" + std::string(70, 'x');
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, kId + "-io"},
      {tooLong, tooLong, kId + "-io"},
      // "-io" still fits below a base of 61 bytes, "-err" no longer does.
      {baseOf(Os::Windows, 61), tooLong, kId + "-err"},
  };
  for (const Case& c : cases) {
    try {
      Funcs::placeSockets(placesOf(Os::Windows, c.base, c.fallback), kId);
      ADD_FAILURE() << "placed with " << c.base.value_or("no base");
    } catch (const quill::util::IllegalStateException& failure) {
      EXPECT_EQ(std::string(failure.what()), "Failed to find a suitable socket path for socket '" + c.name + "'");
    }
  }
}

}  // namespace
}  // namespace app::daemon::endpoints::ssh
