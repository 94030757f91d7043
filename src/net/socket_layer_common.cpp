// The socket-layer rules both platforms share, written once over the platform
// calls of socket_platform.h: socket-address conversion for both families, the
// wildcard rule, the destination rule, the bound-endpoint read-back and the
// name lookup's family filter.
#include <cstring>

#include "net/socket_layer.h"
#include "net/socket_platform.h"

namespace natprobe {
namespace {

// 0x0100007F is 127.0.0.1 in network order read as a host-order number; the
// exports bind it to the wildcard address like 0.
constexpr std::uint32_t ByteSwappedLoopback = 0x0100007Fu;

constexpr std::uint32_t WildcardBindAddress(std::uint32_t address) {
  return (address == 0 || address == ByteSwappedLoopback) ? 0 : address;
}

int FamilyCode(IpFamily family) {
  return family == IpFamily::V4 ? AF_INET : family == IpFamily::V6 ? AF_INET6 : AF_UNSPEC;
}

// The platform record for endpoint; false (nothing written) for family None.
// Each family's record is filled on its own and copied in, so that no
// sockaddr_storage is read through another record type.
bool ToSocketAddress(const IpEndpoint& endpoint, sockaddr_storage& storage,
                     platform::AddressLength& length) {
  std::memset(&storage, 0, sizeof storage);
  if (endpoint.address.family == IpFamily::V4) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(endpoint.port);
    std::memcpy(&v4.sin_addr, endpoint.address.bytes, Ipv4AddressSize);
    std::memcpy(&storage, &v4, sizeof v4);
    length = sizeof v4;
    return true;
  }
  if (endpoint.address.family == IpFamily::V6) {
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(endpoint.port);
    std::memcpy(&v6.sin6_addr, endpoint.address.bytes, Ipv6AddressSize);
    std::memcpy(&storage, &v6, sizeof v6);
    length = sizeof v6;
    return true;
  }
  return false;
}

// The endpoint in a platform record; a zero-filled endpoint (family None) for a
// record of another family or one too short for its family. An IPv4-mapped
// IPv6 address stays IPv6: this layer never moves an address across families.
// The IPv6 scope (zone) is dropped, as IpAddress has no place for one.
IpEndpoint FromSocketAddress(const sockaddr_storage& storage, platform::AddressLength length) {
  IpEndpoint endpoint{};
  const auto size = static_cast<std::size_t>(length);
  if (storage.ss_family == AF_INET && size >= sizeof(sockaddr_in)) {
    sockaddr_in v4{};
    std::memcpy(&v4, &storage, sizeof v4);
    endpoint.address.family = IpFamily::V4;
    std::memcpy(endpoint.address.bytes, &v4.sin_addr, Ipv4AddressSize);
    endpoint.port = ntohs(v4.sin_port);
  } else if (storage.ss_family == AF_INET6 && size >= sizeof(sockaddr_in6)) {
    sockaddr_in6 v6{};
    std::memcpy(&v6, &storage, sizeof v6);
    endpoint.address.family = IpFamily::V6;
    std::memcpy(endpoint.address.bytes, &v6.sin6_addr, Ipv6AddressSize);
    endpoint.port = ntohs(v6.sin6_port);
  }
  return endpoint;
}

// The zero byte after the data, so that the buffer also reads as text; a
// datagram of DatagramBufferSize - 1 bytes or more is left unterminated.
void TerminateReceived(std::uint8_t (&buffer)[DatagramBufferSize], long count) {
  const auto received = static_cast<std::size_t>(count);
  if (received > 0 && received + 1 < DatagramBufferSize) buffer[received] = 0;
}

SocketHandle BindFamilySocket(const IpEndpoint& local) {
  sockaddr_storage address{};
  platform::AddressLength length = 0;
  if (!ToSocketAddress(local, address, length)) return NoSocket;
  const SocketHandle socket = platform::OpenDatagramSocket(FamilyCode(local.address.family));
  if (socket == NoSocket) return NoSocket;
  const bool ready = local.address.family != IpFamily::V6 || platform::SetIpv6Only(socket);
  if (!ready ||
      !platform::BindAddress(socket, reinterpret_cast<const sockaddr*>(&address), length)) {
    CloseSocket(socket);
    return NoSocket;
  }
  return socket;
}

bool SendWhole(SocketHandle socket, const std::uint8_t* bytes, std::size_t length,
               const sockaddr* to, platform::AddressLength toLength) {
  int error = 0;
  const long sent = platform::SendBytes(socket, bytes, length, to, toLength, error);
  // A failed send is dropped here on purpose: the caller only needs to know it
  // did not go out, and nothing is retried.
  return sent > 0 && static_cast<std::size_t>(sent) == length;
}

}  // namespace

bool ReadSocketAddressRecord(const void* record, std::size_t length, IpEndpoint& endpoint) {
  if (record == nullptr) return false;
  sockaddr_storage storage{};
  std::memcpy(&storage, record, length < sizeof storage ? length : sizeof storage);
  endpoint = FromSocketAddress(storage, static_cast<platform::AddressLength>(length));
  return endpoint.address.family != IpFamily::None;
}

bool WriteSocketAddressRecord(const IpEndpoint& endpoint, void* record, std::size_t size,
                              std::size_t& length) {
  sockaddr_storage storage{};
  platform::AddressLength recordLength = 0;
  if (!ToSocketAddress(endpoint, storage, recordLength)) return false;
  length = static_cast<std::size_t>(recordLength);
  if (record == nullptr || size < length) return false;
  std::memcpy(record, &storage, length);
  return true;
}

SocketHandle BindUdpSocket(std::uint16_t port, std::uint32_t address) {
  return BindFamilySocket(IpEndpoint{MakeIpv4Address(WildcardBindAddress(address)), port});
}

SocketHandle BindUdpEndpoint(const IpEndpoint& local) { return BindFamilySocket(local); }

bool SendToDestination(SocketHandle socket, const std::uint8_t* bytes, std::size_t length,
                       EndpointAddress destination) {
  if (socket == NoSocket) return false;
  if (destination.port == 0 && destination.address == 0) {
    // Only a socket the host connected itself has a peer; the library never connects one.
    return SendWhole(socket, bytes, length, nullptr, 0);
  }
  if (destination.port == 0 || destination.address == 0) return false;
  return SendToEndpoint(socket, bytes, length, FromEndpointAddress(destination));
}

bool SendToEndpoint(SocketHandle socket, const std::uint8_t* bytes, std::size_t length,
                    const IpEndpoint& destination) {
  sockaddr_storage to{};
  platform::AddressLength toLength = 0;
  if (socket == NoSocket || destination.port == 0 || !ToSocketAddress(destination, to, toLength))
    return false;
  return SendWhole(socket, bytes, length, reinterpret_cast<const sockaddr*>(&to), toLength);
}

int ReceiveFromEndpoint(SocketHandle socket, std::uint8_t (&buffer)[DatagramBufferSize],
                        IpEndpoint& from) {
  sockaddr_storage sender{};
  platform::AddressLength senderLength = sizeof sender;
  int error = 0;
  const long count =
      platform::ReceiveBytes(socket, buffer, DatagramBufferSize, sender, senderLength, error);
  if (count < 0) return -1;
  from = FromSocketAddress(sender, senderLength);
  TerminateReceived(buffer, count);
  return static_cast<int>(count);
}

bool SharedBindSupported() {
  const SocketHandle socket = platform::OpenDatagramSocket(AF_INET);
  if (socket == NoSocket) return false;
  const bool supported = platform::SetSharedPort(socket);
  CloseSocket(socket);
  return supported;
}

SocketHandle BindUdpEndpointShared(const IpEndpoint& local) {
  sockaddr_storage address{};
  platform::AddressLength length = 0;
  if (!ToSocketAddress(local, address, length)) return NoSocket;
  const SocketHandle socket = platform::OpenDatagramSocket(FamilyCode(local.address.family));
  if (socket == NoSocket) return NoSocket;
  const bool ready = (local.address.family != IpFamily::V6 || platform::SetIpv6Only(socket)) &&
                     platform::SetSharedPort(socket);
  if (!ready ||
      !platform::BindAddress(socket, reinterpret_cast<const sockaddr*>(&address), length)) {
    CloseSocket(socket);
    return NoSocket;
  }
  return socket;
}

int ReceiveDatagramBatch(SocketHandle socket, DatagramSlot* slots, int count) {
  if (socket == NoSocket || count < 1 || count > MaxDatagramBatch) return -1;
  std::uint8_t* buffers[MaxDatagramBatch];
  std::size_t counts[MaxDatagramBatch];
  bool truncated[MaxDatagramBatch];
  sockaddr_storage senders[MaxDatagramBatch];
  platform::AddressLength senderLengths[MaxDatagramBatch];
  for (int i = 0; i < count; ++i) {
    buffers[i] = slots[i].bytes;
    senderLengths[i] = sizeof senders[i];
  }
  const int received = platform::ReceiveBatch(socket, buffers, DatagramBufferSize, counts,
                                              truncated, senders, senderLengths, count);
  for (int i = 0; i < received; ++i) {
    slots[i].length = counts[i];
    slots[i].truncated = truncated[i];
    slots[i].peer = FromSocketAddress(senders[i], senderLengths[i]);
  }
  return received;
}

int SendDatagramBatch(SocketHandle socket, const DatagramSlot* slots, int count) {
  if (socket == NoSocket || count < 1 || count > MaxDatagramBatch) return 0;
  const std::uint8_t* bytes[MaxDatagramBatch];
  std::size_t lengths[MaxDatagramBatch];
  sockaddr_storage destinations[MaxDatagramBatch];
  platform::AddressLength destinationLengths[MaxDatagramBatch];
  int kept = 0;
  for (int i = 0; i < count; ++i) {
    // The destination rule of SendToEndpoint: a port and an address of a family.
    if (slots[i].peer.port == 0 ||
        !ToSocketAddress(slots[i].peer, destinations[kept], destinationLengths[kept])) {
      continue;
    }
    bytes[kept] = slots[i].bytes;
    lengths[kept] = slots[i].length;
    ++kept;
  }
  if (kept == 0) return 0;
  return platform::SendBatch(socket, bytes, lengths, destinations, destinationLengths, kept);
}

int ReceiveDatagram(SocketHandle socket, std::uint8_t (&buffer)[DatagramBufferSize],
                    EndpointAddress& from) {
  IpEndpoint sender{};
  const int count = ReceiveFromEndpoint(socket, buffer, sender);
  if (count < 0) return -1;
  if (!ToEndpointAddress(sender, from)) from = EndpointAddress{0, 0};
  return count;
}

bool GetBoundIpEndpoint(SocketHandle socket, IpEndpoint& local) {
  sockaddr_storage bound{};
  platform::AddressLength length = sizeof bound;
  if (!platform::ReadBoundAddress(socket, bound, length)) return false;
  const IpEndpoint endpoint = FromSocketAddress(bound, length);
  if (endpoint.address.family == IpFamily::None) return false;
  local = endpoint;
  return true;
}

bool GetBoundEndpoint(SocketHandle socket, EndpointAddress& local) {
  IpEndpoint bound{};
  return GetBoundIpEndpoint(socket, bound) && ToEndpointAddress(bound, local);
}

int LookUpHostAddresses(const char* name, LookupFamily family, IpAddress* addresses, int capacity) {
  if (capacity < 1) return 0;
  addrinfo hints{};
  hints.ai_family = family == LookupFamily::V4Only   ? AF_INET
                    : family == LookupFamily::V6Only ? AF_INET6
                                                     : AF_UNSPEC;
  // One socket type, so that each address comes once rather than once per type.
  hints.ai_socktype = SOCK_DGRAM;
  // getaddrinfo rather than gethostbyname: the latter's answer lives in one
  // buffer per thread that the next call overwrites, and it knows no IPv6.
  addrinfo* answer = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &answer) != 0 || answer == nullptr) return 0;
  int found = 0;
  for (const addrinfo* entry = answer; entry != nullptr && found < capacity;
       entry = entry->ai_next) {
    // The hint is a request, not a promise (some resolvers answer AF_UNSPEC
    // style anyway): each entry's own family decides.
    if (entry->ai_addr == nullptr) continue;
    if (family == LookupFamily::V4Only && entry->ai_family != AF_INET) continue;
    if (family == LookupFamily::V6Only && entry->ai_family != AF_INET6) continue;
    sockaddr_storage storage{};
    const auto length = static_cast<std::size_t>(entry->ai_addrlen);
    if (length > sizeof storage) continue;
    std::memcpy(&storage, entry->ai_addr, length);
    const IpEndpoint endpoint =
        FromSocketAddress(storage, static_cast<platform::AddressLength>(length));
    if (endpoint.address.family == IpFamily::None) continue;
    bool repeated = false;
    for (int i = 0; i < found; ++i) repeated = repeated || addresses[i] == endpoint.address;
    if (!repeated) addresses[found++] = endpoint.address;
  }
  ::freeaddrinfo(answer);
  return found;
}

bool LookUpHostName(const char* name, std::uint32_t& address) {
  IpAddress first{};
  if (LookUpHostAddresses(name, LookupFamily::V4Only, &first, 1) != 1) return false;
  address = Ipv4HostOrder(first);
  return true;
}

NetReport SendWithReport(SocketHandle socket, const std::uint8_t* bytes, std::size_t length,
                         const IpEndpoint& destination) {
  NetReport report{NetOutcome::OtherError, -1, destination, 0};
  sockaddr_storage to{};
  platform::AddressLength toLength = 0;
  if (socket == NoSocket || destination.port == 0 || !ToSocketAddress(destination, to, toLength))
    return report;
  int error = 0;
  const long sent = platform::SendBytes(socket, bytes, length,
                                        reinterpret_cast<const sockaddr*>(&to), toLength, error);
  if (sent >= 0 && static_cast<std::size_t>(sent) == length) {
    report.outcome = NetOutcome::Ok;
    report.count = static_cast<int>(sent);
    return report;
  }
  if (sent >= 0) return report;  // a partial datagram: OtherError with no code
  report.platformError = error;
  report.outcome = platform::ClassifyError(error);
  // A port unreachable cannot concern this send: it is what an earlier
  // datagram brought back, reported on the next call. Its destination is
  // unknown here (the error queue, where there is one, still holds it).
  if (report.outcome == NetOutcome::PortUnreachable) report.peer = IpEndpoint{};
  return report;
}

NetReport ReceiveWithReport(SocketHandle socket, std::uint8_t (&buffer)[DatagramBufferSize]) {
  NetReport report{NetOutcome::OtherError, -1, IpEndpoint{}, 0};
  sockaddr_storage offender{};
  platform::AddressLength offenderLength = sizeof offender;
  sockaddr_storage reporter{};
  platform::AddressLength reporterLength = sizeof reporter;
  if (platform::TakeQueuedError(socket, report.outcome, report.platformError, offender,
                                offenderLength, reporter, reporterLength)) {
    report.peer = FromSocketAddress(offender, offenderLength);
    report.reporter = FromSocketAddress(reporter, reporterLength).address;
    return report;
  }
  sockaddr_storage sender{};
  platform::AddressLength senderLength = sizeof sender;
  int error = 0;
  const long count =
      platform::ReceiveBytes(socket, buffer, DatagramBufferSize, sender, senderLength, error);
  if (count < 0) {
    report.platformError = error;
    report.outcome = platform::ClassifyError(error);
    // Where the platform fills the sender's record for a failed receive (Windows
    // may, with WSAECONNRESET), it names the unreachable destination; an
    // untouched record reads as family None.
    report.peer = FromSocketAddress(sender, senderLength);
    return report;
  }
  report.outcome = NetOutcome::Ok;
  report.count = static_cast<int>(count);
  report.peer = FromSocketAddress(sender, senderLength);
  TerminateReceived(buffer, count);
  return report;
}

SocketHandle ListenTcpEndpoint(const IpEndpoint& local, int backlog) {
  sockaddr_storage address{};
  platform::AddressLength length = 0;
  if (!ToSocketAddress(local, address, length)) return NoSocket;
  const SocketHandle socket = platform::OpenStreamSocket(FamilyCode(local.address.family));
  if (socket == NoSocket) return NoSocket;
  const bool ready = (local.address.family != IpFamily::V6 || platform::SetIpv6Only(socket)) &&
                     platform::SetListenerReuse(socket) && platform::SetNonBlocking(socket);
  if (!ready ||
      !platform::BindAddress(socket, reinterpret_cast<const sockaddr*>(&address), length) ||
      !platform::StartListening(socket, backlog)) {
    CloseSocket(socket);
    return NoSocket;
  }
  return socket;
}

SocketHandle ConnectTcpEndpoint(const IpEndpoint& remote, const IpEndpoint* local) {
  sockaddr_storage to{};
  platform::AddressLength toLength = 0;
  if (!ToSocketAddress(remote, to, toLength)) return NoSocket;
  const SocketHandle socket = platform::OpenStreamSocket(FamilyCode(remote.address.family));
  if (socket == NoSocket) return NoSocket;
  bool ready = remote.address.family != IpFamily::V6 || platform::SetIpv6Only(socket);
  if (ready && local != nullptr) {
    sockaddr_storage from{};
    platform::AddressLength fromLength = 0;
    ready = ToSocketAddress(*local, from, fromLength) &&
            platform::BindAddress(socket, reinterpret_cast<const sockaddr*>(&from), fromLength);
  }
  if (!ready || !platform::ConnectTo(socket, reinterpret_cast<const sockaddr*>(&to), toLength)) {
    CloseSocket(socket);
    return NoSocket;
  }
  return socket;
}

SocketHandle StartTcpConnect(const IpEndpoint& remote, const IpEndpoint* local,
                             ConnectOutcome& outcome) {
  outcome = ConnectOutcome::Failed;
  sockaddr_storage to{};
  platform::AddressLength toLength = 0;
  if (remote.port == 0 || !ToSocketAddress(remote, to, toLength)) return NoSocket;
  const SocketHandle socket = platform::OpenStreamSocket(FamilyCode(remote.address.family));
  if (socket == NoSocket) return NoSocket;
  bool ready = remote.address.family != IpFamily::V6 || platform::SetIpv6Only(socket);
  if (ready && local != nullptr) {
    sockaddr_storage from{};
    platform::AddressLength fromLength = 0;
    ready = local->address.family == remote.address.family &&
            ToSocketAddress(*local, from, fromLength) &&
            platform::BindAddress(socket, reinterpret_cast<const sockaddr*>(&from), fromLength);
  }
  ready = ready && platform::SetNonBlocking(socket);
  if (ready) {
    outcome = platform::BeginConnect(socket, reinterpret_cast<const sockaddr*>(&to), toLength);
  }
  // A connect refused or failed at once leaves nothing to wait for: nothing is
  // left open, and NoSocket goes back with the outcome.
  if (!ready || outcome == ConnectOutcome::Refused || outcome == ConnectOutcome::Failed) {
    CloseSocket(socket);
    return NoSocket;
  }
  return socket;
}

ConnectOutcome AwaitTcpConnect(SocketHandle socket, std::uint32_t timeoutMicroseconds) {
  if (socket == NoSocket) return ConnectOutcome::Failed;
  const int ready = platform::WaitStreamWritable(socket, timeoutMicroseconds);
  if (ready < 0) return ConnectOutcome::Failed;
  if (ready == 0) return ConnectOutcome::InProgress;
  return platform::ReadConnectResult(socket);
}

int WaitWritable(SocketHandle socket, std::uint32_t timeoutMicroseconds) {
  if (socket == NoSocket) return -1;
  return platform::WaitStreamWritable(socket, timeoutMicroseconds);
}

bool SetMulticastInterfaceV4(SocketHandle socket, const IpAddress& interfaceAddress, int hops) {
  if (socket == NoSocket || interfaceAddress.family != IpFamily::V4 || hops < 1 || hops > 255) {
    return false;
  }
  in_addr address{};
  std::memcpy(&address, interfaceAddress.bytes, Ipv4AddressSize);
  return platform::SetMulticastOptionsV4(socket, address, hops);
}

SocketHandle AcceptTcpConnection(SocketHandle listener, IpEndpoint& peer, AcceptOutcome& outcome) {
  peer = IpEndpoint{};
  sockaddr_storage from{};
  platform::AddressLength fromLength = sizeof from;
  int error = 0;
  const SocketHandle socket = platform::AcceptOne(listener, from, fromLength, error);
  if (socket == NoSocket) {
    outcome = platform::IsWouldBlock(error) ? AcceptOutcome::NoneWaiting : AcceptOutcome::Failed;
    return NoSocket;
  }
  if (!platform::SetNonBlocking(socket)) {
    CloseSocket(socket);
    outcome = AcceptOutcome::Failed;
    return NoSocket;
  }
  peer = FromSocketAddress(from, fromLength);
  outcome = AcceptOutcome::Accepted;
  return socket;
}

long ReceiveStream(SocketHandle socket, std::uint8_t* bytes, std::size_t capacity) {
  int error = 0;
  const long count = platform::StreamReceiveBytes(socket, bytes, capacity, error);
  if (count >= 0) return count;
  return platform::IsWouldBlock(error) ? StreamWouldBlock : StreamFailed;
}

long SendStream(SocketHandle socket, const std::uint8_t* bytes, std::size_t length) {
  int error = 0;
  const long count = platform::StreamSendBytes(socket, bytes, length, error);
  if (count >= 0) return count;
  return platform::IsWouldBlock(error) ? 0 : StreamFailed;
}

}  // namespace natprobe
