#pragma once
// Thin-client builds signed as the vendor signs them, made at run time with gpg: a master key that
// certifies one signing sub-key, the KEYS bundle, the master cut to its key packet (what the daemon
// has built in), and for an archive its ".sha256" and armoured ".sha256.asc". VELMORA_CUT_KEY names
// the script that cuts the master.

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "daemon/remdev/thinclient/tests/file_text.h"

namespace thinclient_test {

class SignedBuilds {
 public:
  explicit SignedBuilds(const std::filesystem::path& work) : home_(work / "gnupg"), work_(work) {
    std::filesystem::create_directories(home_);
    std::filesystem::permissions(home_, std::filesystem::perms::owner_all);
    gpg_ = "GNUPGHOME='" + home_.string() + "' gpg --batch --quiet --pinentry-mode loopback --passphrase '' ";
    run(gpg_ + "--quick-gen-key 'Builds <builds@example.test>' rsa2048 cert never 2>/dev/null");
    run(gpg_ + "--quick-add-key $(" + gpg_ +
        "--with-colons --list-keys builds@example.test | awk -F: '/^fpr/ {print $10; exit}') rsa2048 sign never 2>/dev/null");
    run(gpg_ + "--armor --export > '" + (work_ / "KEYS").string() + "'");
    run(gpg_ + "--export > '" + keyring().string() + "'");
    run("python3 '" VELMORA_CUT_KEY "' \"$(" + gpg_ + "--export | base64 -w0)\" > '" + (work_ / "master.asc").string() + "'");
  }
  ~SignedBuilds() { std::system(("GNUPGHOME='" + home_.string() + "' gpgconf --kill gpg-agent").c_str()); }
  SignedBuilds(const SignedBuilds&) = delete;
  SignedBuilds& operator=(const SignedBuilds&) = delete;

  // Writes <archive>.sha256 naming the archive's file name and <archive>.sha256.asc beside it.
  void sign(const std::filesystem::path& archive) const {
    run("cd '" + archive.parent_path().string() + "' && sha256sum '" + archive.filename().string() + "' > '" +
        archive.filename().string() + ".sha256'");
    run(gpg_ + "--armor --detach-sign -o '" + archive.string() + ".sha256.asc' '" + archive.string() + ".sha256' 2>/dev/null");
  }
  std::string keys() const { return slurp(work_ / "KEYS"); }
  std::string master() const { return slurp(work_ / "master.asc"); }
  // The binary key ring, for gpgv.
  std::filesystem::path keyring() const { return work_ / "keys.gpg"; }

 private:
  static void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
  }

  std::filesystem::path home_;
  std::filesystem::path work_;
  std::string gpg_;
};

}  // namespace thinclient_test
