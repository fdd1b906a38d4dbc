#pragma once
// The SOCKS5 proxy that an HTTP client may reach its TCP peer through, apart from the client so that
// the records that carry one need not include the client.

#include <cstdint>
#include <string>

namespace app::daemon::endpoints::runtime::client {

// A SOCKS5 proxy without authentication (as `ssh -D` serves one).
struct SocksProxy {
  std::string host;
  uint16_t port = 0;
};

}  // namespace app::daemon::endpoints::runtime::client
