// Everything the library asks of the operating system's sockets, clock and
// random source. socket_layer_common.cpp holds the rules both platforms share
// (socket-address conversion, the wildcard and destination rules, the
// bound-endpoint read-back, the name lookup and its family filter). Beneath it,
// one file per concern and platform holds only the platform calls (CMake picks
// them): udp_socket_*, error_report_*, wait_readable_*, secure_random_*,
// sleep_* and socket_startup_*, the socket ones declared in socket_platform.h.
// No other file includes a platform header or tests for a platform.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/defaults.h"
#include "net/endpoint.h"
#include "net/ip_endpoint.h"

namespace natprobe {

using SocketHandle = std::intptr_t;  // a Win64 SOCKET fits; -1 means "no socket" on both
inline constexpr SocketHandle NoSocket = -1;

// Starts the socket layer once per process (Winsock 2.2). Ends the process with
// exit status 1 when the platform refuses; never released afterwards.
void EnsureSocketLayer();

// ---- IPv4, as the exports use it -------------------------------------------

// An IPv4 UDP socket bound to port (0: system-chosen) on address, or NoSocket.
// address 0, and 0x0100007F compared in host order, bind to the wildcard address.
// Nothing is left open on failure; no options are set; the socket blocks.
SocketHandle BindUdpSocket(std::uint16_t port, std::uint32_t address);

// Sends one datagram. Both parts of destination 0: the socket's connected peer;
// exactly one part 0: nothing is sent. True only if the whole datagram went out.
bool SendToDestination(SocketHandle socket, const std::uint8_t* bytes, std::size_t length,
                       EndpointAddress destination);

// One blocking receive of at most DatagramBufferSize bytes. Returns the count (a
// zero byte follows the data when count + 1 < DatagramBufferSize) and the sender,
// or -1 on a platform error. A longer datagram is consumed and gives -1 too: its
// first bytes could read as a whole message. The call never goes on to wait for
// another datagram, so a caller blocked on it is never held past the one. A sender that is not IPv4
// (a socket the host opened for IPv6) is reported as port 0, address 0.
int ReceiveDatagram(SocketHandle socket, std::uint8_t (&buffer)[DatagramBufferSize],
                    EndpointAddress& from);

// The local IPv4 address and port a socket is bound to; false on a platform
// error or for a socket of another family.
bool GetBoundEndpoint(SocketHandle socket, EndpointAddress& local);

// Looks a host name up (IPv4, first address of the answer); false when it fails.
bool LookUpHostName(const char* name, std::uint32_t& address);

// ---- Both families ---------------------------------------------------------

// A UDP socket of local's family bound to local exactly (the all-zero address of
// either family is its wildcard; port 0: system-chosen), or NoSocket. No
// wildcard quirk here. An IPv6 socket is set IPV6_V6ONLY: otherwise Linux lets
// it take IPv4 traffic as ::ffff:a.b.c.d senders and a [::]:port socket would
// collide with an IPv4 socket on the same port, so a server for both families
// could not keep one socket per family. Windows has V6ONLY on by default; the
// option makes both platforms the same. No other option is set; it blocks.
SocketHandle BindUdpEndpoint(const IpEndpoint& local);

// Sends one datagram to destination (V4 or V6, port not 0, on a socket of that
// family). True only if the whole datagram went out; a platform error is dropped.
bool SendToEndpoint(SocketHandle socket, const std::uint8_t* bytes, std::size_t length,
                    const IpEndpoint& destination);

// ReceiveDatagram for either family: the count or -1, with the sender as an
// IpEndpoint. The same zero byte follows the data.
int ReceiveFromEndpoint(SocketHandle socket, std::uint8_t (&buffer)[DatagramBufferSize],
                        IpEndpoint& from);

// The local address and port of a socket of either family; false on an error.
bool GetBoundIpEndpoint(SocketHandle socket, IpEndpoint& local);

// Between an endpoint and the platform's socket-address record (sockaddr_in or
// sockaddr_in6), for hosts that hand the library their own. Reading is false
// for another family or a record shorter than its family's; writing is false
// for family None or when size is short of the record (length then says how
// much is needed). The IPv6 scope is dropped on reading and 0 on writing.
bool ReadSocketAddressRecord(const void* record, std::size_t length, IpEndpoint& endpoint);
bool WriteSocketAddressRecord(const IpEndpoint& endpoint, void* record, std::size_t size,
                              std::size_t& length);

// Which addresses a name lookup keeps.
enum class LookupFamily : std::uint8_t {
  V4Only,
  V6Only,
  Both,  // in the resolver's own order
};

// Looks name up and writes at most capacity addresses of the chosen families,
// each once, in the resolver's order. Returns how many it wrote; 0 when the
// lookup failed or gave nothing of those families. The platform resolver also
// reads numeric text, shorthand IPv4 forms included: callers that must refuse
// those check the text first (ParseServerText does).
int LookUpHostAddresses(const char* name, LookupFamily family, IpAddress* addresses, int capacity);

// ---- Shared ports and batches (the reflector's worker threads) --------------

// The most datagrams one batched receive or send takes.
inline constexpr int MaxDatagramBatch = 32;

// One datagram of a batch. Receive: bytes points at DatagramBufferSize bytes and
// gets the datagram, length its size, peer its sender; truncated says that the
// datagram was longer than the buffer and only its first length bytes arrived
// (the caller drops it). Send: bytes and length are the datagram, peer its
// destination (V4 or V6, port not 0); truncated is not read.
struct DatagramSlot {
  std::uint8_t* bytes;
  std::size_t length;
  IpEndpoint peer;
  bool truncated = false;
};

// Whether BindUdpEndpointShared can put several sockets on one endpoint on this
// platform (Linux: SO_REUSEPORT; Windows has no equivalent that shares the load).
bool SharedBindSupported();

// BindUdpEndpoint with SO_REUSEPORT set before the bind: sockets of one user
// bound so to the same endpoint share its datagrams, the kernel choosing one
// per datagram by a hash of the sender's address and port (so one sender's
// datagrams keep to one socket). NoSocket on failure or where
// SharedBindSupported() is false.
SocketHandle BindUdpEndpointShared(const IpEndpoint& local);

// Makes the kernel choose among the sockets that share socket's endpoint (it
// and those bound after it with BindUdpEndpointShared) by the sender's address
// alone: the socket bound index-th in the group takes the senders whose address
// (IPv4: the 32 bits; IPv6: the /64, its two 32-bit halves exclusive-or'ed),
// taken modulo groupSize, is index. Then every datagram of one sender, from
// whatever port, reaches the same socket. family is the group's. False where
// the platform cannot do it (only Linux can, with SO_ATTACH_REUSEPORT_CBPF) or
// the kernel refused; then the port and address hash of BindUdpEndpointShared
// stays in force.
bool SteerSharedPortBySource(SocketHandle socket, IpFamily family, int groupSize);

// Receives up to count (1..MaxDatagramBatch) datagrams from a socket that
// WaitReadable found readable, without waiting for more than are queued
// (Linux: one recvmmsg; Windows: one recvfrom, so at most one). A datagram
// longer than the buffer fills its slot cut, marked truncated. Returns how many
// slots were filled: 0 when nothing was waiting after all, -1 on a platform
// error (an ICMP report for an earlier answer, on Windows), which the caller
// counts and forgets.
int ReceiveDatagramBatch(SocketHandle socket, DatagramSlot* slots, int count);

// Sends count (1..MaxDatagramBatch) datagrams from one socket (Linux: sendmmsg,
// going on past a datagram the platform refuses; Windows: one sendto each).
// Returns how many went out whole; the others are dropped.
int SendDatagramBatch(SocketHandle socket, const DatagramSlot* slots, int count);

// ---- Streams (the reflector's TCP listeners and their connections) ----------

// A TCP socket of local's family listening on local exactly (IPV6_V6ONLY for
// IPv6, as for BindUdpEndpoint), with backlog pending connections, or NoSocket.
// It does not block: AcceptTcpConnection returns at once when nobody waits.
// On POSIX systems SO_REUSEADDR is set, so that a restarted server can listen
// again while the connections of its previous run linger in TIME_WAIT (that
// option never lets two listeners share a port there; on Windows it would, so
// it is left off).
SocketHandle ListenTcpEndpoint(const IpEndpoint& local, int backlog);

// A TCP connection to remote (V4 or V6), from local when given (port 0:
// system-chosen), made with a blocking connect and left blocking; NoSocket
// when it cannot be made. The reflector's tests are its clients today.
SocketHandle ConnectTcpEndpoint(const IpEndpoint& remote, const IpEndpoint* local = nullptr);

// A connection made without blocking, in two calls so that the caller can cut
// the wait into slices and stop between them: StartTcpConnect opens a
// non-blocking socket (bound to local when given) and starts the connect;
// AwaitTcpConnect waits at most timeoutMicroseconds for it. The socket stays
// non-blocking, for ReceiveStream and SendStream; the caller closes it
// whatever the outcome. A connect refused or failed at once (or a socket that
// cannot be opened or bound) gives NoSocket with that outcome; AwaitTcpConnect
// on NoSocket is Failed.
enum class ConnectOutcome : std::uint8_t {
  Connected,
  InProgress,  // not yet: wait again, or give up and close
  Refused,     // reset: nothing listens there, or a firewall rejects
  Failed,      // no route, or a platform error
};
SocketHandle StartTcpConnect(const IpEndpoint& remote, const IpEndpoint* local,
                             ConnectOutcome& outcome);
ConnectOutcome AwaitTcpConnect(SocketHandle socket, std::uint32_t timeoutMicroseconds);

// Waits until a non-blocking stream can take more bytes, at most
// timeoutMicroseconds: 1 writable (or failed: the send that follows says so),
// 0 time-out, -1 the wait failed.
int WaitWritable(SocketHandle socket, std::uint32_t timeoutMicroseconds);

// Datagram options of the reachability check. The hop limit of what a UDP
// socket sends (IPv4 TTL or IPv6 unicast hops); the interface address its
// multicast goes out of, with a multicast hop limit (SSDP: 2 or 4). False on a
// platform error.
bool SetUnicastHopLimit(SocketHandle socket, int hops);
bool SetMulticastInterfaceV4(SocketHandle socket, const IpAddress& interfaceAddress, int hops);

// Whether a UDP socket with EnableErrorReports hears of an ICMP time exceeded
// with the router that sent it (NetOutcome::TimeExceeded and NetReport's
// reporter): Linux's error queue does; Winsock tells an unprivileged socket
// neither which datagram expired nor where.
bool TimeExceededReportsSupported();

// What one accept came to.
enum class AcceptOutcome : std::uint8_t {
  Accepted,     // a connection, returned non-blocking
  NoneWaiting,  // nothing was pending after all
  Failed,       // the platform refused (no descriptors left, memory): retry later
};

// Takes one pending connection from a listener; the peer is its remote end.
SocketHandle AcceptTcpConnection(SocketHandle listener, IpEndpoint& peer, AcceptOutcome& outcome);

// One read from a non-blocking stream: the count (> 0), 0 when the peer
// closed its side, StreamWouldBlock when nothing was waiting, StreamFailed on
// a platform error (a reset connection).
inline constexpr long StreamWouldBlock = -1;
inline constexpr long StreamFailed = -2;
long ReceiveStream(SocketHandle socket, std::uint8_t* bytes, std::size_t capacity);

// One write to a non-blocking stream: the bytes the platform took (0 when its
// buffer is full), or StreamFailed. Never raises SIGPIPE.
long SendStream(SocketHandle socket, const std::uint8_t* bytes, std::size_t length);

// WaitReadable for up to MaxWideWaitSockets sockets (poll; WSAPoll on
// Windows): the same results. A stream whose peer closed or reset counts as
// readable, so that the read that follows sees it.
inline constexpr int MaxWideWaitSockets = 1280;
int WaitReadableWide(const SocketHandle* sockets, bool* readable, int count,
                     std::uint32_t timeoutMicroseconds);

// ---- Readiness, lifetime, clock, randomness -----------------------------------

// Waits until one of count (1..MaxWaitSockets) sockets is readable or
// timeoutMicroseconds pass. Returns -1 when the wait itself failed or count is
// out of range, 0 on time-out, otherwise the number of readable sockets with
// readable[i] set for each (and cleared for the others). A socket with an error
// waiting counts as readable.
int WaitReadable(const SocketHandle* sockets, bool* readable, int count,
                 std::uint32_t timeoutMicroseconds);

void CloseSocket(SocketHandle socket);

// Fills bytes from the operating system's secure random source; false on failure.
bool FillSecureRandom(void* bytes, std::size_t length);

void SleepMilliseconds(std::uint32_t milliseconds);

// ---- Errors the platform reports (the command's engine; never the exports) ----

// What one receive or send came to.
enum class NetOutcome : std::uint8_t {
  Ok,                  // a datagram arrived, or the whole datagram went out
  PortUnreachable,     // nothing listens at the destination (ICMP port unreachable)
  HostUnreachable,     // the destination host cannot be reached (ICMP, or no neighbour)
  NetworkUnreachable,  // no route to the destination's network (locally or by ICMP)
  Prohibited,          // a firewall or the platform forbade the datagram
  Truncated,           // a datagram longer than the buffer came, and was consumed and dropped
  OtherError,          // anything else; platformError says what
  // A router dropped the datagram when its hop limit ran out (ICMP time
  // exceeded in transit); reporter names the router. The engines that never
  // lower the hop limit treat it like HostUnreachable: at the usual limits it
  // means a routing loop.
  TimeExceeded,
};

struct NetReport {
  NetOutcome outcome;
  int count;  // bytes received or sent for Ok, otherwise -1
  // Ok receive: the sender. Ok send: the destination. An error: the destination
  // it concerns where the platform names it, otherwise a zero-filled endpoint
  // (family None).
  IpEndpoint peer;
  int platformError;  // errno or the Winsock code; 0 for Ok
  // The host whose ICMP report this is (Linux: SO_EE_OFFENDER), when the
  // platform names it: for TimeExceeded the router that dropped the datagram.
  // Otherwise a zero-filled address (family None).
  IpAddress reporter{};
};

// Asks the platform to report the errors that ICMP brings back to this
// unconnected UDP socket (Linux: IP_RECVERR or IPV6_RECVERR, by the socket's
// family, so that each error is queued with the destination it concerns).
// Windows reports port unreachable without any option (WSAECONNRESET on the next
// receive, as long as SIO_UDP_CONNRESET is left at its default), so there it
// only checks the socket. False on a platform error.
bool EnableErrorReports(SocketHandle socket);

// One receive on a socket that is readable (after WaitReadable): a queued error
// first, consumed and classified with its destination, otherwise one datagram
// as ReceiveFromEndpoint reads it (a failed receive is classified by its code;
// a datagram longer than the buffer is consumed and reported as Truncated with
// the platform's EMSGSIZE code: anyone can send one, so it is no failure of the
// socket, only a datagram that answers nothing).
NetReport ReceiveWithReport(SocketHandle socket, std::uint8_t (&buffer)[DatagramBufferSize]);

// SendToEndpoint that says what went wrong: no route (ENETUNREACH), host
// unreachable (EHOSTUNREACH), forbidden (EACCES, EPERM), ... peer is the
// destination. A send can also fail with an error that an earlier datagram
// brought back (ECONNREFUSED after a port unreachable); peer is then zero-filled
// and the error's own destination stays queued for ReceiveWithReport.
NetReport SendWithReport(SocketHandle socket, const std::uint8_t* bytes, std::size_t length,
                         const IpEndpoint& destination);

}  // namespace natprobe
