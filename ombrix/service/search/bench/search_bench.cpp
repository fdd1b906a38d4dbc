// Content search of the agent program against ripgrep, in one run over the same corpus, for four
// patterns: a literal, the literal in any case, a case-insensitive whole word and a regular
// expression. Both count matching lines; the counts must agree. Rounds alternate the two programs and
// the medians are compared. The corpus is SEARCH_BENCH_CORPUS (a directory of source text), or else a
// generated one of SEARCH_BENCH_MB megabytes (8 by default; a fixed seed, 400 directories of text
// files); SEARCH_BENCH_ROUNDS sets the rounds (5 by default).

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <vector>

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

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main() {
  TempDir dir;
  std::string root;
  std::string description;
  if (const char* corpus = std::getenv("SEARCH_BENCH_CORPUS")) {
    root = corpus;
    description = root;
  } else {
    const char* size = std::getenv("SEARCH_BENCH_MB");
    std::size_t megabytes = size ? std::strtoull(size, nullptr, 10) : 8;
    root = dir / "corpus";
    ::mkdir(root.c_str(), 0755);
    MakeCorpus(root, megabytes << 20);
    description = std::to_string(megabytes) + " MB generated";
  }
  const char* rounds_text = std::getenv("SEARCH_BENCH_ROUNDS");
  const int rounds = std::max(1, rounds_text ? std::atoi(rounds_text) : 5);
  std::system(("find '" + root + "' -type f -exec cat -- {} + > /dev/null 2>&1").c_str());  // both start from the page cache

  AgentOnPort agent{BenchAgentProgram(), {"grpc-server", "--address", "127.0.0.1", "--json-output"}};
  grpc::ChannelArguments arguments;
  arguments.SetMaxReceiveMessageSize(64 << 20);
  auto stub = ombrix_grpc::OmbrixGrpc::NewStub(grpc::CreateCustomChannel(
      "127.0.0.1:" + std::to_string(agent.port()), grpc::InsecureChannelCredentials(), arguments));

  const bool generated = std::getenv("SEARCH_BENCH_CORPUS") == nullptr;
  const std::string literal = generated ? "PROCESS_CHUNK_LIMIT" : "EXPORT_SYMBOL";
  const SearchPattern patterns[] = {
      {"literal", literal, false, true, false, "-F -s"},
      {"literal, any case", literal, false, false, false, "-F -i"},
      {"word, any case", "error", false, false, true, "-F -i -w"},
      {"regex", "(malloc|calloc|realloc|free)\\(", true, true, false, "-s"},
  };
  std::printf("corpus: %s, %d rounds (medians)\n%-18s %12s %12s %10s %10s %8s\n", description.c_str(), rounds, "pattern",
              "agent lines", "rg lines", "agent s", "rg s", "ratio");
  bool agree = true;
  for (const auto& pattern : patterns) {
    std::vector<double> agent_times, rg_times;
    std::uint64_t ours = 0, theirs = 0;
    for (int round = 0; round < rounds; ++round) {
      auto start = Clock::now();
      ours = AgentSearch(*stub, root, pattern);
      agent_times.push_back(Seconds(start));
      start = Clock::now();
      theirs = Ripgrep(root, pattern);
      rg_times.push_back(Seconds(start));
    }
    agree = agree && ours == theirs;
    const double agent_seconds = Median(agent_times), rg_seconds = Median(rg_times);
    std::printf("%-18s %12llu %12llu %10.3f %10.3f %8.2f\n", pattern.name, static_cast<unsigned long long>(ours),
                static_cast<unsigned long long>(theirs), agent_seconds, rg_seconds, agent_seconds / rg_seconds);
  }
  if (!agree) std::printf("the line counts differ\n");
  return agree ? 0 : 1;
}
