// The reflector's TCP side: a listener beside every UDP socket and a fixed
// table of connections, all served by the first worker between its UDP
// batches. Over TCP the messages lie back to back on the stream, each as long
// as its header says (RFC 8489's framing for a STUN-only port); a message that
// is not STUN, or longer than a datagram buffer, closes its connection. Every
// buffer is taken at start: a connection holds one message coming in and a
// bounded run of answers going out, and stops being read while its answers
// wait for the client to read them.
//
// One worker serves every connection, on purpose: STUN over TCP is the way in
// for the networks that drop UDP, a small share of the load, and a single
// owner keeps the limits in all and per source exact with no shared state and
// no new thread. Its rate limit is the one its source's UDP requests meet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "net/endpoint.h"
#include "net/ip_endpoint.h"
#include "net/socket_layer.h"
#include "reflector/layout.h"

namespace natprobe {

struct Reflector;
struct ReflectorWorker;

// Pending connections a listener holds before the worker takes them.
inline constexpr int TcpListenBacklog = 128;

// Answers waiting to be sent on one connection: room for two of the largest.
inline constexpr std::size_t TcpOutputSize = 2 * DatagramBufferSize;

struct TcpConnection {
  SocketHandle socket = NoSocket;
  IpEndpoint peer{};
  int listener = -1;               // the layout index of the endpoint it came in on
  std::uint64_t lastAnswer = 0;    // monotonic ns: the accept, or the last answer queued
  std::uint64_t messageStart = 0;  // monotonic ns: the first byte of a partial message; 0: none
  std::size_t inLength = 0;        // bytes of in held
  std::size_t outStart = 0;        // the first byte of out not yet sent
  std::size_t outLength = 0;       // bytes of out not yet sent, from outStart
  std::uint8_t in[DatagramBufferSize];
  std::uint8_t out[TcpOutputSize];
};

// The listeners and the connection table, with the first worker's wait set
// (UDP sockets, listeners, connections) kept here rather than on its stack.
struct ReflectorTcp {
  SocketHandle listeners[MaxReflectorSockets];  // by layout index
  std::unique_ptr<TcpConnection[]> connections;
  int capacity = 0;
  int open = 0;
  std::uint64_t lastSweep = 0;          // monotonic ns of the last time-out sweep
  std::uint64_t acceptPausedUntil = 0;  // after an accept failed for want of descriptors
  SocketHandle waitSockets[MaxWideWaitSockets];
  bool waitReadable[MaxWideWaitSockets];
  int waitConnection[MaxWideWaitSockets];  // the connection of each wait entry past the listeners
  std::uint8_t answer[DatagramBufferSize];

  ReflectorTcp();
};

// Makes the table for capacity connections; false without memory.
bool MakeReflectorTcp(std::unique_ptr<ReflectorTcp>& tcp, int capacity);

// Closes every connection and listener.
void CloseReflectorTcp(ReflectorTcp& tcp);

// Fills tcp.waitSockets after the worker's count UDP sockets: the listeners
// (unless accepting is paused) and every connection that is not waiting to
// send. Returns the number of entries, UDP sockets included.
int PrepareTcpWait(const Reflector& reflector, ReflectorWorker& worker, ReflectorTcp& tcp,
                   int udpCount, std::uint64_t now);

// Serves what the wait found readable past the UDP sockets (entries udpCount
// up to entries), then sends waiting answers and closes the connections whose
// time is up.
void ServeTcp(const Reflector& reflector, ReflectorWorker& worker, ReflectorTcp& tcp, int udpCount,
              int entries, std::uint64_t now);

// The worker whose rate-limit table holds source when sources are steered by
// address (SteerSharedPortBySource's rule), among workerCount.
int SteeredWorkerOf(const IpAddress& source, int workerCount);

}  // namespace natprobe
