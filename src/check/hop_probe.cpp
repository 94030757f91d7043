// The hop-limited probe. One socket per hop limit, all sent at once: the
// error queue of a socket then belongs to one limit, which matters because a
// router's time exceeded often quotes no more of the datagram than its UDP
// header (RFC 792 asks for 8 bytes past the IP header), so the report could
// not be tied to a request by its transaction ID; and all limits being in
// flight together, the probe takes one round trip, not one per hop.
#include "check/hop_probe.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "message/modern_codec.h"
#include "net/socket_layer.h"
#include "net/unique_socket.h"

namespace natprobe {
namespace {

// A hop that has not answered after this long gets its one resend: routers
// answer from their control plane, which may be slow or rate-limited, but a
// path that answers at all does so well within it.
constexpr std::uint64_t HopResendAfterMicroseconds = 200000;
// The probe gives up this long after the first requests (sooner when the
// budget ends): 400 ms after the resend for its round trip.
constexpr std::uint64_t HopGiveUpAfterMicroseconds = 600000;

constexpr std::size_t HopRequestCapacity = 64;  // 28 bytes: header and FINGERPRINT

enum class HopState : std::uint8_t {
  Pending,   // nothing yet
  Expired,   // a router reported the time exceeded
  Answered,  // the server sent a binding success
  Refused,   // the server's host was reached but refused (error answer, port unreachable)
  Lost,      // another report (unreachable, prohibited) or a failed send: nothing will come
};

struct HopSlot {
  UniqueSocket socket;
  std::uint8_t transactionId[ModernTransactionIdSize] = {};
  HopState state = HopState::Pending;
  IpAddress router{};
};

bool InRange(std::uint32_t address, std::uint32_t network, int prefix) {
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (address & mask) == network;
}

AddressKind ClassifyIpv4(std::uint32_t a) {
  if (InRange(a, 0x0A000000, 8) || InRange(a, 0xAC100000, 12) || InRange(a, 0xC0A80000, 16))
    return AddressKind::Private;
  if (InRange(a, 0x64400000, 10)) return AddressKind::Shared;
  if (InRange(a, 0x7F000000, 8)) return AddressKind::Loopback;
  if (InRange(a, 0xA9FE0000, 16)) return AddressKind::LinkLocal;
  // 0/8 ("this network"), multicast 224/4 and the reserved 240/4 with the
  // broadcast address: no router's own.
  if (InRange(a, 0x00000000, 8) || InRange(a, 0xE0000000, 4) || InRange(a, 0xF0000000, 4))
    return AddressKind::Other;
  return AddressKind::Public;
}

// The lowest hop limit whose request reached the server's host (-1: none).
int FirstArrival(const HopSlot* slots, int count) {
  for (int i = 0; i < count; ++i) {
    if (slots[i].state == HopState::Answered || slots[i].state == HopState::Refused) return i;
  }
  return -1;
}

// Done once every limit below the first that reached the server has its
// answer (all of them when none has).
bool Settled(const HopSlot* slots, int count) {
  const int arrival = FirstArrival(slots, count);
  const int needed = arrival < 0 ? count : arrival;
  for (int i = 0; i < needed; ++i) {
    if (slots[i].state == HopState::Pending) return false;
  }
  return true;
}

// What one item a socket held means for its hop.
void Take(HopSlot& slot, const NetReport& report, const std::uint8_t* bytes,
          const IpEndpoint& server, ModernMessage& scratch) {
  if (slot.state != HopState::Pending) return;
  switch (report.outcome) {
    case NetOutcome::Ok: {
      // Only the server's answer to this socket's request counts.
      if (report.peer != server || report.count <= 0) return;
      if (DeserializeModernMessage(bytes, static_cast<std::size_t>(report.count), scratch) !=
          ModernDecodeResult::Accepted)
        return;
      if (std::memcmp(scratch.transactionId, slot.transactionId, sizeof slot.transactionId) != 0)
        return;
      if (scratch.type == ModernBindingSuccessType) slot.state = HopState::Answered;
      if (scratch.type == ModernBindingErrorType) slot.state = HopState::Refused;
      return;
    }
    case NetOutcome::TimeExceeded:
      // The error queue names the destination of the datagram that expired:
      // ours went only to the server.
      if (report.peer != server || report.reporter.family == IpFamily::None) return;
      slot.state = HopState::Expired;
      slot.router = report.reporter;
      return;
    case NetOutcome::PortUnreachable:
      // Windows names no destination for it.
      if (report.peer.address.family == IpFamily::None || report.peer == server)
        slot.state = HopState::Refused;
      return;
    case NetOutcome::HostUnreachable:
    case NetOutcome::NetworkUnreachable:
    case NetOutcome::Prohibited:
      if (report.peer == server) slot.state = HopState::Lost;
      return;
    case NetOutcome::Truncated:
    case NetOutcome::OtherError:
      return;
  }
}

template <class... Arguments>
void Describe(HopProbeResult& result, const char* format, Arguments... arguments) {
  std::snprintf(result.detail, sizeof result.detail, format, arguments...);
}

}  // namespace

AddressKind ClassifyAddress(const IpAddress& address) {
  if (address.family == IpFamily::V4) return ClassifyIpv4(Ipv4HostOrder(address));
  if (address.family != IpFamily::V6) return AddressKind::Other;
  const std::uint8_t* b = address.bytes;
  if (IsUnspecifiedAddress(address)) return AddressKind::Other;
  bool loopback = b[15] == 1;
  bool mapped = b[10] == 0xFF && b[11] == 0xFF;
  for (int i = 0; i < 10; ++i) {
    if (b[i] != 0) loopback = mapped = false;
  }
  for (int i = 10; i < 15; ++i) {
    if (b[i] != 0) loopback = false;
  }
  if (loopback) return AddressKind::Loopback;
  if (mapped)  // ::ffff:a.b.c.d is the IPv4 address
    return ClassifyIpv4(static_cast<std::uint32_t>(b[12]) << 24 |
                        static_cast<std::uint32_t>(b[13]) << 16 |
                        static_cast<std::uint32_t>(b[14]) << 8 | b[15]);
  if ((b[0] & 0xFE) == 0xFC) return AddressKind::Private;                    // fc00::/7
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return AddressKind::LinkLocal;  // fe80::/10
  if (b[0] == 0xFF) return AddressKind::Other;                               // multicast
  return AddressKind::Public;
}

const char* AddressKindKey(AddressKind kind) {
  switch (kind) {
    case AddressKind::Public:
      return "public";
    case AddressKind::Private:
      return "private";
    case AddressKind::Shared:
      return "shared";
    case AddressKind::Loopback:
      return "loopback";
    case AddressKind::LinkLocal:
      return "link-local";
    case AddressKind::Other:
      break;
  }
  return "other";
}

HopProbeResult ProbeHops(const IpEndpoint& server, int maxHops, std::uint32_t budgetMilliseconds,
                         const StopFlag& stop) {
  HopProbeResult result;
  const std::uint64_t start = SteadyMicrosecondsNow();
  const int count = std::clamp(maxHops, 1, MaxProbedHops);
  if (server.address.family == IpFamily::None || server.port == 0 ||
      IsUnspecifiedAddress(server.address)) {
    std::snprintf(result.detail, sizeof result.detail, "no server to probe");
    return result;
  }
  result.supported = TimeExceededReportsSupported();
  const char* unsupported =
      result.supported ? "" : "this platform reports no router to an unprivileged socket; ";

  // The requests: a modern binding request with an ID of its own per hop, so
  // that an answer is credited only to the limit it was sent with.
  ModernMessage scratch{};
  HopSlot slots[MaxProbedHops];
  std::uint8_t requests[MaxProbedHops][HopRequestCapacity] = {};
  std::size_t lengths[MaxProbedHops] = {};
  const IpEndpoint wildcard{IpAddress{server.address.family, {}}, 0};
  for (int i = 0; i < count; ++i) {
    HopSlot& slot = slots[i];
    if (!FillSecureRandom(slot.transactionId, sizeof slot.transactionId)) {
      Describe(result, "%sno random source for the transaction IDs", unsupported);
      return result;
    }
    MakeModernBindingRequest(scratch, slot.transactionId, ModernRequestOptions{});
    lengths[i] = SerializeModernMessage(scratch, requests[i], HopRequestCapacity);
    slot.socket.reset(BindUdpEndpoint(wildcard));
    if (!slot.socket || lengths[i] == 0) {
      Describe(result, "%sno socket could be opened", unsupported);
      return result;
    }
    if (!SetUnicastHopLimit(slot.socket.get(), i + 1)) {
      Describe(result, "%sthe hop limit of a socket cannot be set here", unsupported);
      return result;
    }
    if (result.supported && !EnableErrorReports(slot.socket.get())) {
      result.supported = false;
      unsupported = "the error reports of a socket cannot be switched on; ";
    }
  }

  const std::uint64_t budgetEnd = start + std::uint64_t{budgetMilliseconds} * 1000;
  const std::uint64_t giveUpAt = std::min(start + HopGiveUpAfterMicroseconds, budgetEnd);
  const std::uint64_t resendAt = start + HopResendAfterMicroseconds;
  int sendFailures = 0;
  int sendError = 0;
  const auto send = [&](int i) {
    const NetReport sent = SendWithReport(slots[i].socket.get(), requests[i], lengths[i], server);
    // A send can also fail with what an earlier datagram brought back (the
    // kernel hands a queued error to the next call): that report stays queued
    // and is read below, so only a refusal of this datagram itself counts.
    if (sent.outcome == NetOutcome::Ok || sent.peer.address.family == IpFamily::None) return;
    if (sent.outcome == NetOutcome::HostUnreachable && slots[i].state == HopState::Pending) return;
    slots[i].state = HopState::Lost;
    ++sendFailures;
    sendError = sent.platformError;
  };
  for (int i = 0; i < count; ++i) send(i);

  bool resent = false;
  bool stopped = false;
  bool waitFailed = false;
  SocketHandle handles[MaxProbedHops];
  for (int i = 0; i < count; ++i) handles[i] = slots[i].socket.get();
  while (!Settled(slots, count)) {
    if (stop.Raised()) {
      stopped = true;
      break;
    }
    const std::uint64_t now = SteadyMicrosecondsNow();
    if (now >= giveUpAt) break;
    if (!resent && now >= resendAt) {
      resent = true;
      const int arrival = FirstArrival(slots, count);
      for (int i = 0; i < (arrival < 0 ? count : arrival); ++i) {
        if (slots[i].state == HopState::Pending) send(i);
      }
    }
    const std::uint64_t until = resent ? giveUpAt : std::min(resendAt, giveUpAt);
    const auto slice =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(until - now, StopSliceMicroseconds));
    bool readable[MaxProbedHops] = {};
    const int ready = WaitReadable(handles, readable, count, slice);
    if (ready < 0) {
      waitFailed = true;
      break;
    }
    for (int i = 0; i < count && ready > 0; ++i) {
      if (!readable[i]) continue;
      std::uint8_t buffer[DatagramBufferSize];
      const NetReport report = ReceiveWithReport(handles[i], buffer);
      Take(slots[i], report, buffer, server, scratch);
    }
  }

  const int arrival = FirstArrival(slots, count);
  result.count = arrival < 0 ? count : arrival + 1;
  int reported = 0;
  for (int i = 0; i < result.count; ++i) {
    HopRecord& record = result.hops[i];
    record.hopLimit = i + 1;
    record.reported = slots[i].state == HopState::Expired;
    if (!record.reported) continue;
    ++reported;
    record.router = slots[i].router;
    record.kind = ClassifyAddress(record.router);
  }
  const int before = arrival < 0 ? count : arrival;
  if (arrival >= 0 && slots[arrival].state == HopState::Answered) {
    result.reachedServer = true;
    result.serverHop = arrival + 1;
  }
  if (stopped) {
    Describe(result, "%sstopped; %d of %d routers reported", unsupported, reported, before);
  } else if (waitFailed) {
    Describe(result, "%sthe wait for answers failed", unsupported);
  } else if (sendFailures == count) {
    Describe(result, "%sno request could be sent (platform error %d)", unsupported, sendError);
  } else if (result.reachedServer && before == 0) {
    Describe(result, "%sthe server answered at hop 1", unsupported);
  } else if (result.reachedServer) {
    Describe(result, "%sthe server answered at hop %d; %d of the %d routers before it reported",
             unsupported, result.serverHop, reported, before);
  } else if (arrival >= 0) {
    Describe(result, "%sthe server's host refused the request at hop %d; %d of %d routers reported",
             unsupported, arrival + 1, reported, before);
  } else {
    Describe(result, "%sno answer from the server within %d hops; %d routers reported", unsupported,
             count, reported);
  }
  return result;
}

}  // namespace natprobe
