// The built daemon in temporary XDG directories whose application manager entry claims the scheme:
// the daemon takes the scheme over and finds the manager's installation at start-up, and a link that
// no IDE takes, opened with the real xdg-open, reaches the manager as its one argument.

#include "daemon/core/startup/tests/daemon_process.h"

#include <poll.h>

namespace app::daemon::testing {
namespace {

std::string shellQuoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs `command` with exactly `environment`; its standard output.
std::string run(const std::map<std::string, std::string>& environment, const std::string& command) {
  std::string line = "env -i";
  for (const auto& [name, value] : environment) line += " " + name + "=" + shellQuoted(value);
  line += " " + command + " 2>/dev/null";
  FILE* pipe = ::popen(line.c_str(), "r");
  std::string output;
  char buffer[4096];
  while (pipe && fgets(buffer, sizeof buffer, pipe)) output += buffer;
  if (pipe) ::pclose(pipe);
  return output;
}

// What a writer puts into the FIFO, read once it opens it; none when nobody opens it within `limit`
// (a failing test ends instead of hanging).
std::optional<std::string> readFifo(const fs::path& fifo, std::chrono::milliseconds limit) {
  const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  std::string text;
  bool writerSeen = false;
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd waiting{fd, POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      writerSeen = true;
      text.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 && writerSeen) {
      break;  // the writer closed it
    }
  }
  ::close(fd);
  if (!writerSeen) return std::nullopt;
  return text;
}

TEST(XdgOpenProcess, ALinkNoIdeTakesReachesTheApplicationManagerAsItsOneArgument) {
  SKIP_AS_ROOT();
  TempHome home;
  const auto manager = home.root() / "satchel";
  const auto fifo = home.root() / "manager.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  writeFile(manager / "velmora-satchel", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" + fifo.string() + "'\n");
  ::chmod((manager / "velmora-satchel").c_str(), 0755);
  auto environment = home.environment();
  environment["XDG_DATA_HOME"] = (home.root() / "share").string();
  environment["XDG_CONFIG_HOME"] = (home.root() / "config").string();
  environment["DISPLAY"] = ":99";
  writeFile(home.root() / "share/applications/velmora-satchel.desktop",
            "[Desktop Entry]\nType=Application\nName=Satchel\nExec=" + (manager / "velmora-satchel").string() +
                " %u\nMimeType=x-scheme-handler/velmora;\n");
  run(environment, "xdg-mime default velmora-satchel.desktop x-scheme-handler/velmora");

  // The daemon names its installed place in its desktop entry; the built program stands there.
  const auto installed = home.root() / "bundles/current/velmorad/bin/velmorad";
  fs::create_directories(installed.parent_path());
  fs::create_symlink(VELMORAD_BINARY, installed);

  DaemonProcess daemon(home, environment);
  ASSERT_TRUE(eventually([&] { return curl(home.expectedSocket(), "GET", "/status").status == 200; })) << daemon.standardError();
  ASSERT_EQ(run(environment, "xdg-mime query default x-scheme-handler/velmora"), "velmorad.desktop\n")
      << readFile(home.root() / "config/mimeapps.list") << readFile(home.root() / "share/applications/velmorad.desktop")
      << readFile(home.root() / "share/applications/velmora-satchel.desktop");

  // In the background: xdg-open waits for the program it starts.
  run(environment, "sh -c \"xdg-open 'velmora://x/y' >/dev/null 2>&1 &\"");
  const auto received = readFifo(fifo, 60s);
  ASSERT_TRUE(received) << "the manager was not started\n" << readFile(logFileOf(home, daemon.pid()));
  EXPECT_EQ(*received, "1\nvelmora://x/y\n");
  const auto log = readFile(logFileOf(home, daemon.pid()));
  EXPECT_NE(log.find("Discovered app installation at '" + manager.string() + "'"), std::string::npos) << log;
  // Through the daemon, not straight from the desktop entry.
  EXPECT_NE(log.find("Forwarding 'velmora://x/y' to '" + manager.string() + "'..."), std::string::npos) << log;
}

}  // namespace
}  // namespace app::daemon::testing
