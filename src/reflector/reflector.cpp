/*
 * Opens, queries and closes a reflector, keeping all its state in the one Reflector the caller
 * passes in. OpenReflector checks the configuration, allocates the workers, the TCP state and the
 * rendezvous table, binds the sockets, and last gives each worker its rate limiter. The port
 * queries and the socket listing then read the layout, and the statistics snapshot sums the
 * workers' counters. CloseReflector releases the sockets, and OpenReflector calls it itself when
 * binding or a later step fails.
 */
#include "reflector/reflector.h"

#include <cstdio>
#include <new>

#include "net/ip_text.h"
#include "reflector/binding.h"

namespace natprobe {
namespace {

using EndpointText = char[IpEndpointTextSize];

}  // namespace

bool OpenReflector(Reflector& reflector, const ReflectorConfig& config) {
  reflector.workers.reset();
  // With no workers counted, loops over the workers do nothing after a rejected configuration.
  reflector.workerCount = 0;
  reflector.config = config;
  reflector.layout = ReflectorLayout{};
  reflector.counters = ReflectorCounters{};
  reflector.error[0] = '\0';
  reflector.failure = ReflectorOpenFailure::Config;
  if (!CheckReflectorConfig(config, reflector.error)) return false;
  // From here on a failure is not the configuration's: a step that returns false without setting a
  // reason reports Other.
  reflector.failure = ReflectorOpenFailure::Other;

  EnsureSocketLayer();
  // Without shared ports a second worker could not have sockets of its own.
  const int workers = config.threads > 1 && !SharedBindSupported() ? 1 : config.threads;
  // Drawn only when a limit is set, so a failing random source does not stop a reflector that runs
  // without one.
  RateLimiterKey key{};
  const bool limited = config.rateLimit.ratePerSecond != 0;
  if (limited && !DrawRateLimiterKey(key)) {
    std::snprintf(reflector.error, sizeof reflector.error,
                  "the secure random source failed: no key for the rate limiter");
    return false;
  }
  reflector.limiter.reset();
  try {
    reflector.workers = std::make_unique<ReflectorWorker[]>(static_cast<std::size_t>(workers));
  } catch (const std::bad_alloc&) {
    reflector.workers.reset();
    std::snprintf(reflector.error, sizeof reflector.error, "not enough memory for %d workers",
                  workers);
    return false;
  }
  // Set only once the array exists, because every loop over the workers relies on this count.
  reflector.workerCount = workers;
  reflector.tcp.reset();
  if (config.tcp.enabled && !MakeReflectorTcp(reflector.tcp, config.tcp.maxConnections)) {
    std::snprintf(reflector.error, sizeof reflector.error,
                  "not enough memory for %d TCP connections", config.tcp.maxConnections);
    return false;
  }
  reflector.rendezvous.reset();
  if (config.rendezvous) {
    try {
      reflector.rendezvous = std::make_unique<RendezvousTable>(config.rendezvousPerSource);
    } catch (const std::bad_alloc&) {
      std::snprintf(reflector.error, sizeof reflector.error,
                    "not enough memory for the rendezvous table");
      return false;
    }
  }
  // Cleared by the first group that cannot be steered (see BindEndpointForWorkers).
  reflector.steered = limited && workers > 1;

  if (!BindReflectorSockets(reflector)) {
    // Binding can stop partway through the sockets, so those already open are released here.
    CloseReflector(reflector);
    return false;
  }
  // Every source steered to one worker: a table per worker, each with its
  // share of the slots (each sees its share of the sources), so that no check
  // touches memory another core writes. Otherwise one table for them all.
  try {
    // The tables are made after binding because only then is it settled whether every group could
    // be steered.
    if (limited && reflector.steered) {
      RateLimitConfig own = config.rateLimit;
      // The limiter rounds each share up to a power of two: 65536 slots over 3 workers give 21845,
      // which becomes 32768 per worker. A share below one set is raised to one set.
      own.slotCount = config.rateLimit.slotCount / static_cast<std::uint32_t>(workers);
      for (int w = 0; w < workers; ++w) {
        ReflectorWorker& worker = reflector.workers[static_cast<std::size_t>(w)];
        worker.ownLimiter = std::make_unique<RateLimiter>(own, key);
        // A plain pointer that owns nothing: it names the worker's own table here and the shared
        // one in the other branch.
        worker.limiter = worker.ownLimiter.get();
      }
    } else if (limited) {
      reflector.limiter = std::make_unique<RateLimiter>(config.rateLimit, key);
      for (int w = 0; w < workers; ++w) {
        reflector.workers[static_cast<std::size_t>(w)].limiter = reflector.limiter.get();
      }
    }
  } catch (const std::bad_alloc&) {
    CloseReflector(reflector);
    reflector.failure = ReflectorOpenFailure::Other;
    std::snprintf(reflector.error, sizeof reflector.error,
                  "not enough memory for the rate-limit table of %d workers", workers);
    return false;
  }
  reflector.failure = ReflectorOpenFailure::None;
  return true;
}

ReflectorStats ReflectorStatsSnapshot(const Reflector& reflector) {
  ReflectorStats total{};
  for (int w = 0; w < reflector.workerCount; ++w) {
    // The workers are read one after another, so while they run the sum is not a picture of a
    // single instant.
    MergeStats(total, reflector.workers[static_cast<std::size_t>(w)].stats.Snapshot());
  }
  return total;
}

std::uint16_t ReflectorListeningPort(const Reflector& reflector, int portGroup) {
  const ReflectorLayout& layout = reflector.layout;
  // No IPv4 port groups means IPv4 is not served, so the IPv6 port stands in.
  if (layout.portCount == 0) return ReflectorListeningPort6(reflector, portGroup);
  if (portGroup < 0 || portGroup >= layout.portCount) return 0;
  return layout.endpoints[layout.SocketIndex(IpFamily::V4, portGroup, 0, 0)].port;
}

std::uint16_t ReflectorListeningPort6(const Reflector& reflector, int portGroup) {
  const ReflectorLayout& layout = reflector.layout;
  if (portGroup < 0 || portGroup >= layout.portCount6) return 0;
  return layout.SocketEndpoint(layout.SocketIndex(IpFamily::V6, portGroup, 0, 0)).port;
}

void CloseReflector(Reflector& reflector) {
  if (reflector.tcp) CloseReflectorTcp(*reflector.tcp);
  for (int w = 0; w < reflector.workerCount; ++w) {
    for (SocketHandle& socket : reflector.workers[static_cast<std::size_t>(w)].sockets) {
      CloseSocket(socket);
      // Forgetting the handle keeps a second call from closing a number the system has since given
      // to another socket.
      socket = NoSocket;
    }
  }
}

void PrintReflectorSockets(const Reflector& reflector, std::FILE* out) {
  const int count = reflector.layout.SocketCount();
  // IPv4 sockets come first in the layout, so an index below count4 answers all three formats and
  // the rest only the modern one.
  const int count4 = reflector.layout.SocketCount4();
  for (int i = 0; i < count; ++i) {
    EndpointText text;
    FormatIpEndpoint(reflector.layout.SocketEndpoint(i), text);
    std::fprintf(out, "listening on udp %s (%s)\n", text,
                 i < count4 ? "classic, extended and modern" : "modern");
  }
  for (int i = 0; reflector.tcp && i < count; ++i) {
    // Listeners share the index of the UDP socket on the same endpoint; an endpoint without one is
    // skipped.
    if (reflector.tcp->listeners[i] == NoSocket) continue;
    EndpointText text;
    FormatIpEndpoint(reflector.layout.SocketEndpoint(i), text);
    std::fprintf(out, "listening on tcp %s (modern)\n", text);
  }
  // Flushed so that the lines appear at once even when out is a buffered file or pipe.
  std::fflush(out);
}

}  // namespace natprobe
