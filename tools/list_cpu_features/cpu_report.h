#pragma once
// What the cpu_features library reports for the running CPU, in two printable forms.

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace tools {

struct CpuReport {
  std::string arch;
  std::string vendor;
  std::string brand;
  std::string uarch;
  int family = 0;
  int model = 0;
  int stepping = 0;
  std::vector<std::string> flags;  // in the library's enumeration order
};

CpuReport ReadCpuReport();

// One "key : value" line per field; flags joined by commas.
std::string FormatText(const CpuReport& report);
nlohmann::ordered_json FormatJson(const CpuReport& report);

}  // namespace tools
