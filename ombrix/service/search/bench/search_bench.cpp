// Content search of the agent program against ripgrep, in one run over the same generated corpus
// (a fixed seed: 400 directories of text files), for three patterns: a literal, a case-insensitive
// whole word and a regular expression. Both count matching lines; the counts must agree. The
// corpus has 8 MB by default; SEARCH_BENCH_MB sets its size (180 for the full run).

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>

#include "file_calls.h"

namespace {

using namespace testing_support;

void MakeCorpus(const std::string& root, std::size_t bytes) {
  static const char* words[] = {"the",    "value",  "error",  "Error",  "result", "buffer", "fn",      "let",
                                "return", "struct", "impl",   "match",  "ERROR",  "errors", "handler", "state",
                                "queue",  "offset", "length", "stream", "socket", "path",   "config",  "index"};
  std::mt19937_64 random(42);
  std::size_t written = 0;
  for (int d = 0; written < bytes; ++d) {
    std::string directory = root + "/d" + std::to_string(d % 400);
    ::mkdir(directory.c_str(), 0755);
    std::string content;
    while (content.size() < 64 * 1024) {
      auto roll = random() % 1000;
      if (roll == 0) {
        content += "    const PROCESS_CHUNK_LIMIT: usize = 4096;\n";
      } else if (roll < 4) {
        content += "fn read_" + std::string(words[random() % 24]) + "_handler(state: &State) {\n";
      } else {
        for (int w = 0, n = 4 + static_cast<int>(random() % 10); w < n; ++w) {
          content += words[random() % 24];
          content += w + 1 < n ? ' ' : '\n';
        }
      }
    }
    WriteFile(directory + "/f" + std::to_string(d) + ".txt", content);
    written += content.size();
  }
}

struct SearchPattern {
  const char* name;
  std::string query;
  bool regex, case_sensitive, whole_words;
  std::string rg_flags;
};

std::uint64_t AgentSearch(OmbrixGrpc::Stub& stub, const std::string& root, const SearchPattern& pattern) {
  grpc::ClientContext context;
  Prepare(context, std::nullopt);
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::minutes(10));
  ombrix_grpc::SearchRequest request;
  request.add_roots()->set_path(root);
  auto* content = request.mutable_content();
  content->set_query(pattern.query);
  content->set_regex(pattern.regex);
  content->set_case_sensitive(pattern.case_sensitive);
  content->set_whole_words(pattern.whole_words);
  auto reader = stub.Search(&context, request);
  ombrix_grpc::SearchResult message;
  std::uint64_t lines = 0;
  while (reader->Read(&message))
    for (const auto& match : message.matches()) lines += match.match_count();
  auto status = reader->Finish();
  if (!status.ok()) std::cerr << "Search failed: " << status.error_message() << "\n";
  return lines;
}

std::uint64_t Ripgrep(const std::string& root, const SearchPattern& pattern) {
  std::string command = "rg --count --no-filename --no-ignore --hidden " + pattern.rg_flags + " -e '" + pattern.query + "' '" +
                        root + "'";
  std::unique_ptr<FILE, decltype(&::pclose)> pipe(::popen(command.c_str(), "r"), &::pclose);
  std::uint64_t lines = 0;
  char line[64];
  while (pipe && std::fgets(line, sizeof line, pipe.get())) lines += std::strtoull(line, nullptr, 10);
  return lines;
}

}  // namespace

int main() {
  const char* size = std::getenv("SEARCH_BENCH_MB");
  std::size_t megabytes = size ? std::strtoull(size, nullptr, 10) : 8;
  TempDir dir;
  std::string root = dir / "corpus";
  ::mkdir(root.c_str(), 0755);
  MakeCorpus(root, megabytes << 20);
  std::system(("cat -- $(find '" + root + "' -type f) > /dev/null").c_str());  // both runs start from the page cache

  AgentOnPort agent{BenchAgentProgram(), {"grpc-server", "--address", "127.0.0.1", "--json-output"}};
  grpc::ChannelArguments arguments;
  arguments.SetMaxReceiveMessageSize(64 << 20);
  auto stub = ombrix_grpc::OmbrixGrpc::NewStub(grpc::CreateCustomChannel(
      "127.0.0.1:" + std::to_string(agent.port()), grpc::InsecureChannelCredentials(), arguments));

  const SearchPattern patterns[] = {
      {"literal", "PROCESS_CHUNK_LIMIT", false, true, false, "-F -s"},
      {"word, any case", "error", false, false, true, "-F -i -w"},
      {"regex", "fn\\s+[a-z_]+_handler\\(", true, true, false, "-s"},
  };
  std::printf("corpus: %zu MB\n%-16s %12s %12s %10s %10s %8s\n", megabytes, "pattern", "agent lines", "rg lines",
              "agent s", "rg s", "ratio");
  bool agree = true;
  for (const auto& pattern : patterns) {
    auto start = Clock::now();
    auto ours = AgentSearch(*stub, root, pattern);
    double agent_seconds = Seconds(start);
    start = Clock::now();
    auto theirs = Ripgrep(root, pattern);
    double rg_seconds = Seconds(start);
    agree = agree && ours == theirs;
    std::printf("%-16s %12llu %12llu %10.3f %10.3f %8.2f\n", pattern.name, static_cast<unsigned long long>(ours),
                static_cast<unsigned long long>(theirs), agent_seconds, rg_seconds, agent_seconds / rg_seconds);
  }
  if (!agree) std::printf("the line counts differ\n");
  return agree ? 0 : 1;
}
