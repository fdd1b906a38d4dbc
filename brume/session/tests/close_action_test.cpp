// The attached client's close action outlives the attach: a SIGHUP or SIGTERM that comes after
// attach_client has returned (here: at once, through a Hello the supervisor no longer reads) finds the
// action and its socket still there. Under ASan a freed action shows as a use after free.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "brume/session/client.h"
#include "brume/session/session_frames.h"

namespace brume::session {
namespace {

// Standard input from /dev/null while it lives, so that the client never takes a terminal over.
struct InputFromNothing {
  int saved = dup(STDIN_FILENO);
  InputFromNothing() {
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    dup2(null, STDIN_FILENO);
    close(null);
  }
  ~InputFromNothing() {
    dup2(saved, STDIN_FILENO);
    close(saved);
  }
};

// The only test of this program that attaches: the close action is set once per process.
TEST(CloseAction, ASignalAfterTheAttachHasReturnedFindsTheActionAlive) {
  const std::string id = "abcdefgh2345";
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  Info info;
  info.id = id;
  const auto bytes = frame_encode(frame::InfoFrame{info}).value();
  ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
  close(fds[1]);  // the supervisor goes after its Info: the client's Hello fails
  InputFromNothing input;
  auto attached = attach_client(id, Socket(fds[0]));
  ASSERT_FALSE(attached.ok());
  EXPECT_EQ(attached.error().message.rfind("the connection to session " + id + " failed: ", 0), 0u)
      << attached.error().message;
  raise(SIGTERM);
  raise(SIGHUP);
  signal(SIGTERM, SIG_DFL);
  signal(SIGHUP, SIG_DFL);
}

}  // namespace
}  // namespace brume::session
