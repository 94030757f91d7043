#include "reflector/workers.h"

#include <system_error>
#include <thread>

#include "message/message_format.h"
#include "reflector/datagram_log.h"
#include "reflector/reflector.h"
#include "reflector/tcp_server.h"

namespace natprobe {
namespace {

// The answers of one batch, waiting to be sent.
struct PendingAnswers {
  DatagramSlot slots[ReflectorBatch];
  int socket[ReflectorBatch];  // the answering socket's layout index
  StatsFormat format[ReflectorBatch];
  IpAddress source[ReflectorBatch];  // the requester, as counted
  int count = 0;
};

// Sends every pending answer from its socket, one batched send per socket in
// the order they came (nearly always a single socket per batch: only change
// requests answer from another one).
void SendPending(ReflectorWorker& worker, PendingAnswers& pending) {
  bool done[ReflectorBatch] = {};
  for (int first = 0; first < pending.count; ++first) {
    if (done[first]) continue;
    const int socket = pending.socket[first];
    DatagramSlot group[ReflectorBatch];
    int members[ReflectorBatch];
    int size = 0;
    for (int k = first; k < pending.count; ++k) {
      if (done[k] || pending.socket[k] != socket) continue;
      done[k] = true;
      members[size] = k;
      group[size++] = pending.slots[k];
    }
    const int sent = SendDatagramBatch(worker.sockets[socket], group, size);
    // The platform says how many went out, not which: when some did not, the
    // last ones are counted as the failures.
    for (int m = 0; m < size; ++m) {
      const int k = members[m];
      if (m < sent) {
        worker.stats.CountAnswered(pending.format[k], pending.source[k]);
      } else {
        worker.stats.CountDropped(pending.format[k], pending.source[k], DropReason::SendFailed);
        ++worker.counters.sendErrors;
      }
    }
  }
  pending.count = 0;
}

// A rendezvous request, when the method is on: answered (or refused) from the
// socket it came to, toward its sender and nobody else. False for anything
// else, which the binding handler takes.
bool AnswerRendezvous(const Reflector& reflector, int receivingSocket, const DatagramSlot& datagram,
                      std::uint8_t (&answer)[DatagramBufferSize], ReflectorReply& reply) {
  if (!reflector.rendezvous) return false;
  RendezvousOutcome outcome = RendezvousOutcome::NotRendezvous;
  const std::size_t length =
      reflector.rendezvous->Handle(datagram.peer, datagram.bytes, datagram.length,
                                   MonotonicNanosecondsNow() / 1000000, answer, outcome);
  if (outcome == RendezvousOutcome::NotRendezvous) return false;
  reply = ReflectorReply{};
  reply.format = MessageFormat::Modern;
  if (length == 0) return true;  // dropped: counted as malformed
  reply.verdict = outcome == RendezvousOutcome::Answered ? ReflectorAnswered : ReflectorRefused;
  reply.answeringSocket = receivingSocket;
  reply.length = length;
  reply.destination = datagram.peer;
  return true;
}

// Handles the received datagrams of one batch from socket receivingSocket.
void HandleBatch(const Reflector& reflector, ReflectorWorker& worker, int receivingSocket,
                 const DatagramSlot* received, int count) {
  PendingAnswers pending;
  // One clock reading per batch: the datagrams of a batch arrived together.
  const std::uint64_t now = worker.limiter ? MonotonicNanosecondsNow() : 0;
  for (int k = 0; k < count; ++k) {
    const DatagramSlot& datagram = received[k];
    ++worker.counters.received;
    worker.stats.CountReceived();
    if (datagram.truncated) {
      // Only the first DatagramBufferSize bytes arrived, and they could read as
      // a whole request: a datagram that large is no binding request anyway.
      ++worker.counters.truncated;
      worker.stats.CountDropped(StatsFormatOf(DetectMessageFormat(datagram.bytes, datagram.length)),
                                datagram.peer.address, DropReason::Truncated);
      if (reflector.config.verbose != nullptr) {
        LogTruncated(reflector, worker, receivingSocket, datagram.peer, datagram.length);
      }
      continue;
    }
    std::uint8_t(&answer)[DatagramBufferSize] = worker.answers[pending.count];
    ReflectorReply reply;
    if (!AnswerRendezvous(reflector, receivingSocket, datagram, answer, reply)) {
      reply = HandleReflectorDatagram(reflector.layout, receivingSocket, datagram.peer,
                                      datagram.bytes, datagram.length, answer);
    }
    ++worker.counters.verdicts[reply.verdict];
    const StatsFormat format = StatsFormatOf(reply.format);
    bool rateLimited = false;
    if (reply.length == 0) {
      worker.stats.CountDropped(format, datagram.peer.address, DropReasonOf(reply.verdict));
    } else if (worker.limiter &&
               !worker.limiter->Allow(datagram.peer.address, now, worker.limiterEvictions)) {
      // Only what would be sent costs a token: garbage and responses get
      // nothing anyway and never take a place in the table.
      rateLimited = true;
      ++worker.counters.rateLimited;
      worker.stats.CountDropped(format, datagram.peer.address, DropReason::RateLimited);
    } else {
      const int slot = pending.count++;
      pending.slots[slot] =
          DatagramSlot{.bytes = answer, .length = reply.length, .peer = reply.destination};
      pending.socket[slot] = reply.answeringSocket;
      pending.format[slot] = format;
      pending.source[slot] = datagram.peer.address;
    }
    if (reflector.config.verbose != nullptr) {
      LogDatagram(reflector, worker, receivingSocket, datagram.peer, datagram.length, reply,
                  rateLimited);
    }
  }
  if (pending.count > 0) SendPending(worker, pending);
  if (worker.limiter) worker.stats.SetLimiterEvictions(worker.limiterEvictions);
}

// One worker's loop: wait on its own sockets, take each readable one's queue in
// batches, answer, repeat until stop (or another worker failed: halt).
bool RunWorker(const Reflector& reflector, ReflectorWorker& worker, const std::atomic<bool>& stop,
               std::atomic<bool>& halt, ReflectorTcp* tcp) {
  const int count = reflector.layout.SocketCount();
  bool readable[MaxReflectorSockets] = {};
  DatagramSlot received[ReflectorBatch];
  for (int k = 0; k < ReflectorBatch; ++k) {
    received[k] = DatagramSlot{.bytes = worker.datagrams[k], .length = 0, .peer = {}};
  }
  while (!stop.load(std::memory_order_relaxed) && !halt.load(std::memory_order_relaxed)) {
    // The worker that serves TCP waits on its listeners and connections too.
    const std::uint64_t before = tcp != nullptr ? MonotonicNanosecondsNow() : 0;
    const int entries = tcp != nullptr ? PrepareTcpWait(reflector, worker, *tcp, count, before) : 0;
    const int ready =
        tcp != nullptr ? WaitReadableWide(tcp->waitSockets, tcp->waitReadable, entries,
                                          ReflectorWaitMicroseconds)
                       : WaitReadable(worker.sockets, readable, count, ReflectorWaitMicroseconds);
    if (ready < 0) {
      halt.store(true, std::memory_order_relaxed);
      return false;
    }
    if (tcp != nullptr) {
      for (int i = 0; i < count; ++i) readable[i] = tcp->waitReadable[i];
      ServeTcp(reflector, worker, *tcp, count, entries, MonotonicNanosecondsNow());
    }
    for (int i = 0; i < count && ready > 0; ++i) {
      if (!readable[i]) continue;
      for (int round = 0; round < ReflectorBatchesPerWait; ++round) {
        // Windows takes one datagram per call; more would block.
        const int got = ReceiveDatagramBatch(worker.sockets[i], received, ReflectorBatch);
        // A failed receive is counted and skipped: on Windows it is how an ICMP
        // "port unreachable" for an earlier answer shows up, and it says
        // nothing about the next datagram.
        if (got < 0) {
          ++worker.counters.receiveErrors;
          worker.stats.CountReceiveError();
          break;
        }
        if (got == 0) break;
        HandleBatch(reflector, worker, i, received, got);
        if (got < ReflectorBatch) break;
      }
    }
  }
  return true;
}

}  // namespace

StatsFormat StatsFormatOf(MessageFormat format) {
  return format == MessageFormat::Modern     ? StatsFormat::Modern
         : format == MessageFormat::Extended ? StatsFormat::Extended
                                             : StatsFormat::Classic;
}

DropReason DropReasonOf(ReflectorVerdict verdict) {
  switch (verdict) {
    case ReflectorNotRequest:
      return DropReason::NotRequest;
    case ReflectorCannotChange:
      return DropReason::CannotChange;
    case ReflectorBadSource:
    case ReflectorNoIpv6Form:  // a sender this format cannot write
      return DropReason::BadSource;
    default:
      return DropReason::Malformed;
  }
}

ReflectorWorker::ReflectorWorker() {
  for (SocketHandle& socket : sockets) socket = NoSocket;
}

bool RunReflector(Reflector& reflector, const std::atomic<bool>& stop) {
  if (reflector.workerCount < 1 || reflector.layout.SocketCount() < 1) return false;
  std::atomic<bool> halt{false};
  std::atomic<bool> allWell{true};
  std::thread threads[MaxReflectorThreads];
  int started = 0;
  for (int w = 1; w < reflector.workerCount; ++w) {
    try {
      threads[w] = std::thread([&reflector, &stop, &halt, &allWell, w] {
        if (!RunWorker(reflector, reflector.workers[static_cast<std::size_t>(w)], stop, halt,
                       nullptr))
          allWell = false;
      });
      ++started;
    } catch (const std::system_error&) {
      halt = true;
      allWell = false;
      break;
    }
  }
  if (!halt.load() && !RunWorker(reflector, reflector.workers[0], stop, halt, reflector.tcp.get()))
    allWell = false;
  for (int w = 1; w <= started; ++w) threads[w].join();

  ReflectorCounters& total = reflector.counters;
  total = ReflectorCounters{};
  for (int w = 0; w < reflector.workerCount; ++w) {
    const ReflectorCounters& counters = reflector.workers[static_cast<std::size_t>(w)].counters;
    total.received += counters.received;
    total.receiveErrors += counters.receiveErrors;
    total.sendErrors += counters.sendErrors;
    total.rateLimited += counters.rateLimited;
    total.truncated += counters.truncated;
    for (int v = 0; v < ReflectorVerdictCount; ++v) total.verdicts[v] += counters.verdicts[v];
  }
  return allWell.load();
}

}  // namespace natprobe
