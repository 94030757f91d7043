#include "reflector/tcp_server.h"

#include <cstring>
#include <new>

#include "message/message_format.h"
#include "reflector/datagram_log.h"
#include "reflector/reflector.h"

namespace natprobe {
namespace {

// The first worker waits on its UDP sockets, the listeners and every connection at once.
static_assert(2 * MaxReflectorSockets + MaxTcpConnections <= MaxWideWaitSockets);

constexpr std::size_t StunHeaderSize = 20;
constexpr std::uint8_t MagicCookie[4] = {0x21, 0x12, 0xA4, 0x42};
// A listener that could not accept (no descriptors left) is not waited on for
// this long, so that the pending connection does not wake the worker at once.
constexpr std::uint64_t AcceptPauseNanoseconds = 100'000'000;
// Time-outs are checked this often; the worker wakes at least every
// ReflectorWaitMicroseconds, so a time-out is kept to within about that.
constexpr std::uint64_t SweepNanoseconds = 20'000'000;

constexpr std::uint64_t Nanoseconds(std::uint32_t milliseconds) {
  return std::uint64_t{milliseconds} * 1'000'000u;
}

// The unit the per-source limit counts: an IPv4 address, an IPv6 /64 (what one
// subscriber holds), as the rate limit counts them.
bool SameSource(const IpAddress& a, const IpAddress& b) {
  if (a.family != b.family) return false;
  return std::memcmp(a.bytes, b.bytes, a.family == IpFamily::V6 ? 8 : 4) == 0;
}

std::uint32_t Word(const std::uint8_t* bytes) {
  return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
         std::uint32_t{bytes[2]} << 8 | std::uint32_t{bytes[3]};
}

// What the bytes held so far say of the message they start.
enum class Frame : std::uint8_t { Partial, Whole, Malformed };

Frame ReadFrame(const std::uint8_t* bytes, std::size_t length, std::size_t& messageLength) {
  // The top two bits of every STUN message are zero and the cookie follows the
  // type and length: anything else is no STUN client, and the stream cannot be
  // resynchronised, so it is refused as soon as it shows.
  if (length >= 1 && (bytes[0] & 0xC0) != 0) return Frame::Malformed;
  const std::size_t cookieBytes = length < 8 ? (length > 4 ? length - 4 : 0) : 4;
  if (std::memcmp(bytes + 4, MagicCookie, cookieBytes) != 0) return Frame::Malformed;
  if (length < StunHeaderSize) return Frame::Partial;
  const std::size_t body = std::size_t{bytes[2]} << 8 | bytes[3];
  messageLength = StunHeaderSize + body;
  // Attributes are padded to four bytes, and no message we answer needs more
  // than a datagram buffer: a longer one is refused rather than buffered.
  if (body % 4 != 0 || messageLength > DatagramBufferSize) return Frame::Malformed;
  return length >= messageLength ? Frame::Whole : Frame::Partial;
}

void Close(ReflectorWorker& worker, ReflectorTcp& tcp, TcpConnection& connection) {
  CloseSocket(connection.socket);
  connection.socket = NoSocket;
  connection.inLength = connection.outLength = connection.outStart = 0;
  connection.messageStart = 0;
  --tcp.open;
  worker.stats.TcpOpen().Set(static_cast<std::uint64_t>(tcp.open));
}

// Sends what waits; false when the connection failed (then closed).
bool Flush(ReflectorWorker& worker, ReflectorTcp& tcp, TcpConnection& connection) {
  while (connection.outLength > 0) {
    const long sent =
        SendStream(connection.socket, connection.out + connection.outStart, connection.outLength);
    if (sent == StreamFailed) {
      Close(worker, tcp, connection);
      return false;
    }
    if (sent == 0) break;
    connection.outStart += static_cast<std::size_t>(sent);
    connection.outLength -= static_cast<std::size_t>(sent);
  }
  if (connection.outLength == 0) {
    connection.outStart = 0;
  } else if (connection.outStart > 0) {
    std::memmove(connection.out, connection.out + connection.outStart, connection.outLength);
    connection.outStart = 0;
  }
  return true;
}

// One whole message: decide, limit, queue the answer. False when it closed the
// connection (a malformed message).
bool HandleMessage(const Reflector& reflector, ReflectorWorker& worker, ReflectorTcp& tcp,
                   TcpConnection& connection, const std::uint8_t* message, std::size_t length,
                   std::uint64_t now) {
  ++worker.counters.received;
  worker.stats.CountReceived();
  const ReflectorReply reply = HandleReflectorStreamMessage(
      reflector.layout, connection.listener, connection.peer, message, length, tcp.answer);
  ++worker.counters.verdicts[reply.verdict];
  const StatsFormat format = StatsFormatOf(reply.format);
  const IpAddress& source = connection.peer.address;
  bool rateLimited = false;
  RateLimiter* limiter =
      reflector.steered
          ? reflector
                .workers[static_cast<std::size_t>(SteeredWorkerOf(source, reflector.workerCount))]
                .limiter
          : worker.limiter;
  if (reply.length == 0) {
    worker.stats.CountDropped(format, source, DropReasonOf(reply.verdict));
  } else if (limiter != nullptr && !limiter->Allow(source, now, worker.limiterEvictions)) {
    rateLimited = true;
    ++worker.counters.rateLimited;
    worker.stats.CountDropped(format, source, DropReason::RateLimited);
  } else {
    std::memcpy(connection.out + connection.outLength, tcp.answer, reply.length);
    connection.outLength += reply.length;
    connection.lastAnswer = now;
    worker.stats.CountAnswered(format, source);
  }
  if (reflector.config.verbose != nullptr) {
    LogDatagram(reflector, worker, connection.listener, connection.peer, length, reply,
                rateLimited);
  }
  if (reply.verdict == ReflectorMalformed) {
    worker.stats.TcpMalformedClosed().Add();
    Close(worker, tcp, connection);
    return false;
  }
  return true;
}

// Answers every whole message held, as long as there is room for the answers.
// False when the connection was closed.
bool ProcessInput(const Reflector& reflector, ReflectorWorker& worker, ReflectorTcp& tcp,
                  TcpConnection& connection, std::uint64_t now) {
  std::size_t used = 0;
  while (used < connection.inLength) {
    std::size_t length = 0;
    const Frame frame = ReadFrame(connection.in + used, connection.inLength - used, length);
    if (frame == Frame::Malformed) {
      ++worker.counters.received;
      worker.stats.CountReceived();
      ++worker.counters.verdicts[ReflectorMalformed];
      worker.stats.CountDropped(StatsFormat::Modern, connection.peer.address,
                                DropReason::Malformed);
      worker.stats.TcpMalformedClosed().Add();
      Close(worker, tcp, connection);
      return false;
    }
    if (frame == Frame::Partial) break;
    // Room for the largest answer first; otherwise wait for the client to read.
    if (TcpOutputSize - connection.outLength < DatagramBufferSize) {
      if (!Flush(worker, tcp, connection)) return false;
      if (TcpOutputSize - connection.outLength < DatagramBufferSize) break;
    }
    if (!HandleMessage(reflector, worker, tcp, connection, connection.in + used, length, now)) {
      return false;
    }
    used += length;
  }
  if (used > 0) {
    std::memmove(connection.in, connection.in + used, connection.inLength - used);
    connection.inLength -= used;
    // What is left is the start of the next message, begun now.
    connection.messageStart = connection.inLength > 0 ? now : 0;
  }
  return Flush(worker, tcp, connection);
}

void ReadConnection(const Reflector& reflector, ReflectorWorker& worker, ReflectorTcp& tcp,
                    TcpConnection& connection, std::uint64_t now) {
  const long got = ReceiveStream(connection.socket, connection.in + connection.inLength,
                                 sizeof connection.in - connection.inLength);
  if (got == StreamWouldBlock) return;
  if (got == 0 || got == StreamFailed) {
    Close(worker, tcp, connection);
    return;
  }
  if (connection.inLength == 0) connection.messageStart = now;
  connection.inLength += static_cast<std::size_t>(got);
  ProcessInput(reflector, worker, tcp, connection, now);
}

// Takes every pending connection of one listener, keeping those within the
// limits and closing the others at once.
void AcceptAll(const Reflector& reflector, ReflectorWorker& worker, ReflectorTcp& tcp, int listener,
               std::uint64_t now) {
  const ReflectorTcpConfig& limits = reflector.config.tcp;
  for (int round = 0; round < TcpListenBacklog; ++round) {
    IpEndpoint peer{};
    AcceptOutcome outcome = AcceptOutcome::NoneWaiting;
    const SocketHandle socket = AcceptTcpConnection(tcp.listeners[listener], peer, outcome);
    if (outcome == AcceptOutcome::NoneWaiting) return;
    if (outcome == AcceptOutcome::Failed) {
      tcp.acceptPausedUntil = now + AcceptPauseNanoseconds;
      return;
    }
    int sameSource = 0;
    int freeSlot = -1;
    for (int c = 0; c < tcp.capacity; ++c) {
      const TcpConnection& other = tcp.connections[static_cast<std::size_t>(c)];
      if (other.socket == NoSocket) {
        if (freeSlot < 0) freeSlot = c;
      } else if (SameSource(other.peer.address, peer.address)) {
        ++sameSource;
      }
    }
    if (freeSlot < 0 || sameSource >= limits.maxPerSource) {
      CloseSocket(socket);
      worker.stats.TcpRefused().Add();
      continue;
    }
    TcpConnection& connection = tcp.connections[static_cast<std::size_t>(freeSlot)];
    connection.socket = socket;
    connection.peer = peer;
    connection.listener = listener;
    connection.lastAnswer = now;
    connection.messageStart = 0;
    connection.inLength = connection.outStart = connection.outLength = 0;
    ++tcp.open;
    worker.stats.TcpAccepted().Add();
    worker.stats.TcpOpen().Set(static_cast<std::uint64_t>(tcp.open));
  }
}

// Sends what waits, answers what that made room for, and closes the
// connections whose time is up.
void Sweep(const Reflector& reflector, ReflectorWorker& worker, ReflectorTcp& tcp,
           std::uint64_t now) {
  const std::uint64_t idle = Nanoseconds(reflector.config.tcp.idleMilliseconds);
  const std::uint64_t slow = Nanoseconds(reflector.config.tcp.messageMilliseconds);
  for (int c = 0; c < tcp.capacity && tcp.open > 0; ++c) {
    TcpConnection& connection = tcp.connections[static_cast<std::size_t>(c)];
    if (connection.socket == NoSocket) continue;
    if (connection.outLength > 0 && !ProcessInput(reflector, worker, tcp, connection, now)) {
      continue;
    }
    if (connection.messageStart != 0 && now - connection.messageStart > slow) {
      worker.stats.TcpSlowClosed().Add();
      Close(worker, tcp, connection);
    } else if (now - connection.lastAnswer > idle) {
      worker.stats.TcpIdleClosed().Add();
      Close(worker, tcp, connection);
    }
  }
}

}  // namespace

ReflectorTcp::ReflectorTcp() {
  for (SocketHandle& listener : listeners) listener = NoSocket;
}

bool MakeReflectorTcp(std::unique_ptr<ReflectorTcp>& tcp, int capacity) {
  try {
    tcp = std::make_unique<ReflectorTcp>();
    tcp->connections = std::make_unique<TcpConnection[]>(static_cast<std::size_t>(capacity));
  } catch (const std::bad_alloc&) {
    tcp.reset();
    return false;
  }
  tcp->capacity = capacity;
  return true;
}

void CloseReflectorTcp(ReflectorTcp& tcp) {
  for (int c = 0; c < tcp.capacity; ++c) {
    TcpConnection& connection = tcp.connections[static_cast<std::size_t>(c)];
    CloseSocket(connection.socket);
    connection.socket = NoSocket;
  }
  tcp.open = 0;
  for (SocketHandle& listener : tcp.listeners) {
    CloseSocket(listener);
    listener = NoSocket;
  }
}

int PrepareTcpWait(const Reflector& reflector, ReflectorWorker& worker, ReflectorTcp& tcp,
                   int udpCount, std::uint64_t now) {
  int entries = 0;
  for (int i = 0; i < udpCount; ++i) tcp.waitSockets[entries++] = worker.sockets[i];
  if (now >= tcp.acceptPausedUntil) {
    for (int i = 0; i < reflector.layout.SocketCount(); ++i) {
      if (tcp.listeners[i] == NoSocket) continue;
      tcp.waitConnection[entries] = -1 - i;
      tcp.waitSockets[entries++] = tcp.listeners[i];
    }
  }
  for (int c = 0; c < tcp.capacity; ++c) {
    const TcpConnection& connection = tcp.connections[static_cast<std::size_t>(c)];
    // A connection whose answers wait is not read until they are sent (Sweep
    // retries them): its client has stopped reading, and what it sends next
    // would only pile up.
    if (connection.socket == NoSocket || connection.outLength > 0) continue;
    tcp.waitConnection[entries] = c;
    tcp.waitSockets[entries++] = connection.socket;
  }
  return entries;
}

void ServeTcp(const Reflector& reflector, ReflectorWorker& worker, ReflectorTcp& tcp, int udpCount,
              int entries, std::uint64_t now) {
  for (int e = udpCount; e < entries; ++e) {
    if (!tcp.waitReadable[e]) continue;
    const int which = tcp.waitConnection[e];
    if (which < 0) {
      AcceptAll(reflector, worker, tcp, -1 - which, now);
      continue;
    }
    TcpConnection& connection = tcp.connections[static_cast<std::size_t>(which)];
    // Accepted into a slot closed earlier in this round: not the socket waited on.
    if (connection.socket != tcp.waitSockets[e]) continue;
    ReadConnection(reflector, worker, tcp, connection, now);
  }
  if (now - tcp.lastSweep >= SweepNanoseconds) {
    tcp.lastSweep = now;
    Sweep(reflector, worker, tcp, now);
  }
  if (worker.limiter != nullptr) worker.stats.SetLimiterEvictions(worker.limiterEvictions);
}

int SteeredWorkerOf(const IpAddress& source, int workerCount) {
  if (workerCount < 1) return 0;
  const std::uint32_t key = source.family == IpFamily::V6
                                ? Word(source.bytes) ^ Word(source.bytes + 4)
                                : Word(source.bytes);
  return static_cast<int>(key % static_cast<std::uint32_t>(workerCount));
}

}  // namespace natprobe
