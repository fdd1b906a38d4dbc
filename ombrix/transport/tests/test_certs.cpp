#include "test_certs.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testing_support {

std::string ReadTextFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

static void Run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
}

TestPki TestPki::Create() {
  char dir_template[] = "/tmp/ombrix-pki-XXXXXX";
  TestPki pki;
  pki.dir = ::mkdtemp(dir_template);
  const std::string d = pki.dir + "/";
  const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  auto make_ca = [&](const std::string& name) {
    Run("openssl req -x509" + key + " -keyout " + d + name + ".key -out " + d + name + ".pem -days 2 -subj /CN=" + name);
  };
  auto issue = [&](const std::string& ca, const std::string& name, const std::string& ext) {
    Run("openssl req" + key + " -keyout " + d + name + ".key -out " + d + name + ".csr -subj /CN=" + name);
    std::ofstream(d + name + ".ext") << ext << "\n";
    Run("openssl x509 -req -in " + d + name + ".csr -CA " + d + ca + ".pem -CAkey " + d + ca +
        ".key -CAcreateserial -days 2 -out " + d + name + ".pem -extfile " + d + name + ".ext");
  };
  make_ca("ca");
  make_ca("otherca");
  issue("ca", "server", "subjectAltName=DNS:localhost,IP:127.0.0.1");
  issue("ca", "client", "extendedKeyUsage=clientAuth");
  issue("otherca", "stranger", "extendedKeyUsage=clientAuth");
  pki.ca_pem = ReadTextFile(d + "ca.pem");
  pki.server_pem = ReadTextFile(d + "server.pem");
  pki.server_key = ReadTextFile(d + "server.key");
  pki.client_pem = ReadTextFile(d + "client.pem");
  pki.client_key = ReadTextFile(d + "client.key");
  pki.stranger_pem = ReadTextFile(d + "stranger.pem");
  pki.stranger_key = ReadTextFile(d + "stranger.key");
  return pki;
}

TestPki::~TestPki() {
  if (!dir.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
}

}  // namespace testing_support
