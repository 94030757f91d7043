// natprobe-reflector as a library: a binding server for all three wire formats,
// built on the library's own codec and socket layer. The command-line tool, the
// demo and the tests embed it: open it, run it (on the calling thread, plus one
// thread per further worker), set the stop flag, close it.
//
// The layout is immutable once open and shared by every worker; each worker owns
// a full set of sockets (one per endpoint, bound with SO_REUSEPORT when there are
// several workers, so that the kernel spreads the senders over them), its own
// batch buffers and its own counters. The rate limit holds per source across
// the workers: where the platform can steer every datagram of one source
// address to one worker, each worker has a table of its own; elsewhere they
// share one table. A worker answers from its own socket of the endpoint a
// request's change bits name, so those bits work the same with any number of
// workers.
//
// One file per concern: answer.h, what to answer (the decision, a pure
// function); layout.h, where each socket sits; config.h, the configuration and
// its check; binding.cpp, the socket groups; workers.h, the receive and send
// loop and its batches; rate_limiter.h, reflector_stats.h and log_line.h, what
// a public service needs around them; datagram_log.cpp, the verbose lines.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "net/ip_endpoint.h"
#include "net/socket_layer.h"
#include "reflector/answer.h"
#include "reflector/config.h"
#include "reflector/layout.h"
#include "reflector/log_line.h"
#include "reflector/rate_limiter.h"
#include "reflector/reflector_stats.h"
#include "reflector/tcp_server.h"
#include "reflector/workers.h"

namespace natprobe {

// Why OpenReflector failed, so that a caller can advise on it.
enum class ReflectorOpenFailure : std::uint8_t {
  None,              // it did not fail
  Config,            // the configuration (CheckReflectorConfig)
  PortInUse,         // a fixed port is taken, or below 1024 without the right to it
  AddressMissing,    // a listening address is not on this machine
  OutOfDescriptors,  // the process could open no more sockets
  Other,             // no free pair for port 0, no random key, no memory
};

// Declare as `Reflector reflector;` (or `{}`): it holds no socket until opened.
struct Reflector {
  ReflectorConfig config;
  ReflectorLayout layout;
  int workerCount = 0;
  std::unique_ptr<ReflectorWorker[]> workers;
  std::unique_ptr<RateLimiter> limiter;  // shared by the workers; null when off or steered
  // Each source is steered to one worker by its address (a rate limit, several
  // workers, and a platform that can: SteerSharedPortBySource), and each worker
  // checks a table of its own.
  bool steered = false;
  // The TCP listeners and connections, served by worker 0; null without TCP.
  std::unique_ptr<ReflectorTcp> tcp;
  // The meetings of the rendezvous method, shared by the workers; null when off.
  std::unique_ptr<RendezvousTable> rendezvous;
  // The totals of every worker: written by RunReflector when it returns.
  ReflectorCounters counters{};
  char error[ReflectorErrorSize] = {};  // why OpenReflector failed, one line, no newline
  ReflectorOpenFailure failure = ReflectorOpenFailure::None;
};

// Starts the socket layer and binds every socket of config, a full set per
// worker. True on success; on failure nothing is left open and reflector.error
// says which socket could not be bound and why (or what is wrong with config).
// With several workers each endpoint is first bound once on its own, so that a
// port some other program (or another reflector) holds is still refused rather
// than shared. Close an open reflector before opening it again: its sockets are
// not closed here.
bool OpenReflector(Reflector& reflector, const ReflectorConfig& config);

// The workers that RunReflector runs (0 before a successful open).
inline int ReflectorWorkerCount(const Reflector& reflector) { return reflector.workerCount; }

// The counters of every worker merged, as they stand: safe from any thread
// while RunReflector runs (each counter is read whole; see WorkerStats).
ReflectorStats ReflectorStatsSnapshot(const Reflector& reflector);

// The port P actually bound for config.ports[portGroup] (its alternate port is
// P + 1), on IPv4, or on IPv6 when IPv4 is not served.
std::uint16_t ReflectorListeningPort(const Reflector& reflector, int portGroup);

// The same on IPv6; 0 when IPv6 is not served.
std::uint16_t ReflectorListeningPort6(const Reflector& reflector, int portGroup);

// Serves datagrams until stop is true: worker 0 on the calling thread, each
// further worker on a thread of its own, joined before it returns (within about
// ReflectorWaitMicroseconds of the stop). Returns false when a readiness wait
// itself failed or a thread could not be started (then every worker stops;
// the sockets stay open), true after a stop. reflector.counters then holds the
// totals.
bool RunReflector(Reflector& reflector, const std::atomic<bool>& stop);

// Closes every socket; safe to call twice and after a failed OpenReflector.
void CloseReflector(Reflector& reflector);

// Writes one "a.b.c.d:port" or "[v6]:port" line per socket to out, as the
// tool prints at start.
void PrintReflectorSockets(const Reflector& reflector, std::FILE* out);

}  // namespace natprobe
