#pragma once
// The 61 methods of "ombrix_grpc.OmbrixGrpc" in the order of the service definition.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace ombrix::service {

enum class MethodKind { kUnary, kServerStreaming, kBidi };

struct MethodInfo {
  std::string_view name;
  MethodKind kind;
};

inline constexpr std::string_view kServiceName = "ombrix_grpc.OmbrixGrpc";
inline constexpr std::string_view kServicePrefix = "/ombrix_grpc.OmbrixGrpc/";
inline constexpr std::size_t kMethodCount = 61;

extern const std::array<MethodInfo, kMethodCount> kMethods;

// The index of the method whose path equals `path` byte for byte (a query after "?" is ignored).
std::optional<std::size_t> FindMethodByPath(std::string_view path);
// The index of the method named `name`.
std::optional<std::size_t> FindMethodByName(std::string_view name);

}  // namespace ombrix::service
