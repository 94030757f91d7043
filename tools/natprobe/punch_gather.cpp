/*
 * Asks the gateway to map a bound UDP socket's port over PCP, NAT-PMP and UPnP, and measures how
 * the translator picks external ports by sending Binding requests from that one socket to several
 * destinations. Map fills one outcome per protocol and keeps its clients, which DeleteAll later
 * uses to withdraw the mappings. MeasurePortAllocation asks the server first, since the server's
 * answer names the alternate destinations, then queries those together and classifies the mapped
 * ports. AllocationKey and AllocationText turn that result into words.
 */
#include "punch_gather.h"

#include <cstring>
#include <functional>
#include <vector>

#include "check_command.h"
#include "client/timing.h"
#include "message/modern_codec.h"
#include "message/modern_message.h"
#include "net/destination_rule.h"
#include "net/local_network.h"
#include "net/socket_layer.h"

namespace natprobe::cli {
namespace {

// PCP shares NAT-PMP's port on the gateway (RFC 6887 section 19.1).
constexpr std::uint16_t GatewayPort = 5351;
// A bare binding request with FINGERPRINT is 28 bytes.
constexpr std::size_t MaxBindingRequestSize = 64;
// SSDP's multicast group and port, where UPnP devices listen for M-SEARCH.
constexpr IpEndpoint SsdpMulticast{MakeIpv4Address(0xEFFFFFFAu), 1900};

bool IsLoopbackAddress(const IpAddress& address) {
  return ScopeOfAddress(address) == AddressScope::Loopback;
}

// The family is not consulted: an address counts as the wildcard only when all its bytes are zero.
bool IsWildcardAddress(const IpAddress& address) {
  for (const std::uint8_t byte : address.bytes)
    if (byte != 0) return false;
  return true;
}

// Whole milliseconds, rounded down: 1999 microseconds give 1.
std::uint32_t MillisecondsSince(std::uint64_t startMicroseconds) {
  return static_cast<std::uint32_t>((SteadyMicrosecondsNow() - startMicroseconds) / 1000u);
}

}  // namespace

// Returns nothing, so Map can record the reason and leave in a single return statement.
void PunchPortMapping::Skip(const std::string& why) {
  skipped = true;
  skippedWhy = why;
}

// The skips come before the clients are created, so after one pcp_ is still null and DeleteAll has
// nothing to undo.
void PunchPortMapping::Map(const IpEndpoint& bound, const IpEndpoint& server,
                           const StopFlag& stop) {
  if (bound.address.family != IpFamily::V4) return Skip("the socket is IPv6 (it maps IPv4)");
  if (IsLoopbackAddress(bound.address)) return Skip("the socket is bound to loopback");
  if (IsLoopbackAddress(server.address)) return Skip("the server is on loopback");
  IpAddress found{};
  if (!FindDefaultGatewayV4(found)) return Skip("no IPv4 default gateway");
  // Recorded before the route check, so a skip for a missing route still shows which gateway was
  // found.
  gateway = found;
  const IpEndpoint gatewayEndpoint{found, GatewayPort};
  IpAddress client = bound.address;
  // A wildcard says nothing about which local address the gateway will see, so the source address
  // toward the gateway takes its place. A socket bound to a specific address keeps it and needs no
  // lookup.
  if (IsWildcardAddress(client) && !FindSourceAddressToward(gatewayEndpoint, client))
    return Skip("no route to the gateway");

  const std::uint64_t start = SteadyMicrosecondsNow();
  PortMappingAsk ask{};
  ask.gateway = gatewayEndpoint;
  ask.clientAddress = client;
  ask.internalPort = bound.port;
  // The socket's own port asked for as the external one: a gateway that
  // grants it keeps the port a preserving translator would give.
  ask.suggestedExternalPort = bound.port;
  ask.budgetMilliseconds = PunchMappingMilliseconds;
  UpnpAsk upnpAsk{};
  upnpAsk.mapping = ask;
  upnpAsk.ssdpDestination = SsdpMulticast;
  upnpAsk.discoveryMilliseconds = PunchUpnpDiscoveryMilliseconds;
  // Each slot is labelled with its own index, the same index the lambdas below use, so every
  // protocol writes only to its own outcome.
  for (int p = 0; p < MappingProtocolCount; ++p)
    outcomes[p].protocol = static_cast<MappingProtocol>(p);
  pcp_ = std::make_unique<PcpClient>(ask);
  natPmp_ = std::make_unique<NatPmpClient>(ask);
  upnp_ = std::make_unique<UpnpClient>(upnpAsk);
  RunSideBySide({
      [&] { pcp_->Map(stop, outcomes[static_cast<int>(MappingProtocol::Pcp)]); },
      [&] { natPmp_->Map(stop, outcomes[static_cast<int>(MappingProtocol::NatPmp)]); },
      [&] { upnp_->Map(stop, outcomes[static_cast<int>(MappingProtocol::Upnp)]); },
  });
  elapsedMilliseconds = MillisecondsSince(start);
}

// Does nothing if Map skipped or never ran, and nothing on a second call. It takes no stop flag,
// so the mappings can still be withdrawn after the run was interrupted.
void PunchPortMapping::DeleteAll() {
  if (deleted_ || !pcp_) return;
  deleted_ = true;
  RunSideBySide({
      [this] { pcp_->Delete(outcomes[static_cast<int>(MappingProtocol::Pcp)]); },
      [this] { natPmp_->Delete(outcomes[static_cast<int>(MappingProtocol::NatPmp)]); },
      [this] { upnp_->Delete(outcomes[static_cast<int>(MappingProtocol::Upnp)]); },
  });
}

namespace {

// One exchange: the unanswered probes in [first, first + count), their first
// requests in order (the translator makes their mappings in that order), then
// fresh ones on the modern schedule until each is answered or the bound ends.
struct ProbeIds {
  // Also the number of valid entries in ids, which must hold every request the schedule allows.
  int sent = 0;
  std::uint8_t ids[MaxTransactionRequests][ModernTransactionIdSize] = {};
};

// Each pass sends whatever is due, then waits for at most one datagram. It ends when every probe
// in the range is answered, time runs out, stop is raised or random bytes fail; unanswered probes
// simply stay so. An empty range returns on the first pass.
void RunExchange(SocketHandle socket, const IpEndpoint& server, const StopFlag& stop,
                 AllocationMeasurement& m, int first, int count) {
  ProbeIds ids[AllocationDestinations];
  const RetransmitSchedule& schedule = ModernRetransmits;
  const std::uint64_t start = SteadyMicrosecondsNow();
  const std::uint64_t end = start + std::uint64_t{AllocationExchangeMilliseconds} * 1000u;
  std::uint8_t buffer[DatagramBufferSize];
  auto record = std::make_unique<ModernMessage>();
  for (;;) {
    if (stop.Raised()) return;
    std::uint64_t now = SteadyMicrosecondsNow();
    if (now >= end) return;
    bool open = false;
    std::uint64_t nextDue = end;
    for (int i = first; i < first + count; ++i) {
      AllocationProbe& probe = m.probes[i];
      ProbeIds& sent = ids[i];
      if (probe.answered) continue;
      open = true;
      // With its requests used up, a probe still counts as open, so a late answer is accepted
      // until the end.
      if (sent.sent >= schedule.requests) continue;
      // Due times count from the start of the exchange, not from the previous send, so one late
      // send does not push back the rest.
      const std::uint64_t due =
          start + std::uint64_t{RequestDueMilliseconds(schedule, sent.sent)} * 1000u;
      if (now >= due) {
        // Every request gets its own transaction ID and all are kept, so an answer to an earlier
        // request still matches after a retransmission.
        std::uint8_t(&id)[ModernTransactionIdSize] = sent.ids[sent.sent];
        if (!FillSecureRandom(id, sizeof id)) return;
        MakeModernBindingRequest(*record, id, ModernRequestOptions{});
        std::uint8_t request[MaxBindingRequestSize] = {};
        const std::size_t length = SerializeModernMessage(*record, request, sizeof request);
        if (length != 0) SendToEndpoint(socket, request, length, probe.destination);
        // Counted even when nothing could be serialized or sent, so a failing send moves along the
        // schedule instead of retrying in a tight loop.
        ++sent.sent;
        continue;
      }
      if (due < nextDue) nextDue = due;
    }
    if (!open) return;
    now = SteadyMicrosecondsNow();
    IpEndpoint from{};
    const int received =
        ReceiveWithinSlice(socket, nextDue > now ? nextDue - now : 0, buffer, from);
    if (received <= 0) continue;
    int match = -1;
    // An answer must come from the very endpoint that was asked; a datagram from elsewhere is only
    // counted as ignored.
    for (int i = first; i < first + count && match < 0; ++i)
      if (from == m.probes[i].destination) match = i;
    if (match < 0 ||
        DeserializeModernMessage(buffer, static_cast<std::size_t>(received), *record) !=
            ModernDecodeResult::Accepted ||
        record->type != ModernBindingSuccessType || record->unknownRequired.count != 0) {
      ++m.ignored;
      continue;
    }
    bool ours = false;
    for (int r = 0; r < ids[match].sent && !ours; ++r)
      ours = std::memcmp(ids[match].ids[r], record->transactionId, ModernTransactionIdSize) == 0;
    // The XOR-mapped address wins over the plain one. With neither, the endpoint is empty and its
    // zero port fails the check below.
    const IpEndpoint mapped = record->xorMappedAddress.present != 0 ? record->xorMappedAddress.value
                              : record->mappedAddress.present != 0  ? record->mappedAddress.value
                                                                    : IpEndpoint{};
    if (!ours || mapped.address.family != server.address.family || mapped.port == 0) {
      ++m.ignored;
      continue;
    }
    m.probes[match].answered = true;
    m.probes[match].mapped = mapped;
    // Only the server's own answer may name the other address; what the alternates say about it is
    // not used.
    if (match == 0 && record->otherAddress.present != 0)
      m.otherAddress = record->otherAddress.value;
  }
}

}  // namespace

// Returns 0 alike for a timeout, an error and an empty datagram. The wait is capped at one slice
// so callers get back to their stop flag, and the minimum is taken before narrowing to 32 bits.
int ReceiveWithinSlice(SocketHandle socket, std::uint64_t leftMicros,
                       std::uint8_t (&buffer)[DatagramBufferSize], IpEndpoint& from) {
  SocketHandle handles[1] = {socket};
  bool readable[1] = {false};
  const std::uint32_t slice = static_cast<std::uint32_t>(
      leftMicros < StopSliceMicroseconds ? leftMicros : StopSliceMicroseconds);
  if (WaitReadable(handles, readable, 1, slice) <= 0) return 0;
  const int received = ReceiveFromEndpoint(socket, buffer, from);
  return received > 0 ? received : 0;
}

// All probes must leave from the same socket, because the comparison is between the external ports
// one internal port receives. Results left in m by an earlier run are cleared.
void MeasurePortAllocation(SocketHandle socket, const IpEndpoint& bound, const IpEndpoint& server,
                           const StopFlag& stop, AllocationMeasurement& m) {
  const std::uint64_t start = SteadyMicrosecondsNow();
  m = AllocationMeasurement{};
  m.ran = true;
  m.probes[0].name = "server";
  m.probes[0].destination = server;
  m.probeCount = 1;
  RunExchange(socket, server, stop, m, 0, 1);
  // The other combinations, where the server named an address this host may
  // send to on its word; without one, only the server was there to ask.
  const IpEndpoint other = m.otherAddress;
  if (m.probes[0].answered && other.address.family == server.address.family &&
      MaySendOnServersWord(server, other)) {
    // With the server at A:3478 and the other address B:3479, these are A:3479, B:3478 and B:3479.
    const struct {
      const char* name;
      IpEndpoint destination;
    } alternates[] = {
        {"alternate port", IpEndpoint{server.address, other.port}},
        {"alternate address", IpEndpoint{other.address, server.port}},
        {"alternate both", other},
    };
    for (const auto& alternate : alternates) {
      // If the other address differs only in port, say A:3479, the second alternate equals the
      // server and is dropped here, and the third repeats the first and is dropped by the listed
      // check.
      if (alternate.destination == server || !MaySendOnServersWord(server, alternate.destination))
        continue;
      bool listed = false;
      for (int i = 0; i < m.probeCount; ++i)
        listed = listed || m.probes[i].destination == alternate.destination;
      if (listed) continue;
      m.probes[m.probeCount].name = alternate.name;
      m.probes[m.probeCount].destination = alternate.destination;
      ++m.probeCount;
    }
    // Starts at 1 because the server is already answered. If every alternate was dropped, the
    // count is 0 and this returns at once.
    RunExchange(socket, server, stop, m, 1, m.probeCount - 1);
  }
  // Packed without gaps. Alternates are asked only after the server answered, so the first
  // observation is the server's whenever there is one.
  PortObservation observations[AllocationDestinations];
  int count = 0;
  for (int i = 0; i < m.probeCount; ++i)
    if (m.probes[i].answered) observations[count++] = {bound.port, m.probes[i].mapped.port};
  // The alternates were asked at once, so the order their mappings were made
  // in is the order their first datagrams that survived reached the
  // translator, which loss reshuffles. A sequential translator's ports, put in
  // order away from the server's, show its steps again; a random one's do not.
  if (count > 2 && m.probes[0].answered) OrderAwayFromFirst(observations, count);
  m.result = ClassifyPortAllocation(observations, count, bound.port, MaxPredictedPorts);
  m.elapsedMilliseconds = MillisecondsSince(start);
}

// Reuse is tested first, as it overrides whatever allocation the classifier set.
const char* AllocationKey(const AllocationMeasurement& m) {
  if (m.result.reused) return "reused";
  switch (m.result.allocation) {
    case PortAllocation::Preserved:
      return "preserved";
    case PortAllocation::Sequential:
      return "sequential";
    case PortAllocation::Random:
      return "random";
    case PortAllocation::Unknown:
      break;
  }
  return "unknown";
}

std::string AllocationText(const AllocationMeasurement& m) {
  if (m.result.reused) return "one mapping for all destinations";
  switch (m.result.allocation) {
    case PortAllocation::Preserved:
      return "preserved";
    case PortAllocation::Sequential:
      return "sequential, step " + std::to_string(m.result.step);
    case PortAllocation::Random:
      return "random";
    case PortAllocation::Unknown:
      break;
  }
  // An unknown result has two wordings, told apart by whether any probe was answered.
  int answered = 0;
  for (int i = 0; i < m.probeCount; ++i) answered += m.probes[i].answered ? 1 : 0;
  if (answered == 0) return "unknown (the server answered no Binding request)";
  return "unknown (only one destination answered)";
}

}  // namespace natprobe::cli
