// natprobe-reflector as a library: a binding server for both wire formats, built
// on the library's own codec and socket layer. The command-line tool, the demo and
// the tests embed it: open it, run it on one thread, set the stop flag, close it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "net/defaults.h"
#include "net/endpoint.h"
#include "net/socket_layer.h"

namespace natprobe {

// Each listening port P is also served on P + 1, on the primary and on the
// alternate address: up to four sockets per port. The readiness wait takes at most
// MaxWaitSockets (eight) sockets, so two ports with an alternate address, four without.
inline constexpr int MaxReflectorSockets = MaxWaitSockets;
inline constexpr int MaxReflectorPorts = 4;
inline constexpr int SocketsPerPortWithAlternate = 4;
inline constexpr int SocketsPerPortWithoutAlternate = 2;
static_assert(MaxReflectorPorts * SocketsPerPortWithoutAlternate <= MaxReflectorSockets);

// With no options: the loopback pair and the two formats' default ports.
inline constexpr std::uint32_t DefaultPrimaryAddress = LoopbackPrimaryAddress;
inline constexpr std::uint32_t DefaultAlternateAddress = LoopbackAlternateAddress;
inline constexpr std::uint16_t DefaultClassicPort = ClassicDefaultPort;
inline constexpr std::uint16_t DefaultExtendedPort = ExtendedDefaultPort;

// The stop flag is looked at after every wait; a wait lasts at most this long.
inline constexpr std::uint32_t ReflectorWaitMicroseconds = 100000;

struct ReflectorConfig {
  std::uint32_t primaryAddress = DefaultPrimaryAddress;      // host order; must not be 0
  std::uint32_t alternateAddress = DefaultAlternateAddress;  // host order; 0: no alternate
  // Listening ports; 0 asks for any free P whose P + 1 is free as well on both
  // addresses. Each must be below 65535, since P + 1 is served too.
  std::uint16_t ports[MaxReflectorPorts] = {DefaultClassicPort, DefaultExtendedPort};
  int portCount = 2;
  std::FILE* verbose = nullptr;  // one line per datagram when not null
};

// Where each socket of an open reflector sits. Socket index = port group *
// sockets per port + address side * 2 + port side, where address side 1 is the
// alternate address and port side 1 is P + 1. The request handler reads nothing else.
struct ReflectorLayout {
  int portCount;      // listening port groups
  bool hasAlternate;  // an alternate address is served
  EndpointAddress endpoints[MaxReflectorSockets];
};

constexpr int ReflectorSocketCount(const ReflectorLayout& layout) {
  return layout.portCount *
         (layout.hasAlternate ? SocketsPerPortWithAlternate : SocketsPerPortWithoutAlternate);
}

constexpr int ReflectorSocketIndex(const ReflectorLayout& layout, int portGroup, int addressSide,
                                   int portSide) {
  return portGroup *
             (layout.hasAlternate ? SocketsPerPortWithAlternate : SocketsPerPortWithoutAlternate) +
         addressSide * 2 + portSide;
}

// What one datagram led to.
enum ReflectorVerdict : int {
  ReflectorAnswered = 0,      // a binding response is to be sent
  ReflectorMalformed = 1,     // did not decode in the format its first byte names
  ReflectorNotRequest = 2,    // decoded, but is not a binding request
  ReflectorCannotChange = 3,  // asks for change-IP and there is no alternate address
  ReflectorBadSource = 4,     // the sender has a zero address or port: nowhere to answer
  ReflectorVerdictCount = 5
};

struct ReflectorReply {
  ReflectorVerdict verdict;
  bool extended;  // the datagram was read in the extended format
  bool changeIp;  // the request's CHANGE-REQUEST flags (false unless decoded)
  bool changePort;
  int answeringSocket;  // index into the layout; -1 unless answered
  std::size_t length;   // response bytes written; 0 unless answered
};

// The pure request handler. datagram (length bytes) arrived on socket
// receivingSocket of layout from sender. A datagram whose first byte is 0xFF is
// read in the extended format, any other in the classic format. A well-formed
// binding request is answered in its own format, always toward sender (never
// toward a RESPONSE-ADDRESS), from the socket its CHANGE-REQUEST names, with
// MAPPED-ADDRESS (sender), SOURCE-ADDRESS (the answering socket) and, when there
// is an alternate address, CHANGED-ADDRESS (the receiving socket's diagonal).
// Anything else gets no answer at all. No allocation, no system call.
ReflectorReply HandleReflectorDatagram(const ReflectorLayout& layout, int receivingSocket,
                                       EndpointAddress sender, const std::uint8_t* datagram,
                                       std::size_t length,
                                       std::uint8_t (&response)[DatagramBufferSize]);

struct ReflectorCounters {
  std::uint64_t received;                         // datagrams read
  std::uint64_t receiveErrors;                    // receives that failed
  std::uint64_t sendErrors;                       // answers the platform did not take
  std::uint64_t verdicts[ReflectorVerdictCount];  // by ReflectorVerdict
};

// Declare as `Reflector reflector;` (or `{}`): every socket starts as NoSocket.
struct Reflector {
  ReflectorConfig config;
  ReflectorLayout layout;
  SocketHandle sockets[MaxReflectorSockets] = {NoSocket, NoSocket, NoSocket, NoSocket,
                                               NoSocket, NoSocket, NoSocket, NoSocket};
  ReflectorCounters counters;  // written by RunReflector only; read after it returns
  char error[160];             // why OpenReflector failed, one line, no newline
};

// Starts the socket layer and binds every socket of config. True on success; on
// failure nothing is left open and reflector.error says which socket could not be
// bound and why (or what is wrong with config). Close an open reflector before
// opening it again: its sockets are not closed here.
bool OpenReflector(Reflector& reflector, const ReflectorConfig& config);

// The port P actually bound for config.ports[portGroup] (its alternate port is P + 1).
std::uint16_t ReflectorListeningPort(const Reflector& reflector, int portGroup);

// Serves datagrams on the calling thread until stop is true; returns within about
// ReflectorWaitMicroseconds of that. Returns false when the readiness wait
// itself failed (the sockets stay open), true after a stop.
bool RunReflector(Reflector& reflector, const std::atomic<bool>& stop);

// Closes every socket; safe to call twice and after a failed OpenReflector.
void CloseReflector(Reflector& reflector);

// Writes one "a.b.c.d:port" line per socket to out, as the tool prints at start.
void PrintReflectorSockets(const Reflector& reflector, std::FILE* out);

}  // namespace natprobe
