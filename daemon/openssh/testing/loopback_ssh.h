#pragma once
// Real SSH peers for tests, on loopback only: an sshd with its own configuration, host key and authorized
// keys in a temporary directory, an ssh-agent on a temporary socket, and the client files (a config and a
// known_hosts) that point `ssh` at them. Each peer is ready when its constructor returns (it waits for
// the peer's own "listening" output) and is stopped by its destructor.

#include <filesystem>
#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <condition_variable>
#include <thread>
#include <vector>

namespace app::daemon::openssh::testing {

// A short private temporary directory, removed at the end.
class TempDirectory {
 public:
  explicit TempDirectory(const std::string& prefix = "vsh");
  ~TempDirectory();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A program started with its standard error (and output) read by a thread into a text buffer.
class Peer {
 public:
  Peer(std::vector<std::string> command, const std::string& readyText, bool readyOnStdout);
  ~Peer();
  int pid() const { return pid_; }
  std::string output() const;
  // Blocks until `text` has been printed (or the peer ended); whether it was.
  bool awaitOutput(const std::string& text) const;

 private:
  void pump(int fd);
  // Ends the peer and its process group, and the readers of its output.
  void stop();
  int pid_ = -1;
  std::thread errReader_;
  std::thread outReader_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string output_;
  int openStreams_ = 0;
};

struct KeyPair {
  std::filesystem::path privateKey;
  std::filesystem::path publicKey;
  std::string publicText;  // the .pub line
};

// Makes an ed25519 key (with a passphrase when given).
KeyPair makeKey(const std::filesystem::path& file, const std::string& passphrase = "");

struct SshdOptions {
  bool passwordAuthentication = false;
  std::vector<std::string> extraConfig{};
};

// Every process of a session of this server (the remote commands and what they start) is killed
// when it stops, so that no remote command outlives its test.
class LoopbackSshd {
 public:
  explicit LoopbackSshd(SshdOptions options = {});
  ~LoopbackSshd();

  int port() const { return port_; }
  const std::filesystem::path& directory() const { return dir_.path(); }
  // The user the tests log in as: the user running them.
  static std::string currentUser();
  // The key in authorized_keys and a second key the server does not know.
  const KeyPair& authorizedKey() const { return authorized_; }
  const KeyPair& unknownKey() const { return unknown_; }
  void authorize(const KeyPair& key);
  // The server's host key line for a known_hosts file ("[127.0.0.1]:port ssh-ed25519 ...").
  std::string knownHostsLine() const;
  // A known_hosts line for this address with a different key, as after a changed host key.
  std::string wrongKnownHostsLine() const;
  // A client configuration: known_hosts in the temp directory, no agent or keys of the user, batch
  // options off. `knownHosts` names the lines the known_hosts file starts with.
  std::filesystem::path writeClientConfig(const std::string& name, const std::vector<std::string>& knownHosts,
                                          const std::vector<std::string>& extra = {}) const;
  std::string log() const { return server_->output(); }

 private:
  // The "NAME=value" that the server sets in each of its sessions.
  std::string sessionMark() const;

  TempDirectory dir_;
  int port_ = 0;
  KeyPair host_;
  KeyPair otherHost_;
  KeyPair authorized_;
  KeyPair unknown_;
  std::unique_ptr<Peer> server_;
};

class LoopbackSshAgent {
 public:
  LoopbackSshAgent();
  ~LoopbackSshAgent();
  const std::filesystem::path& socket() const { return socket_; }
  // `ssh-add -l` against this agent.
  std::string list() const;

 private:
  TempDirectory dir_;
  std::filesystem::path socket_;
  std::unique_ptr<Peer> agent_;
};

// A TCP listener on 127.0.0.1 that accepts and never says anything (an SSH banner that never comes).
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A free port on 127.0.0.1, as the system gives one out.
int freeLoopbackPort();
// Runs `start` with a free loopback port for a listener of its own. The port is free when it is
// chosen, but another program may take it before the listener binds it: when `start` then fails
// saying "Address already in use", it runs again with another port, five times at most.
void onFreeLoopbackPort(const std::function<void(int port)>& start);

// The output and exit code of a short command run to its end.
struct CommandResult {
  int exitCode = -1;
  std::string output;
};
CommandResult runCommand(const std::vector<std::string>& command, const std::map<std::string, std::string>& environment = {},
                         const std::string& input = "");

// The test user with a password for password prompts (made by scripts/setup), when this process can log
// it in through sshd (that needs root); none otherwise.
struct PasswordUser {
  std::string name;
  std::string password;
};
std::optional<PasswordUser> passwordUser();

}  // namespace app::daemon::openssh::testing
