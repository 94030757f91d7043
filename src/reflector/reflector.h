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
// share one table. A worker answers from
// its own socket of the endpoint a request's change bits name, so those bits work
// the same with any number of workers.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "log_line.h"
#include "message/message_format.h"
#include "net/defaults.h"
#include "net/endpoint.h"
#include "net/ip_endpoint.h"
#include "net/socket_layer.h"
#include "rate_limiter.h"
#include "reflector_stats.h"

namespace natprobe {

// Each listening port P is also served on P + 1, on the primary and on the
// alternate address of each family: up to four sockets per port and family, and
// at most eight per family (two ports with an alternate address, four without).
// The IPv4 sockets come first, then the IPv6 ones; one readiness wait takes all.
inline constexpr int MaxReflectorSocketsPerFamily = 8;
inline constexpr int MaxReflectorSockets = 2 * MaxReflectorSocketsPerFamily;
static_assert(MaxReflectorSockets <= MaxWaitSockets);
inline constexpr int MaxReflectorPorts = 4;
inline constexpr int SocketsPerPortWithAlternate = 4;
inline constexpr int SocketsPerPortWithoutAlternate = 2;
static_assert(MaxReflectorPorts * SocketsPerPortWithoutAlternate <= MaxReflectorSocketsPerFamily);

// With no options: the loopback pair and the two formats' default ports.
inline constexpr std::uint32_t DefaultPrimaryAddress = LoopbackPrimaryAddress;
inline constexpr std::uint32_t DefaultAlternateAddress = LoopbackAlternateAddress;
inline constexpr std::uint16_t DefaultClassicPort = ClassicDefaultPort;
inline constexpr std::uint16_t DefaultExtendedPort = ExtendedDefaultPort;

// The most any answer to an unauthenticated request can be: ReflectorAnswerBound
// bytes, or the request's own length when that is more (a modern request with
// PADDING gets an answer padded up to its own size, never beyond). A datagram
// sent to us with a forged source therefore never comes back more than this
// large; unpadded answers stay well under the bound (static_asserts in
// reflector.cpp).
inline constexpr std::size_t ReflectorAnswerBound = 256;
constexpr std::size_t ReflectorAnswerLimit(std::size_t requestLength) {
  return requestLength > ReflectorAnswerBound ? requestLength : ReflectorAnswerBound;
}

// RESPONSE-PORT below this gets a 400: the well-known ports of the client's
// host are no place for our answers, and port 0 is no place at all.
inline constexpr std::uint16_t LowestResponsePort = 1024;

// The SOFTWARE text of modern answers (unless the configuration turns it off).
inline constexpr char ReflectorSoftware[] = "natprobe-reflector";

// The stop flag is looked at after every wait; a wait lasts at most this long.
inline constexpr std::uint32_t ReflectorWaitMicroseconds = 100000;

// Worker threads: each holds a full set of sockets (up to MaxReflectorSockets
// descriptors), so this also bounds the descriptors the reflector takes.
inline constexpr int MaxReflectorThreads = 64;

// The datagrams one worker takes from one socket per receive call, and the
// receive calls it makes on a busy socket before it looks at the others again.
inline constexpr int ReflectorBatch = MaxDatagramBatch;
inline constexpr int ReflectorBatchesPerWait = 8;

// Library embedders (the demo, the tests) get no rate limit unless they ask:
// they talk to their own reflector over loopback. The program turns it on with
// the limiter's defaults.
inline constexpr RateLimitConfig NoRateLimit{0, 0, DefaultRateLimiterSlots};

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
};

// Where each socket of an open reflector sits. Within a family, socket index =
// port group * sockets per port + address side * 2 + port side, where address
// side 1 is the alternate address and port side 1 is P + 1; the IPv6 sockets
// follow the IPv4 ones. The request handler reads nothing else.
struct ReflectorLayout {
  int portCount;      // IPv4 port groups; 0 when IPv4 is not served
  bool hasAlternate;  // an IPv4 alternate address is served
  EndpointAddress endpoints[MaxReflectorSocketsPerFamily];  // the IPv4 sockets
  bool noSoftware = false;                                  // modern answers carry no SOFTWARE
  int portCount6 = 0;                                       // IPv6 port groups
  bool hasAlternate6 = false;
  IpEndpoint endpoints6[MaxReflectorSocketsPerFamily] = {};  // the IPv6 sockets
  // By socket index, both families: what the answers name for that socket;
  // family None for the socket's own bound endpoint.
  IpEndpoint advertised[MaxReflectorSockets] = {};
};

constexpr int ReflectorSocketCount4(const ReflectorLayout& layout) {
  return layout.portCount *
         (layout.hasAlternate ? SocketsPerPortWithAlternate : SocketsPerPortWithoutAlternate);
}

constexpr int ReflectorSocketCount(const ReflectorLayout& layout) {
  return ReflectorSocketCount4(layout) +
         layout.portCount6 *
             (layout.hasAlternate6 ? SocketsPerPortWithAlternate : SocketsPerPortWithoutAlternate);
}

// The index of an IPv6 socket.
constexpr int ReflectorSocketIndex6(const ReflectorLayout& layout, int portGroup, int addressSide,
                                    int portSide) {
  return ReflectorSocketCount4(layout) +
         portGroup *
             (layout.hasAlternate6 ? SocketsPerPortWithAlternate : SocketsPerPortWithoutAlternate) +
         addressSide * 2 + portSide;
}

// The address and port of socket index, of either family.
constexpr IpEndpoint ReflectorSocketEndpoint(const ReflectorLayout& layout, int index) {
  const int count4 = ReflectorSocketCount4(layout);
  return index < count4 ? FromEndpointAddress(layout.endpoints[index])
                        : layout.endpoints6[index - count4];
}

// What the answers name for socket index: its advertised endpoint, or else
// its own.
constexpr IpEndpoint ReflectorAdvertisedEndpoint(const ReflectorLayout& layout, int index) {
  return layout.advertised[index].address.family != IpFamily::None
             ? layout.advertised[index]
             : ReflectorSocketEndpoint(layout, index);
}

// The index of an IPv4 socket.
constexpr int ReflectorSocketIndex(const ReflectorLayout& layout, int portGroup, int addressSide,
                                   int portSide) {
  return portGroup *
             (layout.hasAlternate ? SocketsPerPortWithAlternate : SocketsPerPortWithoutAlternate) +
         addressSide * 2 + portSide;
}

// What one datagram led to.
enum ReflectorVerdict : int {
  ReflectorAnswered = 0,      // a binding response is to be sent
  ReflectorMalformed = 1,     // did not decode in the format its first byte names
  ReflectorNotRequest = 2,    // decoded, but is not a binding request
  ReflectorCannotChange = 3,  // asks for change-IP and there is no alternate address
  ReflectorBadSource = 4,     // the sender has a zero address or port: nowhere to answer
  ReflectorRefused = 5,       // a modern error response (400, 420) is to be sent
  ReflectorNoIpv6Form = 6,    // a classic or extended request from IPv6: those cannot say it
  ReflectorVerdictCount = 7
};

struct ReflectorReply {
  ReflectorVerdict verdict;
  bool extended;  // the datagram was read in the extended format
  bool changeIp;  // the request's CHANGE-REQUEST flags (false unless decoded)
  bool changePort;
  int answeringSocket;      // index into the layout; -1 unless answered or refused
  std::size_t length;       // response bytes written; 0 unless answered or refused
  MessageFormat format;     // the format the datagram was read in
  std::uint16_t errorCode;  // the code of a refusal; 0 otherwise
  IpEndpoint destination;   // where the response goes; zero unless answered or refused
};

// The pure request handler. datagram (length bytes) arrived on socket
// receivingSocket of layout from sender; DetectMessageFormat says which format
// it is read in. A well-formed binding request is answered in its own format,
// always toward sender's address (never toward a RESPONSE-ADDRESS), from the
// socket its CHANGE-REQUEST names.
//
// Classic and extended: MAPPED-ADDRESS (sender), SOURCE-ADDRESS (the answering
// socket) and, when there is an alternate address, CHANGED-ADDRESS (the
// receiving socket's diagonal). Anything else, a change-IP without an
// alternate address included, gets no answer at all: those clients count any
// answer to a change test.
//
// Every address of our own that an answer names is the advertised one
// (ReflectorAdvertisedEndpoint).
//
// Modern (RFC 8489 with RFC 5780): XOR-MAPPED-ADDRESS and MAPPED-ADDRESS
// (sender), RESPONSE-ORIGIN (the answering socket), OTHER-ADDRESS (the
// diagonal) when there is an alternate address, SOFTWARE unless the layout
// says not, FINGERPRINT when the request had one, PADDING when the request
// had one (up to the request's own size). RESPONSE-PORT sends the answer to
// that port of sender's address. These get an error response from the
// receiving socket to sender: a value that breaks its attribute's rule (400),
// an unknown comprehension-required attribute (420 with UNKNOWN-ATTRIBUTES),
// change-IP without an alternate address (420 listing CHANGE-REQUEST),
// RESPONSE-PORT together with PADDING (400, as RFC 5780 asks) or below
// LowestResponsePort (400). Datagrams that are not modern messages, fail their
// FINGERPRINT or are not binding requests get nothing.
//
// On an IPv6 socket only the modern format is answered (family 2 addresses);
// the classic and extended formats have no way to write an IPv6 address.
// A sender of the other family than the receiving socket's, or with a zero
// address or port, gets nothing.
//
// Every answer is at most ReflectorAnswerLimit(length) bytes. No allocation,
// no system call.
ReflectorReply HandleReflectorDatagram(const ReflectorLayout& layout, int receivingSocket,
                                       const IpEndpoint& sender, const std::uint8_t* datagram,
                                       std::size_t length,
                                       std::uint8_t (&response)[DatagramBufferSize]);

// The same for an IPv4 sender.
ReflectorReply HandleReflectorDatagram(const ReflectorLayout& layout, int receivingSocket,
                                       EndpointAddress sender, const std::uint8_t* datagram,
                                       std::size_t length,
                                       std::uint8_t (&response)[DatagramBufferSize]);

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

// Room for one line of why a configuration or an open failed.
inline constexpr std::size_t ReflectorErrorSize = 160;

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
  // The totals of every worker: written by RunReflector when it returns.
  ReflectorCounters counters{};
  char error[ReflectorErrorSize] = {};  // why OpenReflector failed, one line, no newline
  ReflectorOpenFailure failure = ReflectorOpenFailure::None;
};

// Checks config as OpenReflector does before it binds anything: the addresses
// (each a single address, the alternate not the primary, an advertised address
// only for one that is served), the thread count, the ports (how many, each
// below 65535, no two fixed ones within one of each other, since P + 1 is served
// too). False with a one-line reason in error.
bool CheckReflectorConfig(const ReflectorConfig& config, char (&error)[ReflectorErrorSize]);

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
