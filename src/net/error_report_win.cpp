// The errors ICMP brings back to a UDP socket, on Windows: Winsock codes
// classified. Winsock keeps no error queue; an error arrives on the receive.
#include "net/socket_platform.h"

namespace natprobe {
namespace platform {

NetOutcome ClassifyError(int error) {
  switch (error) {
    case WSAECONNRESET:  // a UDP receive after an ICMP port unreachable
    case WSAECONNREFUSED:
      return NetOutcome::PortUnreachable;
    case WSAEHOSTUNREACH:
    case WSAEHOSTDOWN:
      return NetOutcome::HostUnreachable;
    case WSAENETUNREACH:
    case WSAENETDOWN:
      return NetOutcome::NetworkUnreachable;
    case WSAEACCES:
      return NetOutcome::Prohibited;
    case WSAEMSGSIZE:
      return NetOutcome::Truncated;
    default:
      return NetOutcome::OtherError;
  }
}

bool TakeQueuedError(SocketHandle, NetOutcome&, int&, sockaddr_storage&, AddressLength&,
                     sockaddr_storage&, AddressLength&) {
  // Winsock keeps no error queue: the error arrives on the receive itself.
  return false;
}

}  // namespace platform

bool TimeExceededReportsSupported() {
  // A UDP receive after an expired datagram fails with WSAENETRESET, but it
  // names neither the datagram nor the router; reading the ICMP itself takes a
  // raw socket, which needs administrator rights.
  return false;
}

bool EnableErrorReports(SocketHandle socket) {
  // Port unreachable is reported by default (WSAECONNRESET); nothing to switch
  // on. The check only refuses a handle that is no socket.
  sockaddr_storage bound{};
  int length = sizeof bound;
  return socket != NoSocket &&
         ::getsockname(platform::Native(socket), reinterpret_cast<sockaddr*>(&bound), &length) !=
             SOCKET_ERROR;
}

}  // namespace natprobe
