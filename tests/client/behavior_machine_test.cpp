// The behaviour discovery's machine driven on a fake clock through a simulated
// translator (each RFC 4787 mapping and filtering, hairpinning, port
// preservation, random loss) to a simulated RFC 5780 server (and servers that
// cannot support the tests), with no sockets and no sleeps.
#include "client/behavior_machine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "client/lifetime_machine.h"
#include "client/probe_driver.h"
#include "fake_network.h"
#include "message/modern_codec.h"
#include "natprobe.h"

// Ordering for the sets and maps of the fake translator.
namespace natprobe {
static bool operator<(const IpAddress& a, const IpAddress& b) {
  return std::memcmp(a.bytes, b.bytes, sizeof a.bytes) < 0;
}
static bool operator<(const IpEndpoint& a, const IpEndpoint& b) {
  return std::tie(a.address, a.port) < std::tie(b.address, b.port);
}
}  // namespace natprobe

namespace natprobe::testing {
namespace {

// A request's transaction ID, as a set keeps it (a fixed-size array: GCC 12 at
// -O3 warns falsely about comparing byte vectors in a set).
using TransactionId = std::array<std::uint8_t, ModernTransactionIdSize>;
TransactionId IdOf(const ModernMessage& message) {
  TransactionId id{};
  std::memcpy(id.data(), message.transactionId, id.size());
  return id;
}

constexpr std::uint64_t Ms = 1000;

// Documentation addresses only: nothing here reaches a socket.
IpEndpoint V4(std::uint32_t address, std::uint16_t port) {
  return IpEndpoint{MakeIpv4Address(address), port};
}
const IpEndpoint Primary = V4(0xC6336410, 3478);             // 198.51.100.16
const IpEndpoint OtherIpPrimaryPort = V4(0xC6336411, 3478);  // 198.51.100.17
const IpEndpoint Other = V4(0xC6336411, 3479);
const IpEndpoint PrimaryIpOtherPort = V4(0xC6336410, 3479);
const IpEndpoint LocalMapping = V4(0xC0000205, 40000);        // 192.0.2.5
const IpEndpoint LocalFiltering = V4(0xC0000205, 40002);      // fresh socket
const IpAddress PublicAddress = MakeIpv4Address(0xCB007101);  // 203.0.113.1
const IpEndpoint Stranger = V4(0xC0000209, 1234);
const IpEndpoint ThirdParty = V4(0xC000024D, 40000);  // 192.0.2.77
const IpEndpoint DnsStub = V4(0x7F000035, 53);        // 127.0.0.53

enum class Mapping { EndpointIndependent, AddressDependent, AddressAndPortDependent };
enum class Filtering { EndpointIndependent, AddressDependent, AddressAndPortDependent };

enum class Quirk {
  None,
  NoOtherAddress,      // one address only
  ChangedAddressOnly,  // an RFC 3489 server: CHANGED-ADDRESS, no OTHER-ADDRESS
  OtherSharesAddress,  // OTHER-ADDRESS on the primary address, other port
  IgnoresChange,       // answers change requests from where they went
  WrongSocket,         // change IP and port answered from the other address, primary port
  ErrorOnChange,       // 420 to every CHANGE-REQUEST
  OriginLies,          // RESPONSE-ORIGIN names another address
  // Lies that would aim this host's requests elsewhere.
  OtherIsDnsStub,      // OTHER-ADDRESS 127.0.0.53:53
  OtherIsMulticast,    // OTHER-ADDRESS 224.0.0.251:5353
  OtherIsUnspecified,  // OTHER-ADDRESS 0.0.0.0:9
  ForgedMapped,        // the primary's XOR-MAPPED-ADDRESS names a third party
  MappedIsDnsStub,     // every XOR-MAPPED-ADDRESS names 127.0.0.53:53
};

struct Path {
  bool nat = true;
  Mapping mapping = Mapping::EndpointIndependent;
  Filtering filtering = Filtering::EndpointIndependent;
  bool hairpin = false;
  bool preservePorts = true;
  bool blocked = false;
  double loss = 0;  // per direction, at the translator
  Quirk quirk = Quirk::None;
  std::uint64_t oneWay = 5 * Ms;
};

bool CountingIds(void* bytes, std::size_t length) {
  static std::uint32_t counter = 0;
  auto* out = static_cast<std::uint8_t*>(bytes);
  std::memset(out, 0, length);
  ++counter;
  std::memcpy(out, &counter, sizeof counter);
  out[length - 1] = 0x5A;
  return true;
}

// A client host with two sockets behind one translator (or none), and the server.
class World {
 public:
  World(FakeClock& clock, Path path, std::uint32_t seed)
      : clock_(clock), path_(path), random_(seed) {}

  int SocketCount() const { return 2; }

  int Wait(bool* readable, std::uint32_t timeout) {
    const std::uint64_t end = clock_.now + timeout;
    std::uint64_t first = UINT64_MAX;
    for (const Pending& p : pending_) first = std::min(first, p.at);
    if (first > end) {
      clock_.now = end;
      return 0;
    }
    clock_.now = std::max(clock_.now, first);
    int count = 0;
    for (int s = 0; s < 2; ++s) {
      readable[s] = false;
      for (const Pending& p : pending_)
        readable[s] = readable[s] || (p.socket == s && p.at <= clock_.now);
      count += readable[s];
    }
    return count;
  }

  int Receive(int socket, std::uint8_t (&buffer)[DatagramBufferSize], IpEndpoint& from) {
    for (auto p = pending_.begin(); p != pending_.end(); ++p) {
      if (p->socket != socket || p->at > clock_.now) continue;
      std::copy(p->bytes.begin(), p->bytes.end(), buffer);
      from = p->from;
      const int size = static_cast<int>(p->bytes.size());
      pending_.erase(p);
      return size;
    }
    return -1;
  }

  bool Send(int socket, const std::uint8_t* bytes, std::size_t length,
            const IpEndpoint& destination) {
    ++sent;
    const Bytes datagram(bytes, bytes + length);
    destinations.insert(destination);
    ModernMessage request{};
    if (DeserializeModernMessage(bytes, length, request) == ModernDecodeResult::Accepted)
      ids[{socket, destination}].insert(IdOf(request));
    const IpEndpoint source = Outbound(socket, destination);
    if (destination.address == PublicAddress || destination == Local(0) ||
        destination == Local(1)) {
      // Towards this host's own (public) endpoint.
      const int target = OwnerOf(destination);
      if (target < 0 || (path_.nat && !path_.hairpin)) return true;
      Inbound(clock_.now + 2 * Ms, destination, source, datagram, false);
      return true;
    }
    if (path_.blocked || Lost()) return true;
    Serve(destination, source, datagram);
    return true;
  }

  // A datagram from the outside to this host's public endpoint.
  void Inbound(std::uint64_t at, const IpEndpoint& to, const IpEndpoint& from, Bytes bytes,
               bool lossy = true) {
    const int socket = OwnerOf(to);
    if (socket < 0) return;
    if (lossy && Lost()) return;
    if (!Allowed(socket, to, from)) return;
    pending_.push_back({at, socket, from, std::move(bytes)});
  }

  IpEndpoint Local(int socket) const { return socket == 0 ? LocalMapping : LocalFiltering; }

  int sent = 0;
  std::set<IpEndpoint> destinations;
  // The distinct transaction IDs sent from each socket to each destination.
  std::map<std::pair<int, IpEndpoint>, std::set<TransactionId>> ids;

 private:
  struct Pending {
    std::uint64_t at;
    int socket;
    IpEndpoint from;
    Bytes bytes;
  };

  bool Lost() {
    if (path_.loss <= 0) return false;
    return std::uniform_real_distribution<double>(0, 1)(random_) < path_.loss;
  }

  // The public endpoint of socket towards destination, opening the pinhole.
  IpEndpoint Outbound(int socket, const IpEndpoint& destination) {
    contacted_.insert({socket, destination});
    if (!path_.nat) return Local(socket);
    std::tuple<int, IpAddress, std::uint16_t> key{socket, {}, 0};
    if (path_.mapping != Mapping::EndpointIndependent) std::get<1>(key) = destination.address;
    if (path_.mapping == Mapping::AddressAndPortDependent) std::get<2>(key) = destination.port;
    const auto known = mappings_.find(key);
    if (known != mappings_.end()) return IpEndpoint{PublicAddress, known->second};
    std::uint16_t port = static_cast<std::uint16_t>(50000 + 2 * mappings_.size());
    if (path_.preservePorts && !used_.count(Local(socket).port)) port = Local(socket).port;
    used_.insert(port);
    mappings_[key] = port;
    owners_[port] = socket;
    return IpEndpoint{PublicAddress, port};
  }

  int OwnerOf(const IpEndpoint& to) const {
    if (!path_.nat) return to == Local(0) ? 0 : to == Local(1) ? 1 : -1;
    if (!(to.address == PublicAddress)) return -1;
    const auto owner = owners_.find(to.port);
    return owner == owners_.end() ? -1 : owner->second;
  }

  bool Allowed(int socket, const IpEndpoint&, const IpEndpoint& from) const {
    switch (path_.filtering) {
      case Filtering::EndpointIndependent:
        return true;
      case Filtering::AddressDependent:
        for (const auto& [s, d] : contacted_) {
          if (s == socket && d.address == from.address) return true;
        }
        return false;
      case Filtering::AddressAndPortDependent:
        return contacted_.count({socket, from}) != 0;
    }
    return false;
  }

  // The server: answers at `to` the request that came from `from`.
  void Serve(const IpEndpoint& to, const IpEndpoint& from, const Bytes& bytes) {
    ModernMessage request{};
    if (DeserializeModernMessage(bytes.data(), bytes.size(), request) !=
        ModernDecodeResult::Accepted)
      return;
    const bool one = path_.quirk == Quirk::NoOtherAddress;
    if (one && !(to == Primary)) return;
    const bool otherIp = to.address == Other.address;
    const bool otherPort = to.port == Other.port;
    const std::uint32_t change = request.changeRequest.present ? request.changeRequest.value : 0;
    bool wantIp = (change & ModernChangeIp) != 0;
    bool wantPort = (change & ModernChangePort) != 0;
    ModernMessage answer{};
    answer.type = ModernBindingSuccessType;
    std::memcpy(answer.transactionId, request.transactionId, ModernTransactionIdSize);
    if (change != 0 && path_.quirk == Quirk::ErrorOnChange) {
      answer.type = ModernBindingErrorType;
      answer.errorCode = {1, {420, {}}};
      wantIp = wantPort = false;
    }
    if (path_.quirk == Quirk::IgnoresChange || one) wantIp = wantPort = false;
    IpEndpoint source{(otherIp != wantIp) ? Other.address : Primary.address,
                      (otherPort != wantPort) ? Other.port : Primary.port};
    if (path_.quirk == Quirk::WrongSocket && wantIp && wantPort) source = OtherIpPrimaryPort;
    if (answer.type == ModernBindingSuccessType) answer.xorMappedAddress = {1, from};
    if (path_.quirk == Quirk::ForgedMapped && source == Primary)
      answer.xorMappedAddress = {1, ThirdParty};
    if (path_.quirk == Quirk::MappedIsDnsStub) answer.xorMappedAddress = {1, DnsStub};
    answer.responseOrigin = {1, path_.quirk == Quirk::OriginLies ? Stranger : source};
    switch (path_.quirk) {
      case Quirk::NoOtherAddress:
        break;
      case Quirk::ChangedAddressOnly:
        answer.changedAddress = {1, Other};
        answer.responseOrigin = {};
        break;
      case Quirk::OtherSharesAddress:
        answer.otherAddress = {1, PrimaryIpOtherPort};
        break;
      case Quirk::OtherIsDnsStub:
        answer.otherAddress = {1, DnsStub};
        break;
      case Quirk::OtherIsMulticast:
        answer.otherAddress = {1, V4(0xE00000FB, 5353)};
        break;
      case Quirk::OtherIsUnspecified:
        answer.otherAddress = {1, V4(0, 9)};
        break;
      default:
        answer.otherAddress = {1, Other};
    }
    std::uint8_t out[DatagramBufferSize];
    const std::size_t size = SerializeModernMessage(answer, out, sizeof out);
    Inbound(clock_.now + 2 * path_.oneWay, from, source, Bytes(out, out + size));
  }

  FakeClock& clock_;
  Path path_;
  std::mt19937 random_;
  std::vector<Pending> pending_;
  std::set<std::pair<int, IpEndpoint>> contacted_;
  std::map<std::tuple<int, IpAddress, std::uint16_t>, std::uint16_t> mappings_;
  std::map<std::uint16_t, int> owners_;
  std::set<std::uint16_t> used_;
};

struct Outcome {
  BehaviorReport report;
  int sent;
  std::set<IpEndpoint> destinations;
  std::map<std::pair<int, IpEndpoint>, std::set<TransactionId>> ids;
};

Outcome Discover(const Path& path, std::uint32_t seed = 1,
                 std::uint32_t budget = BehaviorBudgetMilliseconds,
                 LocalAddressCheck isLocal = nullptr, bool skipHairpin = false) {
  FakeClock clock;
  clock.now = 1000 * Ms;
  World world(clock, path, seed);
  BehaviorMachine machine(Primary, clock.now, budget, CountingIds);
  machine.SetLocalSockets(LocalMapping, LocalFiltering);
  machine.SetLocalAddressCheck(isLocal);
  machine.SetHairpinSkipped(skipHairpin);
  EXPECT_TRUE(DriveProbe(machine, clock, world));
  const bool local =
      !path.nat && machine.Report().tests[BehaviorMapping1].state == BehaviorTestState::Answered;
  return {machine.Decide(clock.now, local), world.sent, world.destinations, world.ids};
}

struct BehaviourCase {
  const char* name;
  Path path;
  MappingBehavior mapping;
  FilteringBehavior filtering;
  Tristate hairpin;
  Tristate preservation;
  int classic;
};

const BehaviourCase Behaviours[] = {
    {"full cone",
     {true, Mapping::EndpointIndependent, Filtering::EndpointIndependent},
     MappingBehavior::EndpointIndependent,
     FilteringBehavior::EndpointIndependent,
     Tristate::No,
     Tristate::Yes,
     NatFullCone},
    {"restricted",
     {true, Mapping::EndpointIndependent, Filtering::AddressDependent},
     MappingBehavior::EndpointIndependent,
     FilteringBehavior::AddressDependent,
     Tristate::No,
     Tristate::Yes,
     NatRestrictedCone},
    {"port restricted",
     {true, Mapping::EndpointIndependent, Filtering::AddressAndPortDependent},
     MappingBehavior::EndpointIndependent,
     FilteringBehavior::AddressAndPortDependent,
     Tristate::No,
     Tristate::Yes,
     NatPortRestrictedCone},
    {"hairpin, no port preservation",
     {true, Mapping::EndpointIndependent, Filtering::AddressAndPortDependent, true, false},
     MappingBehavior::EndpointIndependent,
     FilteringBehavior::AddressAndPortDependent,
     Tristate::Yes,
     Tristate::No,
     NatPortRestrictedCone},
    {"address-dependent mapping",
     {true, Mapping::AddressDependent, Filtering::AddressAndPortDependent},
     MappingBehavior::AddressDependent,
     FilteringBehavior::AddressAndPortDependent,
     Tristate::No,
     Tristate::Yes,
     NatSymmetric},
    {"symmetric",
     {true, Mapping::AddressAndPortDependent, Filtering::AddressAndPortDependent},
     MappingBehavior::AddressAndPortDependent,
     FilteringBehavior::AddressAndPortDependent,
     Tristate::No,
     Tristate::Yes,
     NatSymmetric},
    {"symmetric, endpoint-independent filtering",
     {true, Mapping::AddressAndPortDependent, Filtering::EndpointIndependent},
     MappingBehavior::AddressAndPortDependent,
     FilteringBehavior::EndpointIndependent,
     Tristate::No,
     Tristate::Yes,
     NatSymmetric},
    {"open",
     {false, Mapping::EndpointIndependent, Filtering::EndpointIndependent, true},
     MappingBehavior::None,
     FilteringBehavior::EndpointIndependent,
     Tristate::Yes,
     Tristate::Yes,
     NatOpenInternet},
    {"symmetric firewall",
     {false, Mapping::EndpointIndependent, Filtering::AddressAndPortDependent, true},
     MappingBehavior::None,
     FilteringBehavior::AddressAndPortDependent,
     Tristate::Yes,
     Tristate::Yes,
     NatSymmetricFirewall},
};

bool Right(const BehaviorReport& r, const BehaviourCase& c) {
  return r.mapping == c.mapping && r.filtering == c.filtering && r.hairpinning == c.hairpin &&
         r.portPreservation == c.preservation && r.classicType == c.classic &&
         r.natPresent == (c.path.nat ? Tristate::Yes : Tristate::No);
}

TEST(BehaviorMachine, EveryBehaviourIsFound) {
  for (const BehaviourCase& c : Behaviours) {
    SCOPED_TRACE(c.name);
    const BehaviorReport r = Discover(c.path).report;
    EXPECT_EQ(r.mapping, c.mapping);
    EXPECT_EQ(r.filtering, c.filtering);
    EXPECT_EQ(r.hairpinning, c.hairpin);
    EXPECT_EQ(r.portPreservation, c.preservation);
    EXPECT_EQ(r.classicType, c.classic);
    EXPECT_EQ(r.natPresent, c.path.nat ? Tristate::Yes : Tristate::No);
    EXPECT_EQ(r.support, ServerLimit::None);
    EXPECT_FALSE(r.budgetReached);
    EXPECT_EQ(r.strayDatagrams, 0);
    // The public endpoint the first exchange saw.
    EXPECT_EQ(r.tests[BehaviorMapping1].mapped.address,
              c.path.nat ? PublicAddress : LocalMapping.address);
  }
}

// Skipped, the hairpin request is never sent, to the public endpoint or to the
// mapping socket itself, whether or not the host's check names its address;
// hairpinning is not tested and every other finding is the same.
TEST(BehaviorMachine, ASkippedHairpinSendsNothingToTheOwnEndpointAndChangesNothingElse) {
  const LocalAddressCheck everyAddressIsLocal = [](const IpAddress&) { return true; };
  for (const BehaviourCase& c : Behaviours) {
    for (const LocalAddressCheck isLocal : {LocalAddressCheck{nullptr}, everyAddressIsLocal}) {
      SCOPED_TRACE(std::string(c.name) + (isLocal != nullptr ? ", with the host's check" : ""));
      const Outcome tested = Discover(c.path, 1, BehaviorBudgetMilliseconds, isLocal);
      const Outcome skipped = Discover(c.path, 1, BehaviorBudgetMilliseconds, isLocal, true);
      const BehaviorReport& r = skipped.report;
      EXPECT_EQ(r.hairpinning, Tristate::NotTested);
      EXPECT_EQ(r.tests[BehaviorHairpin].state, BehaviorTestState::NotRun);
      EXPECT_EQ(r.tests[BehaviorHairpin].requestsSent, 0);
      for (const IpEndpoint& to : skipped.destinations) {
        EXPECT_FALSE(to.address == PublicAddress || to == LocalMapping || to == LocalFiltering);
      }
      EXPECT_EQ(r.mapping, c.mapping);
      EXPECT_EQ(r.filtering, c.filtering);
      EXPECT_EQ(r.portPreservation, c.preservation);
      EXPECT_EQ(r.classicType, c.classic);
      EXPECT_EQ(r.natPresent, tested.report.natPresent);
      EXPECT_EQ(r.publicEndpointCount, tested.report.publicEndpointCount);
      // Only the hairpin's requests are missing, and the run is no longer for it.
      EXPECT_EQ(skipped.sent, tested.sent - tested.report.tests[BehaviorHairpin].requestsSent);
      EXPECT_LE(r.elapsedMillis, tested.report.elapsedMillis);
    }
  }
  // No answer at all: still not tested, and still UDP blocked.
  Path blocked;
  blocked.blocked = true;
  const BehaviorReport none =
      Discover(blocked, 1, BehaviorBudgetMilliseconds, nullptr, true).report;
  EXPECT_EQ(none.hairpinning, Tristate::NotTested);
  EXPECT_EQ(none.classicType, NatUdpBlocked);
}

// With a 10 ms round trip: everything answered is over in a few round trips;
// a path that must wait for silence waits a few round trips after twelve
// requests spaced by two round trips, not seconds.
TEST(BehaviorMachine, DecidesAsSoonAsAnsweredAndWaitsForSilenceBriefly) {
  Path hairpinning = Behaviours[0].path;
  hairpinning.hairpin = true;
  const BehaviorReport answered = Discover(hairpinning).report;
  EXPECT_EQ(answered.roundTripMicros, 10 * Ms);
  // First exchange, then mapping II / filtering II / hairpin in parallel.
  EXPECT_LE(answered.elapsedMillis, 3 * 10u);
  EXPECT_EQ(answered.tests[BehaviorMapping3].state, BehaviorTestState::NotRun);
  EXPECT_EQ(answered.tests[BehaviorFiltering3].state, BehaviorTestState::NotRun);

  const BehaviorReport silent = Discover(Behaviours[2].path).report;
  EXPECT_EQ(silent.tests[BehaviorFiltering2].state, BehaviorTestState::Silent);
  EXPECT_EQ(silent.tests[BehaviorFiltering2].requestsSent, BehaviorRequests);
  // 10 ms, 10 ms more for mapping II to confirm the public address, then the
  // hairpin's 11 intervals of 25 ms and a grace of 50 ms.
  EXPECT_EQ(silent.elapsedMillis, 10u + 10u + 11 * 25u + 50u);
  // Every retransmission of a later test repeats its transaction's ID; only
  // the first exchange's tries are transactions of their own.
  const Outcome run = Discover(Behaviours[2].path);
  EXPECT_EQ(run.report.tests[BehaviorFiltering3].requestsSent, BehaviorRequests);
  EXPECT_EQ(run.report.tests[BehaviorHairpin].requestsSent, BehaviorRequests);
  // Filtering I, II and III (twelve requests each for the last two).
  EXPECT_EQ(3u, run.ids.at({1, Primary}).size());
  EXPECT_EQ(1u, run.ids.at({0, IpEndpoint{PublicAddress, LocalMapping.port}}).size());
}

TEST(BehaviorMachine, BlockedUdpIsSaidAfterTheFirstExchangeAlone) {
  Path path;
  path.blocked = true;
  const Outcome run = Discover(path);
  EXPECT_FALSE(run.report.udpAnswered);
  EXPECT_EQ(run.report.classicType, NatUdpBlocked);
  EXPECT_EQ(run.report.mapping, MappingBehavior::Unknown);
  EXPECT_EQ(run.report.filtering, FilteringBehavior::Unknown);
  EXPECT_EQ(run.report.tests[BehaviorMapping1].requestsSent, BehaviorFirstRequests);
  EXPECT_EQ(run.sent, 2 * BehaviorFirstRequests);  // mapping I and filtering I only
  EXPECT_EQ(run.report.elapsedMillis, (BehaviorFirstRequests - 1) * 25u + 500u);
}

TEST(BehaviorMachine, TheBudgetCutsTheRunAndNothingIsGuessed) {
  Path path;
  path.blocked = true;
  const BehaviorReport r = Discover(path, 1, 200).report;
  EXPECT_TRUE(r.budgetReached);
  EXPECT_EQ(r.elapsedMillis, 200u);
  EXPECT_EQ(r.tests[BehaviorMapping1].state, BehaviorTestState::Cut);
  EXPECT_EQ(r.classicType, 0);  // not "blocked": the first exchange was never finished

  Path slow = Behaviours[2].path;  // waits for silence, so the budget ends it
  const BehaviorReport cut = Discover(slow, 1, 100).report;
  EXPECT_TRUE(cut.budgetReached);
  EXPECT_EQ(cut.tests[BehaviorFiltering2].state, BehaviorTestState::Cut);
  EXPECT_EQ(cut.filtering, FilteringBehavior::Unknown);
  EXPECT_EQ(cut.mapping, MappingBehavior::EndpointIndependent);
}

TEST(BehaviorMachine, LossIsRetransmittedAway) {
  int right10 = 0;
  int runs10 = 0;
  int right30 = 0;
  int runs30 = 0;
  int most = 0;  // requests in the longest run
  for (const BehaviourCase& c : Behaviours) {
    for (std::uint32_t seed = 1; seed <= 100; ++seed) {
      Path path = c.path;
      path.loss = 0.10;
      const Outcome at10 = Discover(path, seed);
      right10 += Right(at10.report, c) ? 1 : 0;
      ++runs10;
      path.loss = 0.30;
      const Outcome at30 = Discover(path, seed + 1000);
      right30 += Right(at30.report, c) ? 1 : 0;
      ++runs30;
      most = std::max({most, at10.sent, at30.sent});
    }
  }
  EXPECT_EQ(right10, runs10);
  EXPECT_GE(right30 * 100, runs30 * 99) << right30 << " of " << runs30;
  EXPECT_LE(most, MaxBehaviorRunRequests);
}

struct QuirkCase {
  const char* name;
  Quirk quirk;
  ServerLimit limit;
  MappingBehavior mapping;  // behind a port-restricted cone
  FilteringBehavior filtering;
};

TEST(BehaviorMachine, ServersThatCannotTellAreNamedNeverGuessed) {
  const QuirkCase cases[] = {
      {"one address", Quirk::NoOtherAddress, ServerLimit::NoOtherAddress,
       MappingBehavior::CannotTell, FilteringBehavior::CannotTell},
      {"other address shares the primary's", Quirk::OtherSharesAddress,
       ServerLimit::OtherAddressNotUsable, MappingBehavior::CannotTell,
       FilteringBehavior::CannotTell},
      {"ignores CHANGE-REQUEST", Quirk::IgnoresChange, ServerLimit::ChangeIgnored,
       MappingBehavior::EndpointIndependent, FilteringBehavior::CannotTell},
      {"answers from the wrong socket", Quirk::WrongSocket, ServerLimit::WrongSocket,
       MappingBehavior::EndpointIndependent, FilteringBehavior::CannotTell},
      {"error to CHANGE-REQUEST", Quirk::ErrorOnChange, ServerLimit::ErrorResponse,
       MappingBehavior::EndpointIndependent, FilteringBehavior::CannotTell},
  };
  for (const QuirkCase& c : cases) {
    SCOPED_TRACE(c.name);
    Path path{true, Mapping::EndpointIndependent, Filtering::AddressAndPortDependent};
    // Behind endpoint-independent filtering every wrong answer gets in; behind
    // the others an answer from the wrong socket is filtered like a stranger's
    // (and the filtering found is then the path's own).
    for (const Filtering filtering :
         {Filtering::EndpointIndependent, Filtering::AddressAndPortDependent}) {
      if (c.quirk == Quirk::WrongSocket && filtering != Filtering::EndpointIndependent) continue;
      path.filtering = filtering;
      path.quirk = c.quirk;
      const BehaviorReport r = Discover(path).report;
      EXPECT_EQ(r.support, c.limit);
      EXPECT_EQ(r.mapping, c.mapping);
      EXPECT_EQ(r.filtering, c.filtering);
      EXPECT_EQ(r.classicType, 0);
      EXPECT_TRUE(r.udpAnswered);
    }
  }
}

struct LieCase {
  const char* name;
  Quirk quirk;
  MappingBehavior mapping;  // behind a port-restricted cone
  FilteringBehavior filtering;
};

// Where a lying server's answers would aim this host, nothing is sent: the
// other address is not used (the server cannot tell) and the hairpin goes
// only to a public endpoint that the server's two addresses agree on.
TEST(BehaviorMachine, ALyingServerCannotAimTheRequests) {
  const LieCase cases[] = {
      {"OTHER-ADDRESS the host's DNS stub", Quirk::OtherIsDnsStub, MappingBehavior::CannotTell,
       FilteringBehavior::CannotTell},
      {"OTHER-ADDRESS multicast DNS", Quirk::OtherIsMulticast, MappingBehavior::CannotTell,
       FilteringBehavior::CannotTell},
      {"OTHER-ADDRESS 0.0.0.0:9", Quirk::OtherIsUnspecified, MappingBehavior::CannotTell,
       FilteringBehavior::CannotTell},
      {"a forged public endpoint that the other address contradicts", Quirk::ForgedMapped,
       MappingBehavior::AddressDependent, FilteringBehavior::AddressAndPortDependent},
      {"both addresses name the DNS stub as the public endpoint", Quirk::MappedIsDnsStub,
       MappingBehavior::EndpointIndependent, FilteringBehavior::AddressAndPortDependent},
  };
  for (const LieCase& c : cases) {
    SCOPED_TRACE(c.name);
    Path path{true, Mapping::EndpointIndependent, Filtering::AddressAndPortDependent};
    path.quirk = c.quirk;
    const Outcome run = Discover(path);
    const std::set<IpEndpoint> allowed = {Primary, OtherIpPrimaryPort, Other};
    for (const IpEndpoint& to : run.destinations) {
      EXPECT_TRUE(allowed.count(to) == 1) << "sent to " << int{to.address.bytes[0]} << "."
                                          << int{to.address.bytes[3]} << ":" << to.port;
    }
    EXPECT_EQ(run.report.tests[BehaviorHairpin].requestsSent, 0);
    EXPECT_EQ(run.report.hairpinning, Tristate::Unknown);
    EXPECT_EQ(run.report.mapping, c.mapping);
    EXPECT_EQ(run.report.filtering, c.filtering);
    if (c.mapping == MappingBehavior::CannotTell) {
      EXPECT_EQ(run.report.support, ServerLimit::OtherAddressNotUsable);
    }
  }
}

// Without a translator the hairpin needs no second opinion when the public
// endpoint is the mapping socket itself; an address of this host on another
// port is still refused.
TEST(BehaviorMachine, TheHairpinGoesToThisHostOnlyToItsOwnSocket) {
  struct {
    const char* name;
    Quirk quirk;
    Tristate hairpinning;
  } const cases[] = {
      {"the other address unusable: the socket itself is still tried", Quirk::OtherIsDnsStub,
       Tristate::Yes},
      {"the public endpoint named as a local service", Quirk::MappedIsDnsStub, Tristate::Unknown},
  };
  const LocalAddressCheck everyAddressIsLocal = [](const IpAddress&) { return true; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Path path{false, Mapping::EndpointIndependent, Filtering::EndpointIndependent};
    path.quirk = c.quirk;
    const Outcome run = Discover(path, 1, BehaviorBudgetMilliseconds, everyAddressIsLocal);
    EXPECT_EQ(run.report.hairpinning, c.hairpinning);
    EXPECT_EQ(run.destinations.count(DnsStub), 0u);
  }
}

TEST(BehaviorMachine, AnOlderServersChangedAddressIsUsed) {
  Path path{true, Mapping::EndpointIndependent, Filtering::AddressDependent};
  path.quirk = Quirk::ChangedAddressOnly;
  const BehaviorReport r = Discover(path).report;
  EXPECT_EQ(r.otherSource, OtherAddressSource::ChangedAddress);
  EXPECT_EQ(r.otherAddress, Other);
  EXPECT_EQ(r.mapping, MappingBehavior::EndpointIndependent);
  EXPECT_EQ(r.filtering, FilteringBehavior::AddressDependent);
}

TEST(BehaviorMachine, AnswersWhoseOriginDisagreesAreDroppedAndUdpIsNotCalledBlocked) {
  Path path;
  path.quirk = Quirk::OriginLies;
  const BehaviorReport r = Discover(path).report;
  EXPECT_FALSE(r.udpAnswered);
  EXPECT_GT(r.originMismatches, 0);
  EXPECT_EQ(r.classicType, 0);
}

// Forged and stray datagrams: a copy of an answer with one byte of the ID
// changed, an answer from an address that is none of the server's, a request
// that is not ours. None is credited; the run still comes out right.
TEST(BehaviorMachine, OnlyWholeIdsFromTheRightSourceCount) {
  BehaviorMachine machine(Primary, 0, 1000, CountingIds);
  machine.SetLocalSockets(LocalMapping, LocalFiltering);
  ProbeAction<IpEndpoint> action = machine.NextAction(0);
  ASSERT_EQ(action.kind, ProbeActionKind::Send);
  ModernMessage request{};
  ASSERT_EQ(DeserializeModernMessage(action.bytes, action.length, request),
            ModernDecodeResult::Accepted);
  machine.OnSent(0, true);

  ModernMessage answer{};
  answer.type = ModernBindingSuccessType;
  std::memcpy(answer.transactionId, request.transactionId, ModernTransactionIdSize);
  answer.xorMappedAddress = {1, V4(0xCB007101, 40000)};
  answer.otherAddress = {1, Other};
  std::uint8_t bytes[DatagramBufferSize];

  ModernMessage forged = answer;
  forged.transactionId[ModernTransactionIdSize - 1] ^= 1;
  std::size_t size = SerializeModernMessage(forged, bytes, sizeof bytes);
  machine.OnDatagram(1 * Ms, 0, Primary, bytes, size);
  size = SerializeModernMessage(answer, bytes, sizeof bytes);
  machine.OnDatagram(1 * Ms, 0, Stranger, bytes, size);
  machine.OnDatagram(1 * Ms, 1, Primary, bytes, size);  // the right ID on the other socket
  EXPECT_EQ(machine.Report().strayDatagrams, 3);
  EXPECT_EQ(machine.Report().tests[BehaviorMapping1].state, BehaviorTestState::Running);

  machine.OnDatagram(2 * Ms, 0, Primary, bytes, size);
  EXPECT_EQ(machine.Report().tests[BehaviorMapping1].state, BehaviorTestState::Answered);
  EXPECT_EQ(machine.Report().roundTripMicros, 2 * Ms);
  EXPECT_EQ(machine.Report().otherAddress, Other);
}

}  // namespace
}  // namespace natprobe::testing

// ---- The binding lifetime test -------------------------------------------------

namespace natprobe::testing {
namespace {

// Sockets 0..n-1 and the sender n behind a translator whose bindings die after
// lifetime of idleness; the server answers to RESPONSE-PORT unless told not to.
class LifetimeWorld {
 public:
  LifetimeWorld(FakeClock& clock, int sockets, std::uint64_t lifetime, bool honourResponsePort)
      : clock_(clock), count_(sockets), lifetime_(lifetime), honour_(honourResponsePort) {
    lastSeen_.assign(static_cast<std::size_t>(sockets), 0);
  }
  int SocketCount() const { return count_; }
  int Wait(bool* readable, std::uint32_t timeout) {
    const std::uint64_t end = clock_.now + timeout;
    if (pending_.empty() || pending_.front().at > end) {
      clock_.now = end;
      return 0;
    }
    clock_.now = std::max(clock_.now, pending_.front().at);
    for (int s = 0; s < count_; ++s) readable[s] = s == pending_.front().socket;
    return 1;
  }
  int Receive(int socket, std::uint8_t (&buffer)[DatagramBufferSize], IpEndpoint& from) {
    if (pending_.empty() || pending_.front().socket != socket) return -1;
    const Bytes bytes = pending_.front().bytes;
    pending_.erase(pending_.begin());
    std::copy(bytes.begin(), bytes.end(), buffer);
    from = Primary;
    return static_cast<int>(bytes.size());
  }
  bool Send(int socket, const std::uint8_t* bytes, std::size_t length, const IpEndpoint&) {
    lastSeen_[static_cast<std::size_t>(socket)] = clock_.now;
    ModernMessage request{};
    if (DeserializeModernMessage(bytes, length, request) != ModernDecodeResult::Accepted)
      return true;
    ModernMessage answer{};
    answer.type = ModernBindingSuccessType;
    std::memcpy(answer.transactionId, request.transactionId, ModernTransactionIdSize);
    // Public port of socket s: 50000 + s.
    answer.xorMappedAddress = {
        1, IpEndpoint{PublicAddress, static_cast<std::uint16_t>(50000 + socket)}};
    int target = socket;
    if (request.responsePort.present && honour_) target = request.responsePort.value - 50000;
    std::uint8_t out[DatagramBufferSize];
    const std::size_t size = SerializeModernMessage(answer, out, sizeof out);
    const std::uint64_t at = clock_.now + 2 * Ms;
    const auto t = static_cast<std::size_t>(target);
    // The answer gets in only through a living binding, and refreshes it.
    if (target != socket && at - lastSeen_[t] > lifetime_) return true;
    lastSeen_[t] = at;
    pending_.push_back({at, target, Bytes(out, out + size)});
    return true;
  }

 private:
  struct Pending {
    std::uint64_t at;
    int socket;
    Bytes bytes;
  };
  FakeClock& clock_;
  int count_;
  std::uint64_t lifetime_;
  bool honour_;
  std::vector<std::uint64_t> lastSeen_;
  std::vector<Pending> pending_;
};

TEST(LifetimeMachine, TheLifetimeLiesBetweenTheLongestLivingAndShortestDeadIdleTime) {
  for (const std::uint64_t lifetime : {3500 * Ms, 7200 * Ms, 20000 * Ms}) {
    SCOPED_TRACE(lifetime);
    FakeClock clock;
    LifetimeWorld world(clock, 9, lifetime, true);
    LifetimeMachine machine(Primary, 0, 8, 8000, 4 * Ms, CountingIds);
    ASSERT_TRUE(DriveProbe(machine, clock, world));
    const LifetimeReport r = machine.Finish(clock.now);
    EXPECT_TRUE(r.measured);
    EXPECT_EQ(r.limit, ServerLimit::None);
    const std::uint32_t seconds = static_cast<std::uint32_t>(lifetime / 1000000);
    EXPECT_EQ(r.aliveMillis, std::min(8u, seconds) * 1000u);
    EXPECT_EQ(r.deadMillis, seconds >= 8 ? 0u : (seconds + 1) * 1000u);
    // As long as the longest idle time, not the sum of them.
    EXPECT_LT(r.elapsedMillis, 8000u + 500u);
  }
}

TEST(LifetimeMachine, AServerThatIgnoresResponsePortCannotTell) {
  FakeClock clock;
  LifetimeWorld world(clock, 5, 60000 * Ms, false);
  LifetimeMachine machine(Primary, 0, 4, 4000, 4 * Ms, CountingIds);
  ASSERT_TRUE(DriveProbe(machine, clock, world));
  const LifetimeReport r = machine.Finish(clock.now);
  EXPECT_FALSE(r.measured);
  EXPECT_TRUE(r.responsePortIgnored);
  EXPECT_EQ(r.limit, ServerLimit::WrongSocket);
}

}  // namespace
}  // namespace natprobe::testing
