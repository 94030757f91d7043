// The PCP client of the reachability check: one MAP request for UDP (resent on
// the gateway schedule), its answer checked by source, version, nonce, protocol
// and port, and the deletion (MAP with lifetime 0 and the same nonce).
#include <cstring>

#include "check/gateway_exchange.h"
#include "check/port_mapping.h"
#include "message/pcp_codec.h"
#include "net/ip_text.h"

namespace natprobe {
namespace {

// Map() and Delete() both build their request here and differ only in the lifetime, so a deletion
// names the same mapping as the request that made it. The nonce comes in as an array reference: a
// buffer of another size does not compile, which keeps the copy below within bounds.
PcpRequest MakeMapRequest(const PortMappingAsk& ask, const std::uint8_t (&nonce)[PcpNonceSize],
                          std::uint16_t suggestedPort, std::uint32_t lifetimeSeconds) {
  PcpRequest request;
  request.opcode = PcpOpcode::Map;
  request.lifetimeSeconds = lifetimeSeconds;
  request.clientAddress = ask.clientAddress;
  std::memcpy(request.nonce, nonce, PcpNonceSize);
  request.protocol = PcpProtocolUdp;
  request.internalPort = ask.internalPort;
  request.suggestedExternalPort = suggestedPort;
  return request;
}

void WriteResultText(std::uint8_t code, MappingOutcome& outcome) {
  if (code == static_cast<std::uint8_t>(PcpResult::Success)) {
    WriteText(outcome.resultText, sizeof outcome.resultText, "success");
    return;
  }
  WriteText(outcome.resultText, sizeof outcome.resultText, "%s: %s", PcpResultName(code),
            PcpResultText(code));
}

// A version-refused answer: what the gateway speaks instead of PCP version 2.
bool TakeVersionRefusal(PcpDecodeResult decoded, const PcpResponse& response,
                        MappingOutcome& outcome) {
  // A refusal has two shapes: the decoder's NAT-PMP-only result, or a PCP answer of another
  // version that also carries this result code. Another version with any other code returns false
  // and leaves the outcome untouched.
  const auto refused = static_cast<std::uint8_t>(PcpResult::UnsupportedVersion);
  if (decoded == PcpDecodeResult::NatPmpOnly) {
    WriteText(outcome.detail, sizeof outcome.detail, "NAT-PMP only (PCP version refused)");
  } else if (decoded == PcpDecodeResult::WrongVersion && response.resultCode == refused) {
    WriteText(outcome.detail, sizeof outcome.detail, "PCP version %u only (version 2 refused)",
              static_cast<unsigned>(response.version));
  } else {
    return false;
  }
  outcome.answered = true;
  // The code is set from the constant because the NAT-PMP branch never looks at
  // response.resultCode.
  outcome.resultCode = refused;
  WriteResultText(refused, outcome);
  return true;
}

}  // namespace

PcpClient::PcpClient(const PortMappingAsk& ask) : ask_(ask) {}

// Only the socket is released here. A mapping still in place stays on the gateway until its
// lifetime runs out unless Delete() was called first.
PcpClient::~PcpClient() { CloseSocket(socket_); }

void PcpClient::Map(const StopFlag& stop, MappingOutcome& outcome) {
  const std::uint64_t start = SteadyMicrosecondsNow();
  BeginMappingOutcome(MappingProtocol::Pcp, ask_, outcome);
  const auto finish = [&] {
    outcome.elapsedMilliseconds = MillisecondsBetween(start, SteadyMicrosecondsNow());
  };
  // The nonce is all that ties an answer (and a deletion) to this mapping: a
  // guessable one would let another host on the LAN delete or forge it.
  if (!FillSecureRandom(nonce_, sizeof nonce_)) {
    WriteText(outcome.detail, sizeof outcome.detail, "no secure random source for the nonce");
    return finish();
  }
  // The socket stays open when Map() returns, so Delete() can send from it and then close it.
  if (socket_ == NoSocket) socket_ = OpenGatewaySocket(ask_.clientAddress);
  if (socket_ == NoSocket) {
    char address[IpAddressTextSize];
    FormatIpAddress(ask_.clientAddress, address);
    WriteText(outcome.detail, sizeof outcome.detail, "cannot bind a request socket on %s", address);
    return finish();
  }

  const PcpRequest request =
      MakeMapRequest(ask_, nonce_, outcome.askedExternalPort, ask_.lifetimeSeconds);
  std::uint8_t bytes[PcpMaxMessageSize];
  GatewayRequest pending{bytes, SerializePcpRequest(request, bytes, sizeof bytes)};
  // Set only by an answer that rules a mapping out. Silence, a stop or a grant leaves it false, so
  // Delete() will send.
  bool nothingMade = false;
  auto judge = [&](const std::uint8_t* datagram, std::size_t length) {
    PcpResponse response;
    const PcpDecodeResult decoded = DeserializePcpResponse(datagram, length, response);
    // This must come before the Accepted test, which would drop a version refusal and leave Map()
    // waiting for an answer in a format the gateway does not speak.
    if (TakeVersionRefusal(decoded, response, outcome)) {
      nothingMade = true;
      return AnswerUse::Finished;
    }
    if (decoded != PcpDecodeResult::Accepted) return AnswerUse::Dropped;
    if (MatchPcpResponse(request, response) != PcpMatch::Matches) return AnswerUse::Dropped;
    outcome.answered = true;
    outcome.resultCode = response.resultCode;
    WriteResultText(response.resultCode, outcome);
    // The epoch is kept for refusals too, as it is stored before the result code is judged.
    outcome.epochPresent = true;
    outcome.epochSeconds = response.epochSeconds;
    if (response.resultCode != static_cast<std::uint8_t>(PcpResult::Success)) {
      outcome.addressMismatch =
          response.resultCode == static_cast<std::uint8_t>(PcpResult::AddressMismatch);
      WriteText(outcome.detail, sizeof outcome.detail, "refused: %s",
                PcpResultName(response.resultCode));
      nothingMade = true;
      return AnswerUse::Finished;
    }
    outcome.externalAddress = response.assignedExternalAddress;
    outcome.grantedExternalPort = response.assignedExternalPort;
    outcome.grantedLifetimeSeconds = response.lifetimeSeconds;
    // Success alone is no grant: port 40000 for 120 s is one, port 40000 for 0 s is not, and
    // Delete() then has nothing to send.
    outcome.granted = response.assignedExternalPort != 0 && response.lifetimeSeconds > 0;
    if (!outcome.granted) {
      WriteText(outcome.detail, sizeof outcome.detail, "success without a mapping (lifetime 0)");
      nothingMade = true;
      return AnswerUse::Finished;
    }
    IpEndpoint external{response.assignedExternalAddress, response.assignedExternalPort};
    char text[IpEndpointTextSize];
    FormatIpEndpoint(external, text);
    WriteText(outcome.detail, sizeof outcome.detail, "mapped to %s for %u s", text,
              response.lifetimeSeconds);
    return AnswerUse::Finished;
  };
  const ExchangeReport report =
      RunGatewayExchange(socket_, ask_.gateway, &pending, 1, GatewaySendSchedule,
                         ask_.budgetMilliseconds, &stop, judge);
  outcome.tried = report.sent > 0;
  outcome.ignoredDatagrams = static_cast<std::uint32_t>(report.dropped);
  requestSent_ = requestSent_ || report.sent > 0;
  // A port unreachable says the request was never read: nothing listens.
  if (report.end == ExchangeEnd::Unreachable) nothingMade = true;
  // Two requests sent and no answer give true, since the gateway may have made the mapping and its
  // answer been lost. One sent and refused gives false, and so does none sent.
  mappingMayExist_ = report.sent > 0 && !nothingMade;
  DescribeExchangeEnd(report, ask_.gateway, outcome.detail, sizeof outcome.detail);
  finish();
}

// Needs the outcome that Map() filled: the suggested port and whether the gateway answered are
// read from it.
void PcpClient::Delete(MappingOutcome& outcome) {
  // Also the path of a second call after a confirmed deletion: it reports success again without
  // sending.
  if (!mappingMayExist_) {
    outcome.deleted = true;
    CloseSocket(socket_);
    socket_ = NoSocket;
    return;
  }
  // Delete() closes the socket at its end, so a repeated call after an unconfirmed deletion has to
  // open a new one.
  if (socket_ == NoSocket) socket_ = OpenGatewaySocket(ask_.clientAddress);
  // The same nonce, protocol and internal port name the mapping; lifetime 0
  // deletes it. The gateway answers success also when it had none.
  const PcpRequest request = MakeMapRequest(ask_, nonce_, outcome.askedExternalPort, 0);
  std::uint8_t bytes[PcpMaxMessageSize];
  GatewayRequest pending{bytes, SerializePcpRequest(request, bytes, sizeof bytes)};
  bool confirmed = false;
  // Result codes are 0 to 255, so -1 can stand for no refusal.
  int refusal = -1;
  auto judge = [&](const std::uint8_t* datagram, std::size_t length) {
    PcpResponse response;
    const PcpDecodeResult decoded = DeserializePcpResponse(datagram, length, response);
    if (decoded != PcpDecodeResult::Accepted) return AnswerUse::Dropped;
    // Map()'s request had the same nonce, protocol and internal port, so those fields cannot tell
    // its late answer from this one; the lifetime test below does.
    if (MatchPcpResponse(request, response) != PcpMatch::Matches) return AnswerUse::Dropped;
    // Judged before the lifetime because an error answer may carry a nonzero one, and the refusal
    // would then be dropped as a late answer.
    if (response.resultCode != static_cast<std::uint8_t>(PcpResult::Success)) {
      refusal = response.resultCode;
      return AnswerUse::Finished;
    }
    // A late answer to the mapping request (a lifetime) confirms nothing.
    if (response.lifetimeSeconds != 0) return AnswerUse::Dropped;
    confirmed = true;
    return AnswerUse::Finished;
  };
  const ExchangeReport report =
      RunGatewayDeletion(socket_, ask_.gateway, pending, outcome.answered, judge);
  RecordDeletion(report, confirmed,
                 refusal >= 0 ? PcpResultName(static_cast<std::uint8_t>(refusal)) : nullptr,
                 outcome);
  // Read after RecordDeletion() has settled outcome.deleted: while that is false the flag stays up
  // and another Delete() sends again.
  mappingMayExist_ = !outcome.deleted;
  CloseSocket(socket_);
  socket_ = NoSocket;
}

}  // namespace natprobe
