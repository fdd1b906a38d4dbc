// The owner of a loopback peer: rows of the kernel's socket tables, and real connections to a plain TCP
// listener, from this process and (as root) from a child that runs as the unprivileged test user.

#include "ombrix/transport/loopback_owner.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include <fstream>
#include <iterator>
#include <string>

#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ombrix::transport {
namespace {

namespace ip = boost::asio::ip;
using tcp = ip::tcp;

const char* kTable =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1 0 100 0 0 10 0\n"
    "   1: 0100007F:C350 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1002        0 2 1 0 20 4 30 10 -1\n"
    "   2: 0100007F:1F90 0100007F:C350 01 00000000:00000000 00:00000000 00000000     0        0 3 1 0 20 4 30 10 -1\n";

const char* kTable6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid\n"
    "   0: 00000000000000000000000001000000:C351 00000000000000000000000001000000:1F90 01 00000000:00000000 00:00000000 00000000  1003 0 5\n"
    "   1: 0000000000000000FFFF00000100007F:C352 0000000000000000FFFF00000100007F:1F90 01 00000000:00000000 00:00000000 00000000  1004 0 6\n";

TEST(LoopbackOwner, RowsOfTheSocketTables) {
  const tcp::endpoint us(ip::make_address("127.0.0.1"), 8080);
  EXPECT_EQ(FindSocketOwner(kTable, tcp::endpoint(ip::make_address("127.0.0.1"), 50000), us), std::optional<uid_t>(1002));
  EXPECT_EQ(FindSocketOwner(kTable, tcp::endpoint(ip::make_address("127.0.0.1"), 50001), us), std::nullopt);
  // A v4 client of a dual-stack listener is a v4 row.
  EXPECT_EQ(FindSocketOwner(kTable, tcp::endpoint(ip::make_address("::ffff:127.0.0.1"), 50000),
                            tcp::endpoint(ip::make_address("::ffff:127.0.0.1"), 8080)),
            std::optional<uid_t>(1002));
  EXPECT_EQ(FindSocketOwner(kTable6, tcp::endpoint(ip::make_address("::1"), 50001), tcp::endpoint(ip::make_address("::1"), 8080)),
            std::optional<uid_t>(1003));
  // A dual-stack client of a v4 listener sits in tcp6 with a v4-mapped address.
  EXPECT_EQ(FindSocketOwner(kTable6, tcp::endpoint(ip::make_address("127.0.0.1"), 50002), us, true), std::optional<uid_t>(1004));
  EXPECT_EQ(FindSocketOwner(kTable6, tcp::endpoint(ip::make_address("127.0.0.1"), 50002), us), std::nullopt);
  EXPECT_EQ(FindSocketOwner("", tcp::endpoint(ip::make_address("127.0.0.1"), 50000), us), std::nullopt);
}

std::string ReadTable(const char* path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The kernel's answer for one socket names the owner its tables name, for each kind of loopback
// connection; a pair of ends that is no connection (a listener's own port) has no answer.
TEST(LoopbackOwner, TheKernelNamesTheOwnerOfOneSocketAsItsTablesDo) {
  struct Case {
    const char* listen_on;
    const char* connect_to;
    bool client_v6;  // the client's socket is a v6 one (dual-stack when it connects to a v4 address)
    const char* table;
    bool mapped;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", false, "/proc/net/tcp", false},
      {"::1", "::1", true, "/proc/net/tcp6", false},
      // A v4 client of a dual-stack listener: the listener sees a v4-mapped peer.
      {"::", "127.0.0.1", false, "/proc/net/tcp", false},
      // A dual-stack client of a v4 listener sits in tcp6 with v4-mapped addresses.
      {"127.0.0.1", "::ffff:127.0.0.1", true, "/proc/net/tcp6", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.listen_on) + " <- " + c.connect_to);
    boost::asio::io_context io;
    boost::system::error_code ec;
    const tcp::endpoint bind_at(ip::make_address(c.listen_on), 0);
    tcp::acceptor listener(io);
    listener.open(bind_at.protocol(), ec);
    if (!ec && bind_at.address().is_v6()) listener.set_option(ip::v6_only(false), ec);
    if (!ec) listener.bind(bind_at, ec);
    if (!ec) listener.listen(1, ec);
    if (ec && bind_at.address().is_v6()) continue;  // no IPv6 on this host
    ASSERT_FALSE(ec) << ec.message();
    tcp::socket client(io);
    client.open(c.client_v6 ? tcp::v6() : tcp::v4());
    if (c.client_v6) client.set_option(ip::v6_only(false));
    client.connect(tcp::endpoint(ip::make_address(c.connect_to), listener.local_endpoint().port()), ec);
    ASSERT_FALSE(ec) << ec.message();
    tcp::socket accepted(io);
    listener.accept(accepted);
    const auto peer = accepted.remote_endpoint();
    const auto us = accepted.local_endpoint();
    EXPECT_EQ(AskSocketOwner(peer, us), std::optional<uid_t>(::geteuid()));
    EXPECT_EQ(FindSocketOwner(ReadTable(c.table), peer, us, c.mapped), std::optional<uid_t>(::geteuid()));
    EXPECT_EQ(LoopbackPeerOwner(accepted), std::optional<uid_t>(::geteuid()));
    EXPECT_EQ(AskSocketOwner(us, tcp::endpoint(us.address(), static_cast<unsigned short>(peer.port() ^ 1))),
              std::nullopt);
  }
}

// Whether a connection from a child running as `uid` (none: this process's user) is accepted.
bool acceptedFrom(std::optional<uid_t> uid) {
  boost::asio::io_context io;
  tcp::acceptor listener(io, tcp::endpoint(ip::make_address("127.0.0.1"), 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(listener.local_endpoint().port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const pid_t child = ::fork();
  if (child == 0) {
    // System calls only: a forked copy of a process with threads may not allocate.
    if (uid && (::setgid(*uid) != 0 || ::setuid(*uid) != 0)) ::_exit(2);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    char byte;
    // Stays connected until the parent has looked.
    (void)!::read(fd, &byte, 1);
    ::_exit(connected ? 0 : 1);
  }
  tcp::socket accepted(io);
  listener.accept(accepted);
  const bool ok = AcceptsPeer(accepted);
  accepted.close();
  int status = 0;
  ::waitpid(child, &status, 0);
  return ok;
}

TEST(LoopbackOwner, OwnUserIsServedOthersAreRefused) {
  EXPECT_TRUE(acceptedFrom(std::nullopt));
  if (::geteuid() != 0) GTEST_SKIP() << "another local user needs root to run as (setup: run this test as root with the user velmora-test)";
  passwd* other = ::getpwnam("velmora-test");
  if (!other) GTEST_SKIP() << "no user velmora-test";
  EXPECT_FALSE(acceptedFrom(other->pw_uid));
}

}  // namespace
}  // namespace ombrix::transport
