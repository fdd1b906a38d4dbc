/*
 * Checks the command line tool from outside, by running the built program through a shell, and the
 * two formatters from inside, on a report with fixed values. The program's path comes from the
 * environment variable LIST_CPU_FEATURES, and its exit status and merged output come back in a
 * RunResult. Text output is then searched by key, and JSON output is parsed. The expected "x86_64"
 * and the use of /proc/cpuinfo tie the program tests to Linux on that architecture.
 */
#include "cpu_report.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

struct RunResult {
  // Stays -1 when no pipe could be opened, and is also -1 when the shell did not exit normally, so
  // it never equals a real exit status.
  int status = -1;
  std::string output;  // stdout and stderr together
};

RunResult RunProgram(const std::string& args) {
  const char* program = std::getenv("LIST_CPU_FEATURES");
  EXPECT_NE(program, nullptr) << "LIST_CPU_FEATURES must name the built program";
  RunResult result;
  // EXPECT_NE does not stop the function, so an unset variable falls back to "false", which exits
  // with 1. The arguments go in unquoted and are split by the shell.
  const std::string command = std::string(program ? program : "false") + " " + args + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return result;
  std::array<char, 4096> buffer{};
  size_t n = 0;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) result.output.append(buffer.data(), n);
  const int raw = pclose(pipe);
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return result;
}

// Flags the kernel lists for the first CPU, under names cpu_features also uses.
std::set<std::string> KernelFlags() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line)) {
    if (line.rfind("flags", 0) == 0) {
      // Takes what follows the colon: "flags : fpu sse" gives the words "fpu" and "sse".
      std::istringstream words(line.substr(line.find(':') + 1));
      return {std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
    }
  }
  // With no flags line the set is empty, and the caller then demands no particular flag.
  return {};
}

std::string TextValue(const std::string& output, const std::string& key) {
  std::istringstream lines(output);
  std::string line;
  const std::string prefix = key + " : ";
  while (std::getline(lines, line)) {
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
  }
  // Differs from an empty string, so a key printed with no value still counts as present.
  return "<missing>";
}

TEST(ListCpuFeatures, TextListsFlagsTheKernelReports) {
  const RunResult run = RunProgram("");
  ASSERT_EQ(run.status, 0) << run.output;
  for (const char* key : {"arch", "brand", "family", "model", "stepping", "flags"}) {
    EXPECT_NE(TextValue(run.output, key), "<missing>") << key;
  }
  EXPECT_EQ(TextValue(run.output, "arch"), "x86_64");
  // The outer commas let the first and last flags match as whole words: ",sse," is not found in
  // ",sse2,avx2,".
  const std::string flags = "," + TextValue(run.output, "flags") + ",";
  const auto kernel = KernelFlags();
  for (const char* flag : {"sse", "sse2", "sse4_2", "avx2"}) {
    if (kernel.count(flag)) {
      EXPECT_NE(flags.find(std::string(",") + flag + ","), std::string::npos) << flag;
    }
  }
}

TEST(ListCpuFeatures, JsonMatchesText) {
  const RunResult text = RunProgram("");
  const RunResult json = RunProgram("--json");
  ASSERT_EQ(json.status, 0) << json.output;
  const auto parsed = nlohmann::json::parse(json.output);
  EXPECT_EQ(parsed.at("arch"), "x86_64");
  EXPECT_EQ(std::to_string(parsed.at("family").get<int>()), TextValue(text.output, "family"));
  EXPECT_EQ(std::to_string(parsed.at("model").get<int>()), TextValue(text.output, "model"));
  const auto flags = parsed.at("flags").get<std::vector<std::string>>();
  EXPECT_TRUE(std::find(flags.begin(), flags.end(), "sse2") != flags.end());
}

TEST(ListCpuFeatures, RefusesUnknownOptionWithUsage) {
  for (const char* args : {"--bogus", "-z", "extra-argument"}) {
    const RunResult run = RunProgram(args);
    EXPECT_EQ(run.status, 2) << args;
    EXPECT_NE(run.output.find("Usage"), std::string::npos) << run.output;
  }
}

TEST(ListCpuFeatures, HelpSucceeds) {
  const RunResult run = RunProgram("--help");
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.output.find("--json"), std::string::npos);
}

TEST(CpuReport, TextFormatIsOneKeyValueLineEach) {
  // The initializer follows the member order, with uarch fourth, yet both formats print uarch
  // after stepping.
  tools::CpuReport report{"x86_64", "GenuineIntel", "Some CPU", "INTEL_SKL", 6, 94, 3, {"sse", "sse2"}};
  EXPECT_EQ(tools::FormatText(report),
            "arch : x86_64\nvendor : GenuineIntel\nbrand : Some CPU\nfamily : 6\nmodel : 94\nstepping : 3\n"
            "uarch : INTEL_SKL\nflags : sse,sse2\n");
  EXPECT_EQ(tools::FormatJson(report).dump(),
            R"({"arch":"x86_64","vendor":"GenuineIntel","brand":"Some CPU","family":6,"model":94,"stepping":3,)"
            R"("uarch":"INTEL_SKL","flags":["sse","sse2"]})");
}

}  // namespace
