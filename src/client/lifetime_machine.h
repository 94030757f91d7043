// The binding lifetime test (RFC 5780 section 4.6, run side by side) as an
// engine for DriveProbe. Probe sockets 0..count-1 each open a binding towards
// the server at once; socket count (the sender) later asks the server, with
// RESPONSE-PORT, to answer to probe i's public port after probe i has been idle
// for its delay. Probe i hears that answer only while its binding lives: the
// lifetime lies between the longest delay answered and the shortest silent one.
// Parallel probes make the run as long as the longest delay, not their sum.
#pragma once

#include <cstddef>
#include <cstdint>

#include "client/behavior_machine.h"
#include "client/probe_driver.h"
#include "client/timing.h"
#include "net/ip_endpoint.h"

namespace natprobe {

// Probe sockets at most, plus the sender: one readiness wait takes them all.
inline constexpr int MaxLifetimeProbes = MaxWaitSockets - 1;

enum class LifetimeStep : std::uint8_t { Opening, Idle, Asking, Alive, Dead, Failed };

struct LifetimeProbe {
  LifetimeStep step;
  std::uint32_t delayMillis;  // idle time asked for
  IpEndpoint mapped;          // the binding's public endpoint
  std::uint64_t idleSince;    // when the opening answer arrived
  int requestsSent;           // in the current step
  std::uint64_t nextSendAt;
  std::uint64_t silentAt;
  std::uint8_t ids[LifetimeRequests][ModernTransactionIdSize];
};

class LifetimeMachine {
 public:
  using Endpoint = IpEndpoint;

  // probes sockets with delays of maxMillis * (i + 1) / probes, a round trip
  // of roundTripMicros to pace requests (0: unknown).
  LifetimeMachine(const IpEndpoint& server, std::uint64_t startMicroseconds, int probes,
                  std::uint32_t maxMillis, std::uint32_t roundTripMicros, TransactionIdSource ids);

  ProbeAction<IpEndpoint> NextAction(std::uint64_t now);
  void OnSent(std::uint64_t now, bool accepted);
  void OnWaitTimedOut(std::uint64_t now);
  void OnDatagram(std::uint64_t now, int socket, const IpEndpoint& from, const std::uint8_t* bytes,
                  std::size_t length);

  // Whether a datagram carries the transaction ID of a request this run sent.
  bool Owns(const std::uint8_t* bytes, std::size_t length) const;
  // Ends the run now; Finish then reports what was measured so far.
  void Cancel(std::uint64_t now);
  bool Finished() const { return done_; }
  int ProbeCount() const { return count_; }

  const LifetimeReport& Finish(std::uint64_t now);
  const LifetimeReport& Report() const { return report_; }
  const LifetimeProbe& Probe(int i) const { return probes_[i]; }

 private:
  bool Due(int probe, std::uint64_t now) const;

  IpEndpoint server_;
  std::uint64_t start_;
  std::uint64_t deadline_;
  int count_;
  std::uint32_t interval_;
  std::uint32_t grace_;
  TransactionIdSource ids_;
  LifetimeProbe probes_[MaxLifetimeProbes]{};
  LifetimeReport report_{};
  int sending_ = -1;
  bool done_ = false;
  std::uint8_t request_[DatagramBufferSize] = {};
  ModernMessage scratch_{};
};

static_assert(ProbeEngine<LifetimeMachine>);

}  // namespace natprobe
