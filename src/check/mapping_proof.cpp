// The mapping proof: Binding requests with RESPONSE-PORT from the helper
// socket, and a wait on both sockets for where the answers arrive.
#include "check/mapping_proof.h"

#include <cstdio>
#include <cstring>

#include "message/modern_codec.h"
#include "message/modern_message.h"

namespace natprobe {

namespace {

// A fresh request every 50 ms: a lost request or answer costs one interval,
// not the whole budget.
constexpr std::uint64_t ResendMicroseconds = 50000;
// The requests whose IDs are kept: 64 intervals are 3.2 s, more than any
// budget the check gives the proof. Past them it only waits.
constexpr int MaxProofRequests = 64;

struct SentRequest {
  std::uint8_t id[ModernTransactionIdSize];
  std::uint64_t sentAt;  // steady microseconds
};

struct ProofState {
  ProofState(ProofResult& proof, const IpEndpoint& to) : result(proof), server(to) {}
  ProofResult& result;
  const IpEndpoint& server;
  SentRequest sent[MaxProofRequests];
  int sentCount = 0;
  bool senderAnswered = false;  // a success came back to the helper itself
  ModernMessage scratch;
};

void SetDetail(ProofResult& result, const char* text) {
  std::snprintf(result.detail, sizeof result.detail, "%s", text);
}

std::uint32_t ClampMicroseconds(std::uint64_t microseconds) {
  return microseconds > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(microseconds);
}

// Draws a fresh ID, writes the request and sends it from the helper. False
// when no ID could be drawn or the send failed.
bool SendRequest(ProofState& state, SocketHandle helper, std::uint16_t externalPort) {
  SentRequest& request = state.sent[state.sentCount];
  // The IDs come from the secure source: anyone who could predict one could
  // send the answer to the mapped port themselves and forge the proof.
  if (!FillSecureRandom(request.id, sizeof request.id)) {
    SetDetail(state.result, "no random transaction ID could be drawn");
    return false;
  }
  ModernRequestOptions options;
  options.responsePortPresent = true;
  options.responsePort = externalPort;
  MakeModernBindingRequest(state.scratch, request.id, options);
  std::uint8_t bytes[DatagramBufferSize];
  const std::size_t length = SerializeModernMessage(state.scratch, bytes, sizeof bytes);
  request.sentAt = SteadyMicrosecondsNow();
  if (length == 0 || !SendToEndpoint(helper, bytes, length, state.server)) {
    SetDetail(state.result, "a request could not be sent from the helper socket");
    return false;
  }
  ++state.sentCount;
  state.result.requestsSent = static_cast<std::uint32_t>(state.sentCount);
  return true;
}

// The request an answer's ID belongs to, or -1.
int FindRequest(const ProofState& state, const std::uint8_t (&id)[ModernTransactionIdSize]) {
  for (int i = 0; i < state.sentCount; ++i) {
    if (std::memcmp(state.sent[i].id, id, ModernTransactionIdSize) == 0) return i;
  }
  return -1;
}

IpEndpoint MappedOf(const ModernMessage& answer) {
  if (answer.xorMappedAddress.present) return answer.xorMappedAddress.value;
  if (answer.mappedAddress.present) return answer.mappedAddress.value;
  return IpEndpoint{};
}

// One datagram that arrived on the mapped socket (onMapped) or the helper.
// True when it ends the proof (result.end set).
bool HandleDatagram(ProofState& state, bool onMapped, const IpEndpoint& from,
                    const std::uint8_t* bytes, std::size_t length, std::uint64_t now) {
  // Only the server may answer: anyone else on the path could otherwise aim
  // a datagram at the mapped port and make the mapping look proven.
  if (!(from == state.server)) return false;
  ModernMessage& answer = state.scratch;
  if (DeserializeModernMessage(bytes, length, answer) != ModernDecodeResult::Accepted) {
    return false;
  }
  // RFC 8489: a response with an unknown comprehension-required attribute is
  // discarded.
  if (answer.unknownRequired.count > 0) return false;
  if (ModernMethodOf(answer.type) != BindingMethod) return false;
  const ModernClass messageClass = ModernClassOf(answer.type);
  if (messageClass != ModernClass::SuccessResponse && messageClass != ModernClass::ErrorResponse) {
    return false;
  }
  const int request = FindRequest(state, answer.transactionId);
  if (request < 0) return false;
  ProofResult& result = state.result;

  if (messageClass == ModernClass::ErrorResponse) {
    // An error response must say which error: without ERROR-CODE it is malformed.
    if (!answer.errorCode.present) return false;
    result.end = ProofEnd::Unsupported;
    result.errorCode = answer.errorCode.value.code;
    result.answeredFrom = from;
    std::snprintf(result.detail, sizeof result.detail,
                  "the server refused RESPONSE-PORT: error %d %.100s", result.errorCode,
                  answer.errorCode.value.reason.text);
    return true;
  }
  if (!onMapped) {
    // The server answered the sender: it ignores RESPONSE-PORT, or it never
    // saw the attribute. Keep waiting: an answer toward the port may follow.
    state.senderAnswered = true;
    result.answeredFrom = from;
    result.helperMapped = MappedOf(answer);
    return false;
  }
  result.end = ProofEnd::Reached;
  result.roundTripMicroseconds = ClampMicroseconds(now - state.sent[request].sentAt);
  result.answeredFrom = from;
  result.helperMapped = MappedOf(answer);
  SetDetail(result, "the server's answer arrived on the mapped port");
  return true;
}

bool ValidServer(const IpEndpoint& server) {
  return (server.address.family == IpFamily::V4 || server.address.family == IpFamily::V6) &&
         !IsUnspecifiedAddress(server.address) && server.port != 0;
}

}  // namespace

ProofResult ProveMapping(SocketHandle mapped, SocketHandle helper, const IpEndpoint& server,
                         std::uint16_t externalPort, std::uint32_t budgetMilliseconds,
                         const StopFlag& stop) {
  ProofResult result;
  if (mapped == NoSocket || helper == NoSocket || !ValidServer(server) || externalPort == 0) {
    result.end = ProofEnd::LocalFailure;
    SetDetail(result, "no socket, server or external port to prove with");
    return result;
  }
  ProofState state{result, server};
  const std::uint64_t start = SteadyMicrosecondsNow();
  const std::uint64_t deadline = start + std::uint64_t{budgetMilliseconds} * 1000u;
  std::uint64_t nextSend = start;
  const SocketHandle sockets[2] = {mapped, helper};
  for (;;) {
    if (stop.Raised()) {
      result.end = ProofEnd::Stopped;
      SetDetail(result, "stopped before the answer came");
      return result;
    }
    std::uint64_t now = SteadyMicrosecondsNow();
    if (now >= deadline) break;
    if (now >= nextSend && state.sentCount < MaxProofRequests) {
      if (!SendRequest(state, helper, externalPort)) {
        result.end = ProofEnd::LocalFailure;
        return result;
      }
      // On the schedule rather than from now, so that a slow wait does not
      // thin the requests out.
      nextSend += ResendMicroseconds;
      if (nextSend < now) nextSend = now + ResendMicroseconds;
    }
    std::uint64_t until = deadline;
    if (state.sentCount < MaxProofRequests && nextSend < until) until = nextSend;
    std::uint64_t wait = until > now ? until - now : 0;
    if (wait > StopSliceMicroseconds) wait = StopSliceMicroseconds;
    bool readable[2] = {};
    const int ready = WaitReadable(sockets, readable, 2, static_cast<std::uint32_t>(wait));
    if (ready < 0) {
      result.end = ProofEnd::LocalFailure;
      SetDetail(result, "waiting on the mapped and helper sockets failed");
      return result;
    }
    for (int i = 0; i < 2 && ready > 0; ++i) {
      if (!readable[i]) continue;
      std::uint8_t buffer[DatagramBufferSize];
      IpEndpoint from{};
      const int count = ReceiveFromEndpoint(sockets[i], buffer, from);
      // A failed receive (an ICMP report on Windows, a datagram too long)
      // answers nothing: the wait goes on.
      if (count <= 0) continue;
      now = SteadyMicrosecondsNow();
      if (HandleDatagram(state, i == 0, from, buffer, static_cast<std::size_t>(count), now)) {
        return result;
      }
    }
  }
  result.end = ProofEnd::NotReached;
  if (state.senderAnswered) {
    SetDetail(result, "the server answered the sender, not the port: it ignores RESPONSE-PORT");
  } else {
    std::snprintf(result.detail, sizeof result.detail,
                  "no answer arrived on the mapped port in %u ms (%u requests)",
                  static_cast<unsigned>(budgetMilliseconds),
                  static_cast<unsigned>(result.requestsSent));
  }
  return result;
}

}  // namespace natprobe
