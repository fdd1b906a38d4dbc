#include "ombrix/service/method_table.h"

namespace ombrix::service {

namespace {
constexpr MethodKind U = MethodKind::kUnary;
constexpr MethodKind S = MethodKind::kServerStreaming;
constexpr MethodKind B = MethodKind::kBidi;
}  // namespace

const std::array<MethodInfo, kMethodCount> kMethods{{
    {"Canonicalize", U},          {"CreateSymbolicLink", U},      {"CreateTemporaryEntry", U},
    {"GetRootDirectories", U},    {"GetUserHome", U},             {"ListDirectory", S},
    {"ListDirectoryWithAttrs", S}, {"MakeAbsolutePath", U},       {"SameFile", U},
    {"Stat", U},                  {"CreateDirectory", U},         {"Delete", U},
    {"Copy", U},                  {"MoveEntry", U},               {"ChangeAttributes", U},
    {"FileStoreInfo", U},         {"WalkDirectory", S},           {"PrefetchDirectories", S},
    {"Search", S},                {"Extract", U},                 {"LazyOpenFileOperation", U},
    {"CloseFile", U},             {"OpenFile", U},                {"Read", U},
    {"Seek", U},                  {"Write", U},                   {"StreamingWrite", B},
    {"StreamingRead", S},         {"Truncate", U},                {"InterruptProcess", U},
    {"KillProcess", U},           {"ResizePty", U},               {"StartProcess", B},
    {"AttachProcessStdout", S},   {"AttachProcessStderr", S},     {"SendUnixSignal", U},
    {"ListProcesses", U},         {"GetProcessInfo", U},          {"GetProcessArguments", U},
    {"TerminateProcessByPid", U}, {"KillProcessByPid", U},        {"ListenOnUnixSocket", B},
    {"ForwardLocalPort", B},      {"ForwardRemotePort", B},       {"EnableVirtualSockets", U},
    {"EnableUnixSockets", U},     {"OmbrixInfo", U},              {"GetEnvVariables", U},
    {"GetUserLoginShell", U},     {"FindExeInPath", U},           {"CreateExternalCli", S},
    {"DeleteExternalCli", U},     {"AttachToExternalCli", B},     {"LogLevel", U},
    {"Test", U},                  {"SetParentProcessToWatch", U}, {"WatchChanges", S},
    {"AddWatchRoots", U},         {"Unwatch", U},                 {"AcknowledgeStream", U},
    {"CloseClientStream", U},
}};

std::optional<std::size_t> FindMethodByName(std::string_view name) {
  for (std::size_t i = 0; i < kMethods.size(); ++i)
    if (kMethods[i].name == name) return i;
  return std::nullopt;
}

std::optional<std::size_t> FindMethodByPath(std::string_view path) {
  if (auto query = path.find('?'); query != std::string_view::npos) path = path.substr(0, query);
  if (!path.starts_with(kServicePrefix)) return std::nullopt;
  return FindMethodByName(path.substr(kServicePrefix.size()));
}

}  // namespace ombrix::service
