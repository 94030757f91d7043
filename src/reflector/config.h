// What a reflector serves and how: its configuration, and the check that a
// configuration can be served before anything is bound.
#pragma once

#include <cstdint>
#include <cstdio>

#include "net/defaults.h"
#include "net/ip_endpoint.h"
#include "reflector/layout.h"
#include "reflector/log_line.h"
#include "reflector/rate_limiter.h"
#include "reflector/rendezvous_table.h"

namespace natprobe {

// With no options: the loopback pair and the two formats' default ports.
inline constexpr std::uint32_t DefaultPrimaryAddress = LoopbackPrimaryAddress;
inline constexpr std::uint32_t DefaultAlternateAddress = LoopbackAlternateAddress;
inline constexpr std::uint16_t DefaultClassicPort = ClassicDefaultPort;
inline constexpr std::uint16_t DefaultExtendedPort = ExtendedDefaultPort;

// Worker threads: each holds a full set of sockets (up to MaxReflectorSockets
// descriptors), so this also bounds the descriptors the reflector takes.
inline constexpr int MaxReflectorThreads = 64;

// Library embedders (the demo, the tests) get no rate limit unless they ask:
// they talk to their own reflector over loopback. The program turns it on with
// the limiter's defaults.
inline constexpr RateLimitConfig NoRateLimit{
    .ratePerSecond = 0, .burst = 0, .slotCount = DefaultRateLimiterSlots};

// TCP beside the UDP sockets (RFC 8489's framing: messages back to back on
// the stream). Connections are fixed in number and memory at start.
inline constexpr int MaxTcpConnections = 1024;
inline constexpr int DefaultTcpConnections = 256;
inline constexpr int DefaultTcpConnectionsPerSource = 8;
// RFC 8489 asks a server to keep a connection at least 10 s after its last
// answer; a client that is done closes it sooner.
inline constexpr std::uint32_t DefaultTcpIdleMilliseconds = 30000;
// A message begun and not finished within this is a client holding the
// connection open byte by byte: closed.
inline constexpr std::uint32_t DefaultTcpMessageMilliseconds = 5000;
// The longest either time-out may be set to: a day.
inline constexpr std::uint32_t MaxTcpTimeoutMilliseconds = 24u * 3600u * 1000u;

struct ReflectorTcpConfig {
  bool enabled = false;                        // the library's default; the program turns it on
  int maxConnections = DefaultTcpConnections;  // 1..MaxTcpConnections
  int maxPerSource = DefaultTcpConnectionsPerSource;            // 1..maxConnections
  std::uint32_t idleMilliseconds = DefaultTcpIdleMilliseconds;  // since the accept or last answer
  std::uint32_t messageMilliseconds = DefaultTcpMessageMilliseconds;  // for one partial message
};

struct ReflectorConfig {
  // IPv4, host order. A primary of 0 serves no IPv4 (then primary6 must be set).
  std::uint32_t primaryAddress = DefaultPrimaryAddress;
  std::uint32_t alternateAddress = DefaultAlternateAddress;  // 0: no alternate
  // IPv6: family V6 serves it, family None does not; not the wildcard "::".
  IpAddress primary6{};
  IpAddress alternate6{};  // family None: no IPv6 alternate
  // Listening ports, the same for each family; 0 asks for any free P whose P + 1
  // is free as well on both addresses (chosen per family). Each must be below
  // 65535, since P + 1 is served too.
  std::uint16_t ports[MaxReflectorPorts] = {DefaultClassicPort, DefaultExtendedPort};
  int portCount = 2;
  bool noSoftware = false;                // leave SOFTWARE out of modern answers
  std::FILE* verbose = nullptr;           // one log line per datagram when not null
  LogFormat logFormat = LogFormat::Text;  // of the verbose lines
  // Worker threads, 1..MaxReflectorThreads. Where the platform cannot share a
  // port between sockets (SharedBindSupported() is false: Windows) one worker
  // serves whatever is asked; ReflectorWorkerCount says how many run.
  int threads = 1;
  // Per source, across all workers (see rate_limiter.h); ratePerSecond 0 is off.
  RateLimitConfig rateLimit = NoRateLimit;
  // Behind a 1:1 NAT (a cloud VM holds private addresses, each mapped to a
  // public one with the ports kept): the public address of each side, which
  // the answers then name wherever they name one of our own endpoints (IPv4:
  // SOURCE-ADDRESS, CHANGED-ADDRESS, RESPONSE-ORIGIN, OTHER-ADDRESS; IPv6 the
  // last two). 0 / family None: the bound address is advertised.
  std::uint32_t advertisePrimary = 0;
  std::uint32_t advertiseAlternate = 0;
  IpAddress advertisePrimary6{};
  IpAddress advertiseAlternate6{};
  // A TCP listener on every UDP endpoint, served by the first worker.
  ReflectorTcpConfig tcp{};
  // The rendezvous method (UDP only), off unless asked: two hosts that share a
  // code meet and learn each other's candidates. A source address may open
  // rendezvousPerSource meetings at a time.
  bool rendezvous = false;
  int rendezvousPerSource = DefaultRendezvousPerSource;
};

// Room for one line of why a configuration or an open failed.
inline constexpr std::size_t ReflectorErrorSize = 160;

// Checks config as OpenReflector does before it binds anything: the addresses
// (each a single address, the alternate not the primary, an advertised address
// only for one that is served), the thread count, the ports (how many, each
// below 65535, no two fixed ones within one of each other, since P + 1 is served
// too). False with a one-line reason in error.
bool CheckReflectorConfig(const ReflectorConfig& config, char (&error)[ReflectorErrorSize]);

// What a checked configuration serves, as the binding and the layout read it.
inline bool ServesIpv4(const ReflectorConfig& config) { return config.primaryAddress != 0; }
inline bool ServesIpv6(const ReflectorConfig& config) {
  return config.primary6.family == IpFamily::V6;
}
inline bool HasAlternate4(const ReflectorConfig& config) {
  return ServesIpv4(config) && config.alternateAddress != 0;
}
inline bool HasAlternate6(const ReflectorConfig& config) {
  return ServesIpv6(config) && config.alternate6.family == IpFamily::V6;
}

// P + 1 must still be a port.
inline constexpr std::uint16_t HighestListeningPort = 65534;

}  // namespace natprobe
