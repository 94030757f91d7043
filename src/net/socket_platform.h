// The platform calls beneath the socket layer, for socket_layer_common.cpp and
// the platform files only: this is the one header that includes the platform's
// socket headers. Both platforms share the BSD socket-address records
// (sockaddr_in, sockaddr_in6, sockaddr_storage) and getaddrinfo; what differs
// (handle types, error codes, the error queue) stays behind these functions.
#pragma once

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
// <winsock2.h> before <ws2tcpip.h> and before anything that pulls in <windows.h>,
// which would otherwise bring the old <winsock.h>.
#include <winsock2.h>
//
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstddef>
#include <cstdint>

#include "net/socket_layer.h"

namespace natprobe::platform {

#if defined(_WIN32)
using AddressLength = int;
using NativeSocket = SOCKET;
#else
using AddressLength = socklen_t;
using NativeSocket = int;  // a descriptor
#endif

// The platform's own handle. A Winsock SOCKET is an unsigned pointer-sized
// integer and INVALID_SOCKET is its all-ones value, so it maps onto NoSocket
// (-1) and back without loss; a descriptor is an int.
inline NativeSocket Native(SocketHandle socket) { return static_cast<NativeSocket>(socket); }

// A datagram socket of family (AF_INET or AF_INET6), or NoSocket.
SocketHandle OpenDatagramSocket(int family);

// Sets IPV6_V6ONLY on; false on a platform error.
bool SetIpv6Only(SocketHandle socket);

bool BindAddress(SocketHandle socket, const sockaddr* address, AddressLength length);

// Sends bytes to address, or on the connected peer when address is null.
// Returns the count the platform reports, or -1 with error set to its code.
long SendBytes(SocketHandle socket, const std::uint8_t* bytes, std::size_t length,
               const sockaddr* address, AddressLength addressLength, int& error);

// One blocking receive of at most capacity bytes with the sender's address.
// Returns the count, or -1 with error set to the platform's code; a datagram
// longer than capacity is consumed and fails with EMSGSIZE (WSAEMSGSIZE).
long ReceiveBytes(SocketHandle socket, std::uint8_t* bytes, std::size_t capacity,
                  sockaddr_storage& from, AddressLength& fromLength, int& error);

bool ReadBoundAddress(SocketHandle socket, sockaddr_storage& bound, AddressLength& length);

// Turns a platform error code of a send or receive into an outcome.
NetOutcome ClassifyError(int error);

// Reads one queued error report without blocking, where the platform keeps such
// a queue (Linux MSG_ERRQUEUE): true when there was one, with its outcome, its
// code, the destination it concerns (an empty record when none is named) and
// the host that sent the report (reporter: an empty record when none is named).
// False when nothing was queued, or where the platform has no such queue.
bool TakeQueuedError(SocketHandle socket, NetOutcome& outcome, int& error,
                     sockaddr_storage& offender, AddressLength& offenderLength,
                     sockaddr_storage& reporter, AddressLength& reporterLength);

// Sets SO_REUSEPORT before a bind; false where the platform has no such option
// (Windows) or on an error.
bool SetSharedPort(SocketHandle socket);

// Receives up to count datagrams without waiting for more (Linux recvmmsg with
// MSG_DONTWAIT; Windows one blocking recvfrom). Datagram i lands in
// buffers[i] (capacity bytes each), its size in counts[i] and its sender in
// from[i], fromLengths[i] (in: the record's size); truncated[i] says that it
// was longer than capacity and only its first bytes arrived. Returns the
// number received, 0 when nothing was queued, or -1 on a platform error.
int ReceiveBatch(SocketHandle socket, std::uint8_t* const* buffers, std::size_t capacity,
                 std::size_t* counts, bool* truncated, sockaddr_storage* from,
                 AddressLength* fromLengths, int count);

// Sends count datagrams, datagram i being bytes[i] (lengths[i] bytes) to to[i]
// (toLengths[i]); one refused datagram does not stop the rest. Returns how many
// went out whole.
int SendBatch(SocketHandle socket, const std::uint8_t* const* bytes, const std::size_t* lengths,
              const sockaddr_storage* to, const AddressLength* toLengths, int count);

// ---- Streams ----

// A stream socket of family, or NoSocket.
SocketHandle OpenStreamSocket(int family);

// SO_REUSEADDR where it only lets a listener reuse a port whose old
// connections linger (POSIX); nothing on Windows. False on a platform error.
bool SetListenerReuse(SocketHandle socket);

bool ConnectTo(SocketHandle socket, const sockaddr* address, AddressLength length);

// Makes a socket non-blocking; false on a platform error.
bool SetNonBlocking(SocketHandle socket);

bool StartListening(SocketHandle socket, int backlog);

// Starts a connect on a non-blocking socket: Connected when it completed at
// once, InProgress when the platform goes on with it (EINPROGRESS,
// WSAEWOULDBLOCK), otherwise Refused or Failed by its code.
ConnectOutcome BeginConnect(SocketHandle socket, const sockaddr* address, AddressLength length);

// Waits at most timeoutMicroseconds until a stream can take bytes or its
// connect has ended either way: 1 ready (or failed), 0 time-out, -1 the wait
// failed.
int WaitStreamWritable(SocketHandle socket, std::uint32_t timeoutMicroseconds);

// How a connect that WaitStreamWritable saw end came out (SO_ERROR): Connected,
// Refused or Failed; InProgress when it has not ended after all.
ConnectOutcome ReadConnectResult(SocketHandle socket);

// IP_MULTICAST_IF to interfaceAddress (network order) and IP_MULTICAST_TTL to
// hops (1..255, checked by the caller); false on a platform error.
bool SetMulticastOptionsV4(SocketHandle socket, const in_addr& interfaceAddress, int hops);

// One accept: the connection, or NoSocket with error set.
SocketHandle AcceptOne(SocketHandle listener, sockaddr_storage& peer, AddressLength& peerLength,
                       int& error);

// Whether error says only that nothing was waiting (EAGAIN, WSAEWOULDBLOCK).
bool IsWouldBlock(int error);

// recv and send on a connected stream: the count, or -1 with error set.
long StreamReceiveBytes(SocketHandle socket, std::uint8_t* bytes, std::size_t capacity, int& error);
long StreamSendBytes(SocketHandle socket, const std::uint8_t* bytes, std::size_t length,
                     int& error);

}  // namespace natprobe::platform
