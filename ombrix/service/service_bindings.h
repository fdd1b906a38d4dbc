#pragma once
// Binds each of the agent's handler classes to the service. Binding a class instantiates the frame,
// caching and codec wrappers of every method it handles, so the classes are bound in units of their
// own (service_binding_*.cpp): in one unit the whole service took several gigabytes to compile, and
// one unit of the largest class still took 1.8 GiB.

#include <memory>

namespace ombrix::bridge {
class BridgeHandlers;
}  // namespace ombrix::bridge

namespace ombrix::service {

class AgentControlHandlers;
class AgentInfoHandlers;
class SocketSetupHandlers;
namespace files {
class FileHandlers;
}  // namespace files
namespace handlers {
class FramedServer;
class SessionHandlers;
}  // namespace handlers
namespace processes {
class ProcessHandlers;
}  // namespace processes
namespace search {
class SearchHandlers;
}  // namespace search
namespace tree {
class TreeHandlers;
}  // namespace tree
namespace tunnels {
class TunnelHandlers;
}  // namespace tunnels
namespace watching {
class WatchingHandlers;
}  // namespace watching

void BindHandlers(handlers::FramedServer& framed, std::shared_ptr<AgentControlHandlers> handlers);
void BindHandlers(handlers::FramedServer& framed, std::shared_ptr<AgentInfoHandlers> handlers);
void BindHandlers(handlers::FramedServer& framed, std::shared_ptr<SocketSetupHandlers> handlers);
void BindHandlers(handlers::FramedServer& framed, std::shared_ptr<handlers::SessionHandlers> handlers);
void BindHandlers(handlers::FramedServer& framed, std::shared_ptr<files::FileHandlers> handlers);
void BindHandlers(handlers::FramedServer& framed, std::shared_ptr<tree::TreeHandlers> handlers);
void BindHandlers(handlers::FramedServer& framed, std::shared_ptr<search::SearchHandlers> handlers);
void BindHandlers(handlers::FramedServer& framed, std::shared_ptr<watching::WatchingHandlers> handlers);
void BindHandlers(handlers::FramedServer& framed, std::shared_ptr<processes::ProcessHandlers> handlers);
void BindHandlers(handlers::FramedServer& framed, std::shared_ptr<tunnels::TunnelHandlers> handlers);
void BindHandlers(handlers::FramedServer& framed, std::shared_ptr<bridge::BridgeHandlers> handlers);

// The classes with the most methods are bound in several units each, a part of the methods in each
// (protocol::BindOmbrixGrpcHandlersPart): BindHandlers binds the first part and calls BindSecondPart
// (service_binding_<class>_second.cpp) and, for the tree class, BindThirdPart (..._third.cpp).
void BindSecondPart(handlers::FramedServer& framed, std::shared_ptr<files::FileHandlers> handlers);
void BindSecondPart(handlers::FramedServer& framed, std::shared_ptr<tree::TreeHandlers> handlers);
void BindSecondPart(handlers::FramedServer& framed, std::shared_ptr<processes::ProcessHandlers> handlers);
void BindThirdPart(handlers::FramedServer& framed, std::shared_ptr<tree::TreeHandlers> handlers);

}  // namespace ombrix::service
