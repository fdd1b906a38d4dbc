#pragma once
// The JSON texts of the area's largest message families are read and written in ws_codecs.cpp alone:
// declaring these serializer members here keeps each route's source from instantiating the codecs of
// its messages, a large part of its compile memory. Every source that serializes these messages
// includes this header before it does.

#include "daemon/endpoints/runtime/json/serializers.h"
#include "daemon/remdev/records/progress_messages.h"
#include "daemon/remdev/records/session_messages.h"

#include <string>
#include <string_view>

namespace app::daemon::endpoints::runtime::shared {

namespace remDevWs = app::daemon::endpoints::remDev::ws;

template <>
remDevWs::ClientToDaemonMessage
InOutSerializers<remDevWs::ClientToDaemonMessage, remDevWs::DaemonToClientMessage>::deserialize(
    std::string_view text) const;
template <>
std::string InOutSerializers<remDevWs::ClientToDaemonMessage, remDevWs::DaemonToClientMessage>::serialize(
    const remDevWs::DaemonToClientMessage& value) const;
template <>
remDevWs::RemDevPrepareAndLaunchIdeRequest
InOutSerializers<remDevWs::RemDevPrepareAndLaunchIdeRequest,
                 remDevWs::RemDevPrepareAndLaunchIdeResponse>::deserialize(std::string_view text) const;
template <>
std::string
InOutSerializers<remDevWs::RemDevPrepareAndLaunchIdeRequest, remDevWs::RemDevPrepareAndLaunchIdeResponse>::
    serialize(const remDevWs::RemDevPrepareAndLaunchIdeResponse& value) const;
template <>
std::string OutSerializers<remDevWs::BackendDeploymentEvent>::serialize(
    const remDevWs::BackendDeploymentEvent& value) const;
template <>
std::string OutSerializers<remDevWs::AgentDeploymentEvent>::serialize(
    const remDevWs::AgentDeploymentEvent& value) const;

}  // namespace app::daemon::endpoints::runtime::shared
