// The fixed numbers of the library and its tools, each written once: the default
// server ports, the loopback pair the reflector and the demo serve on, the pause,
// the socket limits and the time-outs of the probe and the query. The library has
// no configuration: these are constants, and every file that needs one reads it
// here. Pure constants, so that every layer (and every tool) may include it.
#pragma once

#include <cstdint>

namespace natprobe {

// Server ports when a server text names none. The mapped-address query uses the
// classic port in both formats; every other operation uses its format's port.
inline constexpr std::uint16_t ClassicDefaultPort = 3478;
inline constexpr std::uint16_t ExtendedDefaultPort = 4000;

// The loopback pair. A reflector started with no options listens on both, so
// that a probe on the same host meets a server with a second address.
inline constexpr std::uint32_t LoopbackPrimaryAddress = 0x7F000001;    // 127.0.0.1
inline constexpr std::uint32_t LoopbackAlternateAddress = 0x7F000002;  // 127.0.0.2

// Every request the library sends is followed by a pause of more than this.
inline constexpr std::uint32_t PauseMilliseconds = 100;

// The most sockets one readiness wait takes, on both platforms. The reflector
// is the largest user: two addresses times two ports for each of IPv4 and IPv6,
// and each of those for two wire formats, is 16; 32 leaves room.
inline constexpr int MaxWaitSockets = 32;

// The probe. A run ends after ProbeCycles waits in a row time out (the count
// restarts once, when test 1 is first answered); each wait but the first of a
// count lasts CycleWaitMicroseconds.
inline constexpr int ProbeCycles = 7;
inline constexpr std::uint32_t CycleWaitMicroseconds = 150000;
inline constexpr std::uint32_t CycleWaitMilliseconds = CycleWaitMicroseconds / 1000;
// The two sockets sit two ports apart; after this many pairs that cannot both be
// bound the probe gives up with NatProbeFailure instead of trying for ever.
inline constexpr int SocketPairTries = 16;
// The bound on a whole run (nat_probe.h shows why it is this long).
inline constexpr std::uint32_t ProbeDeadlineMilliseconds = 15000;

// The mapped-address query: three requests, each followed by the pause and a
// short sleep, then one wait of 3 s and 1000 us for all of them.
inline constexpr int QueryRequests = 3;
inline constexpr std::uint32_t QuerySleepMilliseconds = 5;
inline constexpr std::uint32_t QueryWaitMicroseconds = 3001000;

// NAT behaviour discovery. The first exchange is retried every
// BehaviorFirstIntervalMicroseconds, at most BehaviorFirstRequests times, and is
// silent BehaviorFirstGraceMicroseconds after its last request (a round trip of
// up to about a second still counts, and blocked UDP is said in 1.1 s). Its 24
// tries outlast even two lossy translators: at 30 % loss each way at both, a
// round trip fails 76 % of the time, and 24 in a row once in 700 runs. Every later test sends up to
// BehaviorRequests requests, spaced by two round trips plus 5 ms (10 ms to 200 ms),
// and is silent three round trips plus 20 ms (30 ms to 500 ms) after its last:
// at 30 % loss each way a round trip fails 51 % of the time, and twelve in a row
// fail once in 3,000 tests. The whole run ends at the budget (the command's
// --timeout) whatever is left.
inline constexpr std::uint32_t BehaviorBudgetMilliseconds = 3000;
inline constexpr std::uint32_t BehaviorFirstIntervalMicroseconds = 25000;
inline constexpr int BehaviorFirstRequests = 24;
inline constexpr std::uint32_t BehaviorFirstGraceMicroseconds = 500000;
inline constexpr int BehaviorRequests = 12;
inline constexpr std::uint32_t BehaviorMinIntervalMicroseconds = 10000;
inline constexpr std::uint32_t BehaviorMaxIntervalMicroseconds = 200000;
inline constexpr std::uint32_t BehaviorMinGraceMicroseconds = 30000;
inline constexpr std::uint32_t BehaviorMaxGraceMicroseconds = 500000;

}  // namespace natprobe
