#include "daemon/toolagent/handshake/handshake_procedure.h"

namespace app::daemon::agent::handshake {

using quill::records::ValueText;

AgentHandshakeProbeResult AgentHandshakeProcedure::clientRedeployProbe(HandshakeLineReader& reader, HandshakeLineWriter& writer,
                                                                       AgentHandshakeClientDecisions& decisions, bool allowRedeploy) {
  std::string failure;
  try {
    return clientRedeployProbeImpl(reader, writer, decisions, allowRedeploy);
  } catch (const AgentHandshakeException& e) {
    failure = e.what();
  }
  AgentHandshakeUtils::sendAgentHandshakeMessage(writer, Abort{});
  return result::Completed{result::Error{failure}};
}

AgentHandshakeProbeResult AgentHandshakeProcedure::clientRedeployProbeImpl(HandshakeLineReader& reader, HandshakeLineWriter& writer,
                                                                           AgentHandshakeClientDecisions& decisions, bool allowRedeploy) {
  const ServerHello hello = sendClientHelloAndReadServerHello(reader, writer);
  if (checkVersion(hello.version)) return result::Compatible{versionProvider_.version, hello.version};
  return result::Completed{handleIncompatibleServer(reader, writer, decisions, allowRedeploy, hello)};
}

ServerHello AgentHandshakeProcedure::sendClientHelloAndReadServerHello(HandshakeLineReader& reader, HandshakeLineWriter& writer) {
  AgentHandshakeUtils::sendAgentHandshakeMessage(writer, ClientHello{versionProvider_.version, AgentHandshakeClientCapabilities{}});
  const AgentHandshakeMessage answer = AgentHandshakeUtils::readAgentHandshakeMessage(reader);
  if (const auto* hello = std::get_if<ServerHello>(&answer)) return *hello;
  throw AgentHandshakeException("Expected api version message, got: " + ValueText(answer));
}

bool AgentHandshakeProcedure::checkVersion(const AgentHandshakeVersionNumber& remoteVersion) const {
  const AgentHandshakeVersionNumber& local = versionProvider_.version;
  if (remoteVersion.number != 0 || local.number != 0) return remoteVersion.compareTo(versionProvider_.minimalVersion) >= 0;
  return IsCompatible(versionChecker_, local, remoteVersion);
}

AgentHandshakeResult AgentHandshakeProcedure::handleIncompatibleServer(HandshakeLineReader& reader, HandshakeLineWriter& writer,
                                                                       AgentHandshakeClientDecisions& decisions, bool allowRedeploy,
                                                                       const ServerHello& hello) {
  AgentHandshakeUtils::sendAgentHandshakeMessage(writer, getUpdateMessage());
  const AgentHandshakeMessage answer = AgentHandshakeUtils::readAgentHandshakeMessage(reader);
  if (std::holds_alternative<UpdateDeny>(answer)) {
    if (!allowRedeploy) {
      AgentHandshakeUtils::sendAgentHandshakeMessage(writer, Abort{});
      return result::ClientFailure{versionProvider_.version, hello.version, false};
    }
    const bool accepted = AgentHandshakeUtils::askUserIfNeeded(
        hello.capabilities.concurrentConnectionsCapability,
        [&decisions](const std::string& identity) { return decisions.confirmConcurrentConnection(identity); });
    if (accepted) {
      AgentHandshakeUtils::sendAgentHandshakeMessage(writer, Quit{});
      return result::ClientFailure{versionProvider_.version, hello.version, true};
    }
    AgentHandshakeUtils::sendAgentHandshakeMessage(writer, Abort{});
    return result::UserCancelled{};
  }
  if (std::holds_alternative<WillUpdate>(answer)) return result::ServerWillUpdate{};
  throw AgentHandshakeException("Expected version check reply, got: " + ValueText(answer));
}

const UpdateYourself& AgentHandshakeProcedure::getUpdateMessage() {
  std::call_once(updateMessageOnce_, [this] { updateMessage_ = UpdateYourself{versionProvider_.minimalVersion}; });
  return *updateMessage_;
}

}  // namespace app::daemon::agent::handshake
