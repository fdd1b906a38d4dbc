#pragma once
// The outcome of one agent deploy run, its cases declared only, for headers that name it in a
// signature or a std::function type; deployer.h defines the cases.

#include <variant>

namespace app::daemon::agent::deploy {

namespace deploy_result {
struct Deployed;
struct ProcessFailed;
struct Upload;
struct PowershellCoreNotSupported;
}  // namespace deploy_result

using DaemonAgentDeployResult =
    std::variant<deploy_result::Deployed, deploy_result::ProcessFailed, deploy_result::Upload, deploy_result::PowershellCoreNotSupported>;

}  // namespace app::daemon::agent::deploy
