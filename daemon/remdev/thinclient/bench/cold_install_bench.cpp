// Cold install and warm up-to-date check of a synthetic thin-client build served by nginx on
// 127.0.0.1, against the same work done by curl, gpgv, sha256sum -c and tar -xzf, and against
// find | sort | sha256sum, in alternating rounds (THIN_BENCH_ROUNDS, default 3). Prints both ratios of
// the medians. THIN_BENCH_FULL=1 uses 20,000 files and 200 MB (default: 2,000 files and 20 MB).

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <vector>

#include "applib/http/default_http_client.h"
#include "daemon/openssh/testing/loopback_ssh.h"
#include "daemon/remdev/thinclient/frontend_downloader.h"
#include "daemon/remdev/thinclient/tests/signed_builds.h"
#include "kernel/runtime/runtime.h"

namespace {

namespace fs = std::filesystem;
namespace rt = quill::runtime;
using namespace app::daemon::products::larkspur::remDev::vrzc::downloader;
using Clock = std::chrono::steady_clock;

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::cerr << "failed: " << command << "\n";
    std::exit(1);
  }
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Files of pseudo-random bytes (incompressible, as installed programs mostly are) in nested folders.
void makeTree(const fs::path& root, int files, size_t totalBytes) {
  std::mt19937_64 random(42);
  const size_t each = totalBytes / files;
  std::string content(each, '\0');
  for (int i = 0; i < files; ++i) {
    for (size_t k = 0; k + 8 <= each; k += 8) {
      const uint64_t word = random();
      std::memcpy(&content[k], &word, 8);
    }
    const fs::path file = root / ("lib" + std::to_string(i % 50)) / ("m" + std::to_string(i / 50)) / ("f" + std::to_string(i) + ".bin");
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
  }
}

bool answers(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

int main() {
  const bool full = std::getenv("THIN_BENCH_FULL") != nullptr;
  const int files = full ? 20000 : 2000;
  const size_t bytes = full ? 200u << 20 : 20u << 20;
  const fs::path work = fs::temp_directory_path() / ("thin-bench-" + std::to_string(::getpid()));
  const fs::path www = work / "www";
  fs::create_directories(www / "builds");
  std::cout << "tree: " << files << " files, " << (bytes >> 20) << " MB\n";
  makeTree(work / "tree", files, bytes);
  const std::string archive = (www / "builds" / "VelmoraClient-1.tar.gz").string();
  run("tar -czf '" + archive + "' -C '" + (work / "tree").string() + "' .");

  // A master with a signing sub-key, its KEYS bundle and the master cut to its key packet.
  fs::path keyring;
  std::string master;
  {
    const thinclient_test::SignedBuilds signing(work / "signing");  // its gpg agent ends with the block
    signing.sign(archive);
    std::ofstream(www / "KEYS") << signing.keys();
    master = signing.master();
    keyring = signing.keyring();
  }

  const int port = app::daemon::openssh::testing::freeLoopbackPort();
  const fs::path nginx = work / "nginx";
  fs::create_directories(nginx / "logs");
  std::ofstream(nginx / "nginx.conf") << "daemon off; worker_processes 2; error_log " << (nginx / "logs" / "error.log").string()
                                      << "; pid " << (nginx / "nginx.pid").string() << ";\n"
                                      << "events {}\nhttp { access_log off; sendfile on; server { listen 127.0.0.1:" << port
                                      << "; root " << www.string() << "; } }\n";
  const pid_t server = ::fork();
  if (server == 0) {
    ::execlp("nginx", "nginx", "-p", nginx.c_str(), "-c", (nginx / "nginx.conf").c_str(), nullptr);
    ::_exit(127);
  }
  while (!answers(port)) ::usleep(10000);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  // Ours: download, verify, unpack and write the manifest; then the warm check.
  app::daemon::network::DefaultHttpClientProvider provider("bench");
  FrontendDownloaderSettings settings{base + "/builds/", base + "/KEYS", master};
  auto downloader = InitializeFrontendDownloaderFuncs::frontendDownloader(provider, work / "cache", settings);
  auto collect = [&] {
    rt::RunBlocking([&]() -> rt::Task<void> {
      auto ignore = [](FrontendDownloadEvent) -> rt::Task<void> { co_return; };
      co_await downloader->download("1").Collect(ignore);
    });
  };
  const fs::path manual = work / "manual";
  const std::string m = manual.string();
  // One cold install and one warm check each way; a cold install starts from an empty cache.
  auto ours = [&] {
    fs::remove_all(work / "cache" / "remDev" / "frontend-download");
    fs::create_directories(work / "cache" / "remDev" / "frontend-download");
    auto started = Clock::now();
    collect();
    const double cold = seconds(started);
    started = Clock::now();
    collect();
    return std::pair{cold, seconds(started)};
  };
  auto tools = [&] {
    fs::remove_all(manual);
    fs::create_directories(manual / "out");
    auto started = Clock::now();
    for (const std::string name : {"VelmoraClient-1.tar.gz", "VelmoraClient-1.tar.gz.sha256", "VelmoraClient-1.tar.gz.sha256.asc"}) {
      run("curl -sf -o '" + m + "/" + name + "' " + base + "/builds/" + name);
    }
    run("curl -sf -o '" + m + "/KEYS' " + base + "/KEYS");
    run("gpgv --keyring '" + keyring.string() + "' '" + m + "/VelmoraClient-1.tar.gz.sha256.asc' '" + m +
        "/VelmoraClient-1.tar.gz.sha256' 2>/dev/null");
    run("cd '" + m + "' && sha256sum -c --quiet VelmoraClient-1.tar.gz.sha256");
    run("tar -xzf '" + m + "/VelmoraClient-1.tar.gz' -C '" + m + "/out'");
    const double cold = seconds(started);
    started = Clock::now();
    run("find '" + m + "/out' -printf '%P %m %s %T@\\n' | sort | sha256sum > /dev/null");
    return std::pair{cold, seconds(started)};
  };
  // Rounds alternate, so that a shared machine's load falls on both sides; medians are compared.
  const int rounds = std::getenv("THIN_BENCH_ROUNDS") ? std::atoi(std::getenv("THIN_BENCH_ROUNDS")) : 3;
  std::vector<double> oursCold, oursWarm, toolsCold, toolsWarm;
  for (int round = 0; round < rounds; ++round) {
    const auto [cold, warm] = ours();
    oursCold.push_back(cold);
    oursWarm.push_back(warm);
    const auto [toolCold, toolWarm] = tools();
    toolsCold.push_back(toolCold);
    toolsWarm.push_back(toolWarm);
  }

  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  fs::remove_all(work);
  std::printf("rounds: %d (medians)\n", rounds);
  std::printf("cold install: ours %.3f s, tools %.3f s, ratio %.2f\n", median(oursCold), median(toolsCold),
              median(oursCold) / median(toolsCold));
  std::printf("warm check:   ours %.3f s, tools %.3f s, ratio %.2f\n", median(oursWarm), median(toolsWarm),
              median(oursWarm) / median(toolsWarm));
}
