/*
 * Starts real programs as child processes on loopback and keeps hold of them until they are
 * stopped. Children come from spawn(): runCommand() runs one to its end and collects its output,
 * while Peer leaves one running, with two reader threads appending its output to a buffer under a
 * mutex. The server and agent fixtures build on Peer, so their constructors return once the
 * expected text appears in that buffer and throw when the streams close without it. Keys,
 * configurations and the agent's socket live in a temporary directory that has to outlast the
 * process using it.
 */
#include "daemon/openssh/testing/loopback_ssh.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <shadow.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace app::daemon::openssh::testing {

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives an empty string, not an error. The scan of /proc in
// ~LoopbackSshd relies on this, because a process can end between being listed and being read.
std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const fs::path& path, const std::string& text, mode_t mode = 0600) {
  // The temporary stream is destroyed at the end of this statement, so the text is written out and
  // the file closed before its mode changes.
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

// The parent's ends of the three pipes. Whoever receives this must close the descriptors and wait
// for the pid.
struct Spawned {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
  int in = -1;
};

Spawned spawn(const std::vector<std::string>& command, const std::map<std::string, std::string>& environment) {
  int out[2], err[2], in[2];
  // Close-on-exec keeps the original pipe ends out of the started program; the copies made by dup2
  // below lose that flag and survive as 0, 1 and 2. If the child inherited in[1], it would hold
  // its own input open and never read end of input.
  if (::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC) || ::pipe2(in, O_CLOEXEC)) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The child starts with no signal blocked and every signal at its default: the test thread that
  // spawns it may block some (a blocked SIGTERM would outlive the peer's stop).
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  // A new session makes the child leader of a process group whose id equals its pid. Peer::stop()
  // depends on that when it signals -pid_.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> env;
  for (char** at = environ; *at; ++at) {
    std::string entry(*at);
    // An inherited variable that the caller also sets is dropped here, so its name does not appear
    // twice. With SSH_AUTH_SOCK in `environment`, the inherited "SSH_AUTH_SOCK=..." entry is
    // skipped and the caller's is added below.
    if (!environment.count(entry.substr(0, entry.find('=')))) env.push_back(entry);
  }
  for (const auto& [name, value] : environment) env.push_back(name + "=" + value);
  // These pointers refer into `command` and `env`, so `env` must be complete before they are
  // taken: a later push_back could move its strings.
  std::vector<char*> argv, envp;
  for (const auto& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  for (const auto& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int error = ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(out[1]);
  ::close(err[1]);
  ::close(in[0]);
  // posix_spawnp returns the error number itself, so errno is not consulted.
  if (error) throw std::runtime_error("cannot start " + command.front() + ": " + std::strerror(error));
  return {pid, out[0], err[0], in[1]};
}

// Reads until end of file or an error, then closes `fd`. End of file comes when the last holder of
// the write end closes it, which may be a process the command left behind.
std::string readAll(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return text;
}

}  // namespace

TempDirectory::TempDirectory(const std::string& prefix) {
  std::string pattern = "/tmp/" + prefix + "-XXXXXX";
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDirectory::~TempDirectory() {
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

CommandResult runCommand(const std::vector<std::string>& command, const std::map<std::string, std::string>& environment,
                         const std::string& input) {
  Spawned child = spawn(command, environment);
  if (!input.empty()) {
    if (::write(child.in, input.data(), input.size()) < 0) {
      // the command ended without reading its input: its exit code tells
    }
  }
  ::close(child.in);
  std::string err;
  // Both pipes are drained at once. Reading them one after the other could hang: the command would
  // block on the full pipe while this side waits for the other to end.
  std::thread errReader([&] { err = readAll(child.err); });
  CommandResult result;
  result.output = readAll(child.out);
  errReader.join();
  result.output += err;
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  // A command killed by a signal reports 128 plus the signal number, as shells do: SIGKILL (9)
  // gives 137.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

Peer::Peer(std::vector<std::string> command, const std::string& readyText, bool readyOnStdout) {
  Spawned child = spawn(command, {});
  ::close(child.in);
  pid_ = child.pid;
  // Set before the readers start, since each takes one off when its stream ends.
  openStreams_ = 2;
  errReader_ = std::thread([this, fd = child.err] { pump(fd); });
  outReader_ = std::thread([this, fd = child.out] { pump(fd); });
  (void)readyOnStdout;
  if (!awaitOutput(readyText)) {
    // The destructor does not run for a constructor that throws: the readers end here, with the peer.
    stop();
    // stop() has joined the readers, so output() here holds everything the peer printed, including
    // the reason it failed. onFreeLoopbackPort() searches this message.
    throw std::runtime_error(command.front() + " did not get ready: " + output());
  }
}

void Peer::pump(int fd) {
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
    std::lock_guard lock(mutex_);
    output_.append(buffer, static_cast<size_t>(n));
    changed_.notify_all();
  }
  ::close(fd);
  // The count drops under the lock and waiters are woken, so awaitOutput() returns when a peer
  // closes its streams without printing the text.
  std::lock_guard lock(mutex_);
  --openStreams_;
  changed_.notify_all();
}

// Searches the whole buffer on each wake-up, so text printed before the call, or split between two
// reads, is found. There is no time limit: a peer that stays silent with a stream open keeps the
// caller waiting.
bool Peer::awaitOutput(const std::string& text) const {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return output_.find(text) != std::string::npos || openStreams_ == 0; });
  return output_.find(text) != std::string::npos;
}

std::string Peer::output() const {
  std::lock_guard lock(mutex_);
  return output_;
}

Peer::~Peer() { stop(); }

// Must run once per peer, because it reaps the process and joins the threads. The waitpid comes
// after the last kill: until the child is reaped its pid cannot be reused, so the group signals
// cannot reach a stranger.
void Peer::stop() {
  // Its own process group: the processes it started go with it. ssh can miss a SIGTERM that lands just
  // before it blocks in poll(), so one still there after a while is killed.
  const int exited = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  ::kill(-pid_, SIGTERM);
  pollfd watch{exited, POLLIN, 0};
  // A pidfd becomes readable when its process exits, so poll returns 1 for an exit within 5
  // seconds and 0 on timeout. Without a pidfd there is nothing to wait on, and SIGKILL follows at
  // once.
  if (exited < 0 || ::poll(&watch, 1, 5'000) != 1) ::kill(-pid_, SIGKILL);
  if (exited >= 0) ::close(exited);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  errReader_.join();
  outReader_.join();
}

// The public key lands beside the private one with ".pub" added. Its trailing newline is stripped,
// so callers add their own when they write the line to a file.
KeyPair makeKey(const fs::path& file, const std::string& passphrase) {
  const auto result = runCommand({"ssh-keygen", "-q", "-t", "ed25519", "-N", passphrase, "-C", "velmora-test", "-f", file.string()});
  if (result.exitCode != 0) throw std::runtime_error("ssh-keygen failed: " + result.output);
  KeyPair key{file, fs::path(file.string() + ".pub"), readFile(file.string() + ".pub")};
  while (!key.publicText.empty() && key.publicText.back() == '\n') key.publicText.pop_back();
  return key;
}

int freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, which asks the kernel to choose one at bind; getsockname then reads the
  // choice back.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

void onFreeLoopbackPort(const std::function<void(int port)>& start) {
  constexpr int kAttempts = 5;
  for (int attempt = 1;; ++attempt) {
    try {
      start(freeLoopbackPort());
      return;
    } catch (const std::runtime_error& failure) {
      // Peer's constructor puts the program's output in its exception, which is how a failed bind
      // in sshd becomes visible here. Other failures, and the fifth taken port, go to the caller.
      const bool portTaken = std::string(failure.what()).find("Address already in use") != std::string::npos;
      if (attempt == kAttempts || !portTaken) throw;
    }
  }
}

std::string LoopbackSshd::currentUser() {
  const passwd* entry = ::getpwuid(::geteuid());
  return entry ? entry->pw_name : "root";
}

LoopbackSshd::LoopbackSshd(SshdOptions options) : dir_("vsshd") {
  host_ = makeKey(dir_.path() / "host_key");
  otherHost_ = makeKey(dir_.path() / "other_host_key");
  authorized_ = makeKey(dir_.path() / "id_authorized");
  unknown_ = makeKey(dir_.path() / "id_unknown");
  writeFile(dir_.path() / "authorized_keys", authorized_.publicText + "\n");
  if (::geteuid() == 0) ::mkdir("/run/sshd", 0755);  // sshd's privilege separation directory
  // StrictModes is off because sshd would otherwise refuse an authorized_keys file below the
  // world-writable /tmp. SetEnv puts the mark into the sessions, where the destructor looks for
  // it.
  std::string config = "ListenAddress 127.0.0.1\nHostKey " + host_.privateKey.string() +
                       "\nPidFile " + (dir_.path() / "sshd.pid").string() + "\nAuthorizedKeysFile " +
                       (dir_.path() / "authorized_keys").string() +
                       "\nStrictModes no\nUsePAM no\nPermitRootLogin yes\nKbdInteractiveAuthentication no\n"
                       "PasswordAuthentication " + (options.passwordAuthentication ? "yes" : "no") +
                       "\nMaxAuthTries 6\nLogLevel VERBOSE\nSubsystem sftp internal-sftp\nSetEnv " +
                       sessionMark() + "\n";
  // sshd keeps the first value it reads for most keywords, so these lines can add settings but
  // mostly cannot replace those above.
  for (const auto& line : options.extraConfig) config += line + "\n";
  onFreeLoopbackPort([&](int port) {
    port_ = port;
    writeFile(dir_.path() / "sshd_config", "Port " + std::to_string(port_) + "\n" + config);
    // -D keeps sshd in the foreground, so the pid Peer holds is the server's own; -e sends its log
    // to standard error, where the ready text and log() come from. sshd insists on being started
    // by an absolute path.
    std::vector<std::string> command{"/usr/sbin/sshd", "-D", "-e", "-f", (dir_.path() / "sshd_config").string()};
    server_ = std::make_unique<Peer>(std::move(command), "Server listening on 127.0.0.1 port " + std::to_string(port_), false);
  });
}

std::string LoopbackSshd::sessionMark() const { return "VELMORA_TEST_SSHD=" + dir_.path().string(); }

// A remote command outlives a killed client (sshd signals a session without a terminal no further),
// so the processes that carry this server's mark are killed, and awaited, before the server stops.
LoopbackSshd::~LoopbackSshd() {
  // This body runs while server_ is still up. The members then go in reverse order of declaration,
  // so the server stops before dir_ removes its files.
  const std::string mark = sessionMark();
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A string literal holding just a NUL would convert to an empty string, hence the count. The
    // NUL put in front lets the first entry match like the others, and the one on either side of
    // the mark rules out a longer value that merely starts with it.
    const std::string nul(1, '\0');
    const std::string environment = nul + readFile(entry.path() / "environ");  // NUL-ended entries
    if (environment.find(nul + mark + nul) == std::string::npos) continue;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, std::stoi(name), 0));
    if (pidfd < 0) continue;  // ended meanwhile
    ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
    // These processes are not children of this one, so waitpid cannot wait for them; polling the
    // pidfd can.
    pollfd ended{pidfd, POLLIN, 0};
    ::poll(&ended, 1, -1);
    ::close(pidfd);
  }
}

// sshd reads authorized_keys at each login attempt, so the key counts without a restart.
void LoopbackSshd::authorize(const KeyPair& key) {
  std::ofstream(dir_.path() / "authorized_keys", std::ios::app) << key.publicText << "\n";
}

std::string LoopbackSshd::knownHostsLine() const {
  const std::string text = host_.publicText;
  // Cuts the comment after the last space: "ssh-ed25519 KEY velmora-test" becomes "ssh-ed25519
  // KEY". The brackets are the known_hosts form for a port other than 22.
  return "[127.0.0.1]:" + std::to_string(port_) + " " + text.substr(0, text.rfind(' '));
}

std::string LoopbackSshd::wrongKnownHostsLine() const {
  const std::string text = otherHost_.publicText;
  return "[127.0.0.1]:" + std::to_string(port_) + " " + text.substr(0, text.rfind(' '));
}

// `name` prefixes both files, so clients with different names keep separate known hosts, and
// reusing a name overwrites the earlier pair.
fs::path LoopbackSshd::writeClientConfig(const std::string& name, const std::vector<std::string>& knownHosts,
                                         const std::vector<std::string>& extra) const {
  const fs::path knownHostsFile = dir_.path() / (name + "_known_hosts");
  std::string lines;
  for (const auto& line : knownHosts) lines += line + "\n";
  writeFile(knownHostsFile, lines);
  std::string config = "Host *\n  UserKnownHostsFile " + knownHostsFile.string() +
                       "\n  GlobalKnownHostsFile /dev/null\n  IdentitiesOnly yes\n  IdentityFile none\n"
                       "  PubkeyAuthentication yes\n  PasswordAuthentication yes\n  KbdInteractiveAuthentication no\n"
                       "  CheckHostIP no\n  UpdateHostKeys no\n";
  // ssh also keeps the first value for most options, so an extra line cannot turn
  // PasswordAuthentication off; IdentityFile lines do add up.
  for (const auto& line : extra) config += "  " + line + "\n";
  const fs::path file = dir_.path() / (name + "_config");
  writeFile(file, config);
  return file;
}

LoopbackSshAgent::LoopbackSshAgent() : dir_("vagent") {
  socket_ = dir_.path() / "agent.sock";
  // In the foreground ssh-agent prints its SSH_AUTH_SOCK assignment on standard output, which
  // serves as the ready text.
  agent_ = std::make_unique<Peer>(std::vector<std::string>{"ssh-agent", "-D", "-a", socket_.string()}, "SSH_AUTH_SOCK=", true);
}

LoopbackSshAgent::~LoopbackSshAgent() = default;

// The exit code is dropped, so an agent without keys yields ssh-add's message as text.
std::string LoopbackSshAgent::list() const {
  return runCommand({"ssh-add", "-l"}, {{"SSH_AUTH_SOCK", socket_.string()}}).output;
}

SilentListener::SilentListener() {
  // Unlike in freeLoopbackPort(), the socket stays open, so the port remains taken until the
  // destructor.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(fd_, 8);  // connections complete in the backlog and are never read from
  socklen_t length = sizeof address;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
}

SilentListener::~SilentListener() { ::close(fd_); }

std::optional<PasswordUser> passwordUser() {
  static const char* kName = "velmora-ssh";
  // Drawn by scripts/setup on this machine, readable by root alone.
  static const char* kPasswordFile = "/etc/velmora/ssh-test-password";
  if (::geteuid() != 0 || !::getpwnam(kName)) return std::nullopt;
  const spwd* shadow = ::getspnam(kName);
  // A hash field starting with '!' or '*' matches no password, so such an account cannot log in
  // with one.
  if (!shadow || !shadow->sp_pwdp || shadow->sp_pwdp[0] == '!' || shadow->sp_pwdp[0] == '*') return std::nullopt;
  std::ifstream file(kPasswordFile);
  std::string password;
  if (!std::getline(file, password) || password.empty()) return std::nullopt;
  return PasswordUser{kName, password};
}

}  // namespace app::daemon::openssh::testing
