// The reflector's workers: each owns a full set of sockets, its batch buffers
// and its counters, and runs the receive, decide, limit and send loop on them
// (workers.cpp), one thread per worker.
#pragma once

#include <cstdint>
#include <memory>

#include "net/endpoint.h"
#include "net/socket_layer.h"
#include "reflector/answer.h"
#include "reflector/layout.h"
#include "reflector/log_line.h"
#include "reflector/rate_limiter.h"
#include "reflector/reflector_stats.h"

namespace natprobe {

// The stop flag is looked at after every wait; a wait lasts at most this long.
inline constexpr std::uint32_t ReflectorWaitMicroseconds = 100000;

// The datagrams one worker takes from one socket per receive call, and the
// receive calls it makes on a busy socket before it looks at the others again.
inline constexpr int ReflectorBatch = MaxDatagramBatch;
inline constexpr int ReflectorBatchesPerWait = 8;

struct ReflectorCounters {
  std::uint64_t received;       // datagrams read
  std::uint64_t receiveErrors;  // receives that failed
  std::uint64_t sendErrors;     // answers the platform did not take
  // By the handler's ReflectorVerdict, before the rate limit: an answer it
  // withholds stays counted as ReflectorAnswered here and in rateLimited too.
  std::uint64_t verdicts[ReflectorVerdictCount];
  std::uint64_t rateLimited;  // answers withheld by the rate limit
  // Datagrams longer than the receive buffer, dropped unread (counted in
  // received, not in verdicts): their first bytes could pass for a request.
  std::uint64_t truncated;
};

// One worker: its sockets, buffers and counters. Made by OpenReflector
// (all its memory is taken then) and used by one thread of RunReflector.
struct ReflectorWorker {
  ReflectorWorker();
  SocketHandle sockets[MaxReflectorSockets];  // by layout index, like the layout
  WorkerStats stats;                          // read by any thread at any time
  ReflectorCounters counters{};               // read after RunReflector returns
  RateLimiter* limiter = nullptr;             // ownLimiter or the reflector's; null when off
  std::unique_ptr<RateLimiter> ownLimiter;    // this worker's table, when sources are steered
  std::uint64_t limiterEvictions = 0;         // this worker's, of whichever table it checks
  std::uint8_t datagrams[ReflectorBatch][DatagramBufferSize];
  std::uint8_t answers[ReflectorBatch][DatagramBufferSize];
  char line[LogLineSize];  // the verbose log line being formatted
};

// How the statistics count a message read in format, and a verdict that
// sends nothing.
StatsFormat StatsFormatOf(MessageFormat format);
DropReason DropReasonOf(ReflectorVerdict verdict);

}  // namespace natprobe
