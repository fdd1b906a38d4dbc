// list_cpu_features: prints what the cpu_features library reports for this CPU.

#include "cpu_report.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>

int main(int argc, char** argv) {
  CLI::App app{"Prints the architecture, brand, family, model, stepping and feature flags of this CPU",
               "list_cpu_features"};
  bool json = false;
  app.add_flag("--json", json, "Print one JSON object instead of key : value lines");
  // CallForHelp derives from ParseError, so it must be caught first, or --help would end with
  // status 2 and its text on stderr.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::ParseError& error) {
    std::cerr << "list_cpu_features: " << error.what() << "\n\n" << app.help();
    return 2;
  }

  const tools::CpuReport report = tools::ReadCpuReport();
  if (json) {
    // dump() returns no trailing newline, so this branch adds one, while FormatText ends its own
    // last line.
    std::cout << tools::FormatJson(report).dump() << '\n';
  } else {
    std::cout << tools::FormatText(report);
  }
  return std::cout.good() ? 0 : 1;
}
