// NAT behaviour discovery (RFC 5780, RFC 4787) as a state machine, an engine for
// DriveProbe over IpEndpoint: the schedule of BehaviorPlan's tests, the checks
// on every answer and the decisions, with no clock and no sockets of its own.
//
// The schedule: the first exchange (mapping I, and filtering I beside it on the
// fresh socket) is retried every BehaviorFirstIntervalMicroseconds until
// answered. Its round trip then sizes everything after it: the other tests all
// start at once, each is retried every few round trips up to BehaviorRequests
// times, and one that stays unanswered for a few round trips after its last
// request is silent. A test is decided when its answer arrives; the run ends as
// soon as every finding is decided, or at the caller's budget.
//
// Every answer is checked: the whole transaction ID of a request of that test on
// that socket, a response with a mapped address, RESPONSE-ORIGIN (when present)
// equal to the source, and the source equal to the address the test asked for.
// An answer from another of the server's addresses, or an error answer, tells
// that the server cannot support the test; anything else is dropped.
#pragma once

#include <cstddef>
#include <cstdint>

#include "client/behavior_plan.h"
#include "client/probe_driver.h"
#include "client/timing.h"
#include "message/modern_message.h"
#include "net/ip_endpoint.h"

namespace natprobe {

// The findings. CannotTell: the server could not support the test (see
// BehaviorReport::support); Unknown: the path gave no answer to decide by.
enum class MappingBehavior : std::uint8_t {
  Unknown,
  CannotTell,
  None,  // no translator: the server sees the local endpoint itself
  EndpointIndependent,
  AddressDependent,
  AddressAndPortDependent,
};

enum class FilteringBehavior : std::uint8_t {
  Unknown,
  CannotTell,
  EndpointIndependent,
  AddressDependent,
  AddressAndPortDependent,
};

// NotTested: the finding's test was skipped on request (hairpinning only).
enum class Tristate : std::uint8_t { Unknown, No, Yes, NotTested };

enum class BehaviorTestState : std::uint8_t {
  NotRun,       // not needed, or could not run (no usable other address)
  Running,      // requests going out
  Answered,     // a valid answer arrived
  Silent,       // no answer to every request sent, a few round trips after the last
  Unsupported,  // the server answered in a way that cannot support the test
  Cut,          // the budget ended the run before the test was answered or silent
};

// Why the server cannot support a test.
enum class ServerLimit : std::uint8_t {
  None,
  NoOtherAddress,         // the first answer named neither OTHER-ADDRESS nor CHANGED-ADDRESS
  OtherAddressNotUsable,  // other address equal to the primary in address or port, or
                          // of another family, or zero
  ChangeIgnored,          // a change request answered from the address it was sent to
  WrongSocket,            // answered from another of the server's addresses than asked
  ErrorResponse,          // an error answer (errorCode says which)
};

// Where the server's other address came from.
enum class OtherAddressSource : std::uint8_t { None, OtherAddress, ChangedAddress };

inline constexpr int MaxBehaviorRequests = 32;  // per test, at most
// The most requests one run sends, lifetime test apart: the first exchange's
// tries, the filtering socket's first test (its first-exchange tries, then as
// many as a later test: MaxBehaviorRequests in all) and the five later tests.
inline constexpr int MaxBehaviorRunRequests =
    BehaviorFirstRequests + MaxBehaviorRequests + 5 * BehaviorRequests;
static_assert(MaxBehaviorRunRequests == 116);
inline constexpr int MaxPublicEndpoints = 4;

// The binding lifetime test's result (lifetime_machine.h runs it).
struct LifetimeReport {
  bool measured;              // at least one probe answered and one went silent,
                              // or every probe answered
  std::uint32_t aliveMillis;  // the longest idle time a binding survived (0: none)
  std::uint32_t deadMillis;   // the shortest it did not (0: none: longer than the most tried)
  ServerLimit limit;          // the server cannot support the test
  bool responsePortIgnored;   // the sender itself got the answer
  int probes;
  std::uint32_t elapsedMillis;
  bool budgetReached;
};

struct BehaviorTestRecord {
  BehaviorTestState state;
  IpEndpoint destination;  // where its requests went
  int requestsSent;
  IpEndpoint answeredFrom;        // Answered / Unsupported: the source of the answer
  IpEndpoint mapped;              // Answered: XOR-MAPPED-ADDRESS (or MAPPED-ADDRESS)
  std::uint32_t roundTripMicros;  // Answered: from the answered request to its answer
  std::uint32_t decidedAtMillis;  // since the start, when the state was last set
  ServerLimit limit;              // Unsupported
  std::uint16_t errorCode;        // ErrorResponse
};

struct BehaviorReport {
  IpEndpoint server;
  IpEndpoint mappingLocal;    // where the driver bound the two sockets
  IpEndpoint filteringLocal;  // (reported only)
  IpEndpoint otherAddress;
  OtherAddressSource otherSource;
  ServerLimit support;  // the first limit met (None: the server supports every test)
  BehaviorTestRecord tests[BehaviorTestCount];
  std::uint32_t roundTripMicros;  // measured in the first exchange; 0 before it

  // The findings, once Decide has run.
  bool udpAnswered;  // the server answered the first exchange
  Tristate natPresent;
  MappingBehavior mapping;
  FilteringBehavior filtering;
  Tristate hairpinning;
  Tristate portPreservation;
  IpEndpoint publicEndpoints[MaxPublicEndpoints];  // distinct mapped endpoints, in order seen
  int publicEndpointCount;
  int classicType;  // the NatType these imply, 0 when they imply none

  bool lifetimeAsked;  // --lifetime: the lifetime test ran after the others
  LifetimeReport lifetime;
  bool localFailed;  // the driver could not open or wait on its sockets
  std::uint32_t elapsedMillis;
  bool budgetReached;    // the run ended at the budget, with tests undecided
  int strayDatagrams;    // not an answer to this run (dropped)
  int originMismatches;  // RESPONSE-ORIGIN other than the source (dropped)
  int echoedRequests;    // our own request sent back by the server (an echo service)
  std::uint32_t budgetMillis;
};

// Told of progress after each event that changed a test; may be null.
struct BehaviorObserver {
  void (*changed)(void* context, const BehaviorReport& report);
  void* context;
};

// Fills the bytes of a transaction ID. The library passes its secure source;
// tests pass a counter.
using TransactionIdSource = bool (*)(void* bytes, std::size_t length);

// Whether an address belongs to this host (the library tries to bind to it).
using LocalAddressCheck = bool (*)(const IpAddress& address);
// The same, asking a host's own function with the context it gave.
using LocalAddressQuery = bool (*)(void* context, const IpAddress& address);

// Whether a datagram could be the answer to one of ids[0..count): a modern STUN
// message (first two bits zero, the magic cookie) whose transaction ID is one of
// them. Only the header is read, so a host can sort datagrams cheaply.
bool CarriesModernId(const std::uint8_t* bytes, std::size_t length,
                     const std::uint8_t (*ids)[ModernTransactionIdSize], int count);

class BehaviorMachine {
 public:
  using Endpoint = IpEndpoint;

  BehaviorMachine(const IpEndpoint& server, std::uint64_t startMicroseconds,
                  std::uint32_t budgetMilliseconds, TransactionIdSource ids,
                  const BehaviorObserver* observer = nullptr);

  void SetLocalSockets(const IpEndpoint& mapping, const IpEndpoint& filtering);
  // With a check, a first answer that names the mapping socket itself (an
  // address of this host, the socket's port) lets the hairpin test run at once:
  // it can only reach this host. Without one the hairpin waits for the other
  // address to confirm the public address.
  void SetLocalAddressCheck(LocalAddressCheck isLocal) { isLocal_ = isLocal; }
  void SetLocalAddressQuery(LocalAddressQuery query, void* context) {
    isLocalQuery_ = query;
    isLocalContext_ = context;
  }
  // Skipped, the hairpin test is never sent (some firewalls take a datagram to
  // the host's own public address for an attack) and hairpinning is NotTested;
  // every other test and finding stays as it would be. Set before the first answer.
  void SetHairpinSkipped(bool skipped) { hairpinSkipped_ = skipped; }

  ProbeAction<IpEndpoint> NextAction(std::uint64_t now);
  void OnSent(std::uint64_t now, bool accepted);
  void OnWaitTimedOut(std::uint64_t now);
  void OnDatagram(std::uint64_t now, int socket, const IpEndpoint& from, const std::uint8_t* bytes,
                  std::size_t length);

  const BehaviorReport& Report() const { return report_; }
  bool Finished() const { return done_; }

  // Whether a datagram carries the transaction ID of a request this run sent
  // (header only: OnDatagram still checks all of it).
  bool Owns(const std::uint8_t* bytes, std::size_t length) const;
  // Ends the run now: the tests still running are cut.
  void Cancel(std::uint64_t now);

  // The findings of a finished (or abandoned) run. mappedIsLocal: the mapping
  // test's public endpoint belongs to this host (a socket could be bound to its
  // address), so there is no translator.
  const BehaviorReport& Decide(std::uint64_t now, bool mappedIsLocal);

 private:
  struct TestSchedule {
    std::uint64_t nextSendAt;
    std::uint64_t silentAt;  // after the last request: silent from then on
    std::uint32_t interval;
    int maxRequests;
    // Each request a transaction of its own (the first exchange: before the
    // round trip is known its tries go faster than a long one, and only
    // distinct IDs tell which try an answer belongs to); otherwise the
    // retransmissions repeat the first request's ID.
    bool freshIds;
    std::uint8_t ids[MaxBehaviorRequests][ModernTransactionIdSize];
    std::uint64_t sentAt[MaxBehaviorRequests];
  };

  void Start(int test, std::uint64_t now, bool first);
  void Settle(int test, BehaviorTestState state, std::uint64_t now);
  void OnFirstAnswer(std::uint64_t now);
  void MaybeStartHairpin(int test, std::uint64_t now);
  void ShortenRoundTrip(std::uint64_t roundTrip, std::uint64_t now);
  bool Needed(int test) const;
  void DropUnneeded(std::uint64_t now);
  bool AllSettled() const;
  IpEndpoint AddressOf(BehaviorAddress which) const;
  bool IsServerAddress(const IpEndpoint& from) const;
  void Credit(int test, std::uint64_t now, int request, const IpEndpoint& from,
              const ModernMessage& message);
  void Notify();
  std::uint32_t Millis(std::uint64_t now) const;

  std::uint64_t start_;
  std::uint64_t deadline_;
  TransactionIdSource ids_;
  const BehaviorObserver* observer_;
  bool IsLocal(const IpAddress& address) const;

  LocalAddressCheck isLocal_ = nullptr;
  LocalAddressQuery isLocalQuery_ = nullptr;
  void* isLocalContext_ = nullptr;
  bool hairpinSkipped_ = false;
  BehaviorReport report_{};
  TestSchedule schedule_[BehaviorTestCount]{};
  bool done_ = false;
  int sending_ = -1;  // the test whose request was handed to the driver
  std::uint8_t request_[DatagramBufferSize] = {};
  ModernMessage scratch_{};  // the record of the datagram being read
};

static_assert(ProbeEngine<BehaviorMachine>);

// The classic type (a NatType code) that the findings imply, 0 for none.
int ClassicTypeOf(const BehaviorReport& report);

}  // namespace natprobe
