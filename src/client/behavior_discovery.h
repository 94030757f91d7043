// NAT behaviour discovery against a real server: two UDP sockets of the
// server's family, BehaviorMachine driven over them with the steady clock, and
// the check whether the public endpoint belongs to this host. The command's
// engine; not exported from the library.
#pragma once

#include <cstdint>

#include "client/behavior_machine.h"
#include "client/binding_transaction.h"
#include "net/ip_endpoint.h"

namespace natprobe {

// Where the lifetime test stands, for a progress line: the idle time the
// longest-waiting binding has reached, and the bounds found so far (0: none yet).
struct LifetimeProgress {
  std::uint32_t idleMillis;
  std::uint32_t maxMillis;
  std::uint32_t aliveMillis;  // the longest idle time a binding survived so far
  std::uint32_t deadMillis;   // the shortest idle time a binding did not survive so far
};

// Told of the lifetime test's progress before each of its waits; may be null.
struct LifetimeObserver {
  void (*changed)(void* context, const LifetimeProgress& progress);
  void* context;
};

struct BehaviorOptions {
  // The address to send from (family None: the wildcard of the server's
  // family) and its port for the mapping socket (0: system-chosen). The
  // filtering socket takes the same address and a port of its own.
  IpEndpoint local{};
  std::uint32_t budgetMilliseconds = BehaviorBudgetMilliseconds;
  const BehaviorObserver* observer = nullptr;
  // Above 0: after the other tests, measure how long an idle binding lives,
  // trying idle times of up to this many milliseconds (the run then lasts
  // about that long, beyond the budget).
  std::uint32_t lifetimeMaxMilliseconds = 0;
  const LifetimeObserver* lifetimeObserver = nullptr;
  // The hairpin test is not sent; hairpinning is reported as not tested.
  bool skipHairpin = false;
};

// Why a run ended before its findings meant anything, beside the report.
struct BehaviorRunEnd {
  bool bindFailed;             // the local endpoint asked for could not be bound
  bool unreachable;            // the platform reported the server unreachable before any answer
  TransactionFailure failure;  // for unreachable
};

// When end is not null it says whether the run was cut short by a local
// endpoint that could not be bound or by a server the platform reports
// unreachable; the report then holds only what was done before.
BehaviorReport RunBehaviorDiscovery(const IpEndpoint& server, const BehaviorOptions& options,
                                    BehaviorRunEnd* end = nullptr);

}  // namespace natprobe
