// NAT behaviour discovery against a real server: two UDP sockets of the
// server's family, BehaviorMachine driven over them with the steady clock, and
// the check whether the public endpoint belongs to this host. The command's
// engine; not exported from the library.
#pragma once

#include <cstdint>

#include "client/behavior_machine.h"
#include "net/ip_endpoint.h"

namespace natprobe {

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
};

BehaviorReport RunBehaviorDiscovery(const IpEndpoint& server, const BehaviorOptions& options);

}  // namespace natprobe
