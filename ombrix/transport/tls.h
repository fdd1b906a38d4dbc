#pragma once
// TLS for the TCP transport: the three PEM texts read from standard input and the server context
// that requires a client certificate from one CA and offers only "h2".

#include <boost/asio/ssl/context.hpp>
#include <istream>
#include <memory>
#include <string>

namespace ombrix::transport {

struct TlsBootstrap {
  std::string server_certificate;
  std::string server_private_key;
  std::string client_ca_certificate;
};

// Reads one PEM block: lines up to and including the first that begins with "-----END ".
// Throws std::system_error: "EOF while reading PEM block" at the end of input, invalid data for a
// line that is not UTF-8.
std::string ReadPemBlock(std::istream& in);

// Reads the three blocks in order. Bytes after the third stay unread.
TlsBootstrap ReadTlsBootstrap(std::istream& in);
// The same from file descriptor 0, reading no byte past the third block.
TlsBootstrap ReadTlsBootstrapFromStdin();

// Builds the shared server context. Throws std::runtime_error naming what is unusable.
std::shared_ptr<boost::asio::ssl::context> BuildTlsAcceptor(const TlsBootstrap& bootstrap);

}  // namespace ombrix::transport
