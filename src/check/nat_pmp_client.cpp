// The NAT-PMP client of the reachability check: the external-address request
// and the UDP mapping request go out together (both resent on the gateway
// schedule while unanswered), each answer checked by source, version, opcode,
// size and port, and the deletion (the mapping request with lifetime 0).
#include "check/gateway_exchange.h"
#include "check/port_mapping.h"
#include "message/nat_pmp_codec.h"
#include "message/pcp_codec.h"
#include "net/ip_text.h"

namespace natprobe {
namespace {

constexpr int AddressRequest = 0;
constexpr int MapRequest = 1;

constexpr bool IsSuccess(std::uint16_t code) {
  return code == static_cast<std::uint16_t>(NatPmpResult::Success);
}

// A PCP server that does not speak NAT-PMP answers in its own format: version
// 2, the R bit, result UNSUPP_VERSION.
bool IsPcpVersionRefusal(const std::uint8_t* bytes, std::size_t length) {
  return length >= PcpHeaderSize && bytes[0] == PcpVersion && (bytes[1] & 0x80) != 0 &&
         bytes[3] == static_cast<std::uint8_t>(PcpResult::UnsupportedVersion);
}

void WriteResult(std::uint16_t code, MappingOutcome& outcome) {
  outcome.resultCode = code;
  WriteText(outcome.resultText, sizeof outcome.resultText, "%s", NatPmpResultText(code));
}

}  // namespace

NatPmpClient::NatPmpClient(const PortMappingAsk& ask) : ask_(ask) {}

NatPmpClient::~NatPmpClient() { CloseSocket(socket_); }

void NatPmpClient::Map(const StopFlag& stop, MappingOutcome& outcome) {
  const std::uint64_t start = SteadyMicrosecondsNow();
  BeginMappingOutcome(MappingProtocol::NatPmp, ask_, outcome);
  const auto finish = [&] {
    outcome.elapsedMilliseconds = MillisecondsBetween(start, SteadyMicrosecondsNow());
  };
  if (socket_ == NoSocket) socket_ = OpenGatewaySocket(ask_.clientAddress);
  if (socket_ == NoSocket) {
    char address[IpAddressTextSize];
    FormatIpAddress(ask_.clientAddress, address);
    WriteText(outcome.detail, sizeof outcome.detail, "cannot bind a request socket on %s", address);
    return finish();
  }

  NatPmpMapRequest map;
  map.opcode = NatPmpOpcode::MapUdp;
  map.internalPort = ask_.internalPort;
  map.suggestedExternalPort = outcome.askedExternalPort;
  map.lifetimeSeconds = ask_.lifetimeSeconds;
  std::uint8_t addressBytes[NatPmpExternalAddressRequestSize];
  std::uint8_t mapBytes[NatPmpMapRequestSize];
  GatewayRequest requests[2] = {
      {addressBytes, SerializeNatPmpExternalAddressRequest(addressBytes, sizeof addressBytes)},
      {mapBytes, SerializeNatPmpMapRequest(map, mapBytes, sizeof mapBytes)},
  };
  bool nothingMade = false;
  auto judge = [&](const std::uint8_t* datagram, std::size_t length) {
    if (IsPcpVersionRefusal(datagram, length)) {
      outcome.answered = true;
      WriteResult(static_cast<std::uint16_t>(NatPmpResult::UnsupportedVersion), outcome);
      WriteText(outcome.detail, sizeof outcome.detail, "PCP only (NAT-PMP version refused)");
      nothingMade = true;
      return AnswerUse::Finished;
    }
    NatPmpResponse response;
    NatPmpDecodeResult decoded =
        DeserializeNatPmpResponse(datagram, length, NatPmpOpcode::MapUdp, response);
    if (decoded == NatPmpDecodeResult::WrongOpcode) {
      decoded =
          DeserializeNatPmpResponse(datagram, length, NatPmpOpcode::ExternalAddress, response);
      if (decoded != NatPmpDecodeResult::Accepted) return AnswerUse::Dropped;
      // The external address: only the first answer counts (a retransmission
      // brings the same one again).
      if (!requests[AddressRequest].pending) return AnswerUse::Dropped;
      requests[AddressRequest].pending = false;
      outcome.answered = true;
      if (IsSuccess(response.resultCode)) outcome.externalAddress = response.externalAddress;
      // The mapping's own result code wins; this one stands until it comes.
      if (requests[MapRequest].pending) WriteResult(response.resultCode, outcome);
      if (!outcome.epochPresent && response.epochPresent) {
        outcome.epochPresent = true;
        outcome.epochSeconds = response.epochSeconds;
      }
      return requests[MapRequest].pending ? AnswerUse::Taken : AnswerUse::Finished;
    }
    if (decoded != NatPmpDecodeResult::Accepted) return AnswerUse::Dropped;
    if (!NatPmpAnswersMapRequest(map, response) || !requests[MapRequest].pending) {
      return AnswerUse::Dropped;
    }
    requests[MapRequest].pending = false;
    outcome.answered = true;
    WriteResult(response.resultCode, outcome);
    if (response.epochPresent) {
      outcome.epochPresent = true;
      outcome.epochSeconds = response.epochSeconds;
    }
    if (!IsSuccess(response.resultCode)) {
      WriteText(outcome.detail, sizeof outcome.detail, "refused: %s",
                NatPmpResultText(response.resultCode));
      nothingMade = true;
      // An unsupported version answers the other request the same way: no
      // need to wait for it.
      if (response.resultCode == static_cast<std::uint16_t>(NatPmpResult::UnsupportedVersion)) {
        return AnswerUse::Finished;
      }
    } else {
      outcome.grantedExternalPort = response.externalPort;
      outcome.grantedLifetimeSeconds = response.lifetimeSeconds;
      outcome.granted = response.externalPort != 0 && response.lifetimeSeconds > 0;
      WriteText(outcome.detail, sizeof outcome.detail, "mapped to port %u for %u s",
                static_cast<unsigned>(response.externalPort), response.lifetimeSeconds);
    }
    return requests[AddressRequest].pending ? AnswerUse::Taken : AnswerUse::Finished;
  };
  const ExchangeReport report =
      RunGatewayExchange(socket_, ask_.gateway, requests, 2, GatewaySendSchedule,
                         ask_.budgetMilliseconds, &stop, judge);
  outcome.tried = report.sent > 0;
  outcome.ignoredDatagrams = static_cast<std::uint32_t>(report.dropped);
  requestSent_ = requestSent_ || report.sent > 0;
  if (report.end == ExchangeEnd::Unreachable) nothingMade = true;
  mappingMayExist_ = report.sent > 0 && !nothingMade;
  if (report.end == ExchangeEnd::Finished) return finish();
  if (requests[MapRequest].pending && (report.end == ExchangeEnd::Stopped || !outcome.answered)) {
    DescribeExchangeEnd(report, ask_.gateway, outcome.detail, sizeof outcome.detail);
  } else if (requests[MapRequest].pending) {
    // The gateway answered the address request but not the mapping one.
    WriteText(outcome.detail, sizeof outcome.detail, "no answer to the mapping request in %u ms",
              report.elapsedMilliseconds);
  } else {
    AppendText(outcome.detail, sizeof outcome.detail,
               "; no answer to the external address request");
  }
  finish();
}

void NatPmpClient::Delete(MappingOutcome& outcome) {
  if (!mappingMayExist_) {
    outcome.deleted = true;
    CloseSocket(socket_);
    socket_ = NoSocket;
    return;
  }
  if (socket_ == NoSocket) socket_ = OpenGatewaySocket(ask_.clientAddress);
  // Lifetime 0 for the internal port deletes it; the suggested external port
  // must then be 0.
  NatPmpMapRequest removal;
  removal.opcode = NatPmpOpcode::MapUdp;
  removal.internalPort = ask_.internalPort;
  removal.suggestedExternalPort = 0;
  removal.lifetimeSeconds = 0;
  std::uint8_t bytes[NatPmpMapRequestSize];
  GatewayRequest pending{bytes, SerializeNatPmpMapRequest(removal, bytes, sizeof bytes)};
  bool confirmed = false;
  int refusal = -1;
  auto judge = [&](const std::uint8_t* datagram, std::size_t length) {
    NatPmpResponse response;
    if (DeserializeNatPmpResponse(datagram, length, NatPmpOpcode::MapUdp, response) !=
        NatPmpDecodeResult::Accepted) {
      return AnswerUse::Dropped;
    }
    // A late answer to the mapping request has a lifetime: it does not answer this one.
    if (!NatPmpAnswersMapRequest(removal, response)) return AnswerUse::Dropped;
    if (!IsSuccess(response.resultCode)) {
      refusal = response.resultCode;
      return AnswerUse::Finished;
    }
    confirmed = true;
    return AnswerUse::Finished;
  };
  const ExchangeReport report =
      RunGatewayDeletion(socket_, ask_.gateway, pending, outcome.answered, judge);
  RecordDeletion(report, confirmed,
                 refusal >= 0 ? NatPmpResultText(static_cast<std::uint16_t>(refusal)) : nullptr,
                 outcome);
  mappingMayExist_ = !outcome.deleted;
  CloseSocket(socket_);
  socket_ = NoSocket;
}

}  // namespace natprobe
