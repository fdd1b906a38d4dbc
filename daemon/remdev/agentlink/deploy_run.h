#pragma once
// The deploy run behind an agent client, as a callable: the tool agent's deploy engine in production,
// a script of outcomes in tests. Declared apart from the deployer so that the client provider's
// includers need not compile the deploy engine.

#include "daemon/openssh/model.h"
#include "daemon/toolagent/deploy/deploy_result_fwd.h"
#include "kernel/runtime/fwd.h"

#include <functional>
#include <memory>

namespace app::daemon::endpoints::remDev::server {

using app::daemon::openssh::SshOutputDumpSink;

// One deploy run over SSH; the production one is the tool agent's deploy engine, tests may give theirs.
using AgentDeployRun = std::function<quill::runtime::Task<app::daemon::agent::deploy::DaemonAgentDeployResult>(
    std::shared_ptr<SshOutputDumpSink> dumps, bool forceful, std::function<void()> onDeploying)>;

}  // namespace app::daemon::endpoints::remDev::server
