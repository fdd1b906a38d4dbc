// The Windows build has no virtual sockets: every set-up of the transport fails at once with the
// refusal, before anything is bound.
#include "ombrix/transport/platform/virtual_sockets.h"
#include "ombrix/transport/vsock.h"

namespace ombrix::transport {

GenericAcceptor BindVsockListener(const boost::asio::any_io_executor& /*executor*/, std::uint32_t& /*port*/) {
  throw platform::VirtualSocketsRefusedError();
}

std::unique_ptr<ConnectionSource> MakeVsockSource(GenericAcceptor /*listener*/, ShutdownSignal /*shutdown*/) {
  throw platform::VirtualSocketsRefusedError();
}

boost::asio::awaitable<void> ServeGrpcVsock(CallHandler /*service*/, ShutdownSignal /*shutdown*/, int /*out*/,
                                            BlockSender /*to_agent*/, BlockReceiver /*to_client*/) {
  throw platform::VirtualSocketsRefusedError();
  co_return;
}

}  // namespace ombrix::transport
