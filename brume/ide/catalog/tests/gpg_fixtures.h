#pragma once
// A throw-away GnuPG home with the test master key, making subkeys, signatures and key rings.
#include <cstdlib>
#include <string>
#include <vector>

#include "brume/ide/catalog/openpgp.h"
#include "kernel/base/native_text.h"
#include "zip_fixtures.h"

namespace brume::catalog::testing {

class GpgHome {
 public:
  GpgHome() {
    std::filesystem::permissions(dir_.path, std::filesystem::perms::owner_all);
    gpg("--import '" + data_dir() + "/master-secret.asc'");
    master = first_fingerprint("");
  }

  static std::string data_dir() {
    return quill::util::EnvironmentVariable("BRUME_CATALOG_TEST_DATA").value_or(".");
  }

  // Runs gpg in this home; `faked` freezes its clock at that epoch second.
  void gpg(const std::string& args, long faked = 0) const {
    std::string cmd = "GNUPGHOME='" + dir_.path.string() + "' gpg --batch --yes -q --pinentry-mode loopback --passphrase ''";
    if (faked) cmd += " --faked-system-time " + std::to_string(faked) + "!";
    cmd += " " + args + " > '" + (dir_.path / "gpg.log").string() + "' 2>&1";
    if (run(cmd) != 0) throw std::runtime_error("gpg failed: " + args + ": " + read_file(dir_.path / "gpg.log"));
  }
  void edit(const std::string& fpr, const std::string& script, long faked = 0) const {
    write_file(dir_.path / "script", script);
    gpg("--expert --command-fd 0 --edit-key " + fpr + " < '" + (dir_.path / "script").string() + "'", faked);
  }

  // The fingerprints of the primary (kind "pub") or subkeys ("sub") of `key`, in order.
  std::vector<std::string> fingerprints(const std::string& key, const std::string& kind) const {
    const auto out = dir_.path / "list";
    run("GNUPGHOME='" + dir_.path.string() + "' gpg --batch --with-colons --with-subkey-fingerprints --list-keys " + key +
        " > '" + out.string() + "' 2>/dev/null");
    std::vector<std::string> fprs;
    std::istringstream lines(read_file(out));
    std::string line, last;
    while (std::getline(lines, line)) {
      if (line.rfind("pub:", 0) == 0 || line.rfind("sub:", 0) == 0) last = line.substr(0, 3);
      if (line.rfind("fpr:", 0) == 0 && last == kind) fprs.push_back(line.substr(12, 40));
    }
    return fprs;
  }
  std::string first_fingerprint(const std::string& key) const { return fingerprints(key, "pub").at(0); }

  // Adds a subkey to `primary` and gives its fingerprint.
  std::string add_subkey(const std::string& primary, const std::string& algo_usage_expiry, long faked = 0) const {
    const auto before = fingerprints(primary, "sub");
    gpg("--quick-add-key " + primary + " " + algo_usage_expiry, faked);
    const auto after = fingerprints(primary, "sub");
    return after.at(before.size());
  }
  std::string new_primary(const std::string& uid, const std::string& algo_usage) const {
    gpg("--quick-gen-key '" + uid + "' " + algo_usage + " never");
    return first_fingerprint("'" + uid + "'");
  }

  std::string sign(const std::string& key, const std::string& data, const std::string& options = "", long faked = 0) const {
    write_file(dir_.path / "data", data);
    std::filesystem::remove(dir_.path / "sig");
    gpg(options + " -u " + key + "! --detach-sign -o '" + (dir_.path / "sig").string() + "' '" + (dir_.path / "data").string() + "'",
        faked);
    return read_file(dir_.path / "sig");
  }
  std::string export_keys(const std::string& keys, const std::string& options = "") const {
    std::filesystem::remove(dir_.path / "keys");
    gpg(options + " -o '" + (dir_.path / "keys").string() + "' --export " + keys);
    return read_file(dir_.path / "keys");
  }

  std::string master;

 private:
  TempDir dir_;
};

// Keeps only the last subkey binding (0x18) after each subkey, so a later binding replaces the first.
inline std::string keep_last_bindings(const std::string& ring) {
  const auto spans = pgp::packet_spans(ring);
  std::vector<bool> keep(spans.size(), true);
  std::optional<size_t> last_binding;
  for (size_t i = 0; i < spans.size(); ++i) {
    if (spans[i].tag == 14 || spans[i].tag == 6) last_binding.reset();
    if (spans[i].tag == 2 && static_cast<uint8_t>(spans[i].body[1]) == 0x18) {
      if (last_binding) keep[*last_binding] = false;
      last_binding = i;
    }
  }
  std::string out;
  for (size_t i = 0; i < spans.size(); ++i)
    if (keep[i]) out += ring.substr(spans[i].begin, spans[i].end - spans[i].begin);
  return out;
}

// The packets of `ring` with `extra` inserted right after the subkey packet whose body holds `subkey_body`.
inline std::string insert_after_subkey(const std::string& ring, size_t subkey_index, const std::string& extra) {
  const auto spans = pgp::packet_spans(ring);
  std::string out;
  size_t seen = 0;
  for (const auto& s : spans) {
    out += ring.substr(s.begin, s.end - s.begin);
    if (s.tag == 14 && seen++ == subkey_index) out += extra;
  }
  return out;
}

// The first signature packet of `type` in `ring`, whole.
inline std::string signature_packet(const std::string& ring, uint8_t type) {
  for (const auto& s : pgp::packet_spans(ring))
    if (s.tag == 2 && static_cast<uint8_t>(s.body[1]) == type) return ring.substr(s.begin, s.end - s.begin);
  throw std::runtime_error("no such signature");
}

}  // namespace brume::catalog::testing
