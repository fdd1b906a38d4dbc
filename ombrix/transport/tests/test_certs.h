#pragma once
// Certificates made for one test run with the openssl command: a CA, a server certificate and a
// client certificate it issued, and a client certificate from an unrelated CA.

#include <string>

namespace testing_support {

struct TestPki {
  std::string dir;
  std::string ca_pem, server_pem, server_key, client_pem, client_key;
  std::string stranger_pem, stranger_key;  // issued by another CA

  static TestPki Create();
  ~TestPki();
};

std::string ReadTextFile(const std::string& path);

}  // namespace testing_support
