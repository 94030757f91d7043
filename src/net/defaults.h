// The fixed numbers that every layer shares, each written once: the default
// server ports, the loopback pair the reflector and the demo serve on, the pause
// after every request and the socket limits. The library has no configuration:
// these are constants. Pure constants, so that every layer (and every tool) may
// include it. The engines' schedules, waits and budgets are in client/timing.h.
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

// The classic probe's two sockets sit two ports apart; after this many pairs
// that cannot both be bound the probe gives up with NatProbeFailure instead of
// trying for ever.
inline constexpr int SocketPairTries = 16;

}  // namespace natprobe
