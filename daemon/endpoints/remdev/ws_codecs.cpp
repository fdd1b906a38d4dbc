#include "daemon/endpoints/remdev/ws_codecs.h"

namespace app::daemon::endpoints::runtime::shared {

template <>
remDevWs::ClientToDaemonMessage
InOutSerializers<remDevWs::ClientToDaemonMessage, remDevWs::DaemonToClientMessage>::deserialize(
    std::string_view text) const {
  return json->decode<remDevWs::ClientToDaemonMessage>(text);
}
template <>
std::string InOutSerializers<remDevWs::ClientToDaemonMessage, remDevWs::DaemonToClientMessage>::serialize(
    const remDevWs::DaemonToClientMessage& value) const {
  return json->encode(value);
}

template <>
remDevWs::RemDevPrepareAndLaunchIdeRequest
InOutSerializers<remDevWs::RemDevPrepareAndLaunchIdeRequest,
                 remDevWs::RemDevPrepareAndLaunchIdeResponse>::deserialize(std::string_view text) const {
  return json->decode<remDevWs::RemDevPrepareAndLaunchIdeRequest>(text);
}
template <>
std::string
InOutSerializers<remDevWs::RemDevPrepareAndLaunchIdeRequest, remDevWs::RemDevPrepareAndLaunchIdeResponse>::
    serialize(const remDevWs::RemDevPrepareAndLaunchIdeResponse& value) const {
  return json->encode(value);
}

template <>
std::string OutSerializers<remDevWs::BackendDeploymentEvent>::serialize(
    const remDevWs::BackendDeploymentEvent& value) const {
  return json->encode(value);
}

template <>
std::string OutSerializers<remDevWs::AgentDeploymentEvent>::serialize(
    const remDevWs::AgentDeploymentEvent& value) const {
  return json->encode(value);
}

}  // namespace app::daemon::endpoints::runtime::shared
