#pragma once
// Binds each of the agent's handler classes to the service. Binding a class instantiates the typed
// edge of every method it handles (its codec, the handler's call, the erasure of its messages; the
// method frame itself is erased, in method_frame.cpp), so the classes are bound in units of their own
// (service_binding_*.cpp) that compile side by side: the whole service in one unit takes 70 s of CPU
// and 2.8 GiB, the class with the most methods (tree) 25 s and 1.2 GiB.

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

}  // namespace ombrix::service
