/*
 * Reads the host CPU's identity and features through cpu_features and renders them as text or
 * JSON. ReadCpuReport does the detection; both formatters work only from the report they are
 * given.
 */
#include "cpu_report.h"

#include <cpu_features/cpu_features_macros.h>

#if defined(CPU_FEATURES_ARCH_X86)
#include <cpu_features/cpuinfo_x86.h>
#else
#error "list_cpu_features is built for x86 hosts only: the packaged library ships only its x86 headers"
#endif

namespace tools {

CpuReport ReadCpuReport() {
  const cpu_features::X86Info info = cpu_features::GetX86Info();
  CpuReport report;
#if defined(CPU_FEATURES_ARCH_X86_64)
  // This is the build's target, not the processor's ability: a 32-bit build reports x86 even on a
  // 64-bit CPU.
  report.arch = "x86_64";
#else
  report.arch = "x86";
#endif
  report.vendor = info.vendor;
  report.brand = info.brand_string;
  report.uarch = cpu_features::GetX86MicroarchitectureName(cpu_features::GetX86Microarchitecture(&info));
  report.family = info.family;
  report.model = info.model;
  report.stepping = info.stepping;
  // X86_LAST_ is the end marker of the enum, so flags follow enum order and cover the features
  // this library version knows.
  for (int i = 0; i < cpu_features::X86_LAST_; ++i) {
    const auto feature = static_cast<cpu_features::X86FeaturesEnum>(i);
    if (cpu_features::GetX86FeaturesEnumValue(&info.features, feature)) {
      report.flags.emplace_back(cpu_features::GetX86FeaturesEnumName(feature));
    }
  }
  return report;
}

std::string FormatText(const CpuReport& report) {
  std::string flags;
  for (const auto& flag : report.flags) {
    // Flags "sse" and "avx" give "sse,avx"; with none, the line is still printed with an empty
    // value.
    if (!flags.empty()) flags += ',';
    flags += flag;
  }
  std::string out;
  auto line = [&out](const char* key, const std::string& value) {
    out += key;
    out += " : ";
    out += value;
    out += '\n';
  };
  line("arch", report.arch);
  line("vendor", report.vendor);
  line("brand", report.brand);
  line("family", std::to_string(report.family));
  line("model", std::to_string(report.model));
  line("stepping", std::to_string(report.stepping));
  line("uarch", report.uarch);
  line("flags", flags);
  return out;
}

// ordered_json keeps the keys in the order written here, the same as in the text form. Flags stay
// a list instead of one joined string.
nlohmann::ordered_json FormatJson(const CpuReport& report) {
  return {{"arch", report.arch},     {"vendor", report.vendor},     {"brand", report.brand},
          {"family", report.family}, {"model", report.model},       {"stepping", report.stepping},
          {"uarch", report.uarch},   {"flags", report.flags}};
}

}  // namespace tools
