#pragma once
// The system calls of the server's socket files and handles.

#include <cstdint>
#include <filesystem>
#include <optional>

#include <boost/asio/local/stream_protocol.hpp>

namespace app::daemon::endpoints::runtime::platform {

struct FileIdentity {
  std::uint64_t volume = 0;
  std::uint64_t file = 0;
  bool operator==(const FileIdentity&) const = default;
};

// Which file the path names right now, a final link not followed: a server removes at its end only
// the socket file it bound itself. None when the path names nothing or cannot be read.
std::optional<FileIdentity> fileIdentityOf(const std::filesystem::path& path);

// Closes a connection's handle that no socket object owns any more.
void closeSocketHandle(boost::asio::local::stream_protocol::socket::native_handle_type handle);

}  // namespace app::daemon::endpoints::runtime::platform
