#pragma once
// A private D-Bus session bus for one test program: a dbus-daemon of its own in a temporary
// directory, whose activation starts gnome-keyring-daemon (unlocked, its keyrings in that directory)
// when something first asks for the secret service. The process environment points at the bus while
// it lives; the bus and what it started are ended with it, as one process group.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>

extern char** environ;

namespace app::keychain::testing {

class PrivateSessionBus {
 public:
  explicit PrivateSessionBus(bool withSecretService = true) {
    std::random_device rd;
    dir_ = std::filesystem::temp_directory_path() / ("session-bus-" + std::to_string(rd()) + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_ / "services");
    std::filesystem::create_directories(dir_ / "home");
    const auto socket = dir_ / "bus";
    std::ofstream(dir_ / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:path="
        << socket.string() << "</listen><servicedir>" << (dir_ / "services").string()
        << "</servicedir><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    if (withSecretService) {
      std::ofstream(dir_ / "services" / "org.freedesktop.secrets.service")
          << "[D-BUS Service]\nName=org.freedesktop.secrets\nExec=/bin/sh -c \"printf test | HOME=" << (dir_ / "home").string()
          << " XDG_DATA_HOME=" << (dir_ / "home").string()
          << " exec /usr/bin/gnome-keyring-daemon --unlock --foreground --components=secrets\"\n";
    }
    start();
  }

  ~PrivateSessionBus() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGTERM);  // the bus and the services it started
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (previous_) {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", previous_->c_str(), 1);
    } else {
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    std::error_code code;
    std::filesystem::remove_all(dir_, code);
  }

  const std::string& address() const { return address_; }
  const std::filesystem::path& directory() const { return dir_; }

 private:
  void start() {
    // Both ends close at exec; the bus gets its own copy of the write end as descriptor 3. Either end
    // may itself be descriptor 3 (a test started with only 0 to 2 open), so nothing is closed by number.
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 2, (dir_ / "bus.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    const std::string config = "--config-file=" + (dir_ / "bus.conf").string();
    char* argv[] = {const_cast<char*>("dbus-daemon"), const_cast<char*>(config.c_str()), const_cast<char*>("--nofork"),
                    const_cast<char*>("--nopidfile"), const_cast<char*>("--print-address=3"), nullptr};
    const int spawned = ::posix_spawnp(&pid_, "dbus-daemon", &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(pipeFds[1]);
    if (spawned != 0) {
      ::close(pipeFds[0]);
      pid_ = -1;
      throw std::runtime_error("cannot start dbus-daemon");
    }
    // The address is printed once the bus listens.
    char c = 0;
    while (::read(pipeFds[0], &c, 1) == 1 && c != '\n') address_ += c;
    ::close(pipeFds[0]);
    if (address_.empty()) throw std::runtime_error("dbus-daemon printed no address");
    if (const char* before = std::getenv("DBUS_SESSION_BUS_ADDRESS")) previous_ = before;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }

  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::string address_;
  std::optional<std::string> previous_;
};

// Runs a command with the bus's environment and gives its standard output and exit status.
struct CommandResult {
  std::string out;
  int status = -1;
};
inline CommandResult RunCommand(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return result;
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.out.append(buffer, n);
  const int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace app::keychain::testing
