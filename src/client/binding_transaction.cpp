#include "client/binding_transaction.h"

#include <chrono>
#include <cstring>

#include "message/binding_request.h"
#include "message/codec.h"
#include "message/modern_codec.h"
#include "net/unique_socket.h"

namespace natprobe {
namespace {

using Clock = std::chrono::steady_clock;

// A socket whose error reports keep failing the same way would make every wait
// end at once; after this many failed receives in a row the wait counts as failed.
constexpr int MaxFailedReceivesInARow = 64;
// TakeLateUnreachable reads at most this many queued items.
constexpr int MaxLateItems = 32;

// The request of one transaction, serialized once: every retransmission repeats
// it byte for byte, transaction ID included (RFC 8489 6.2.1, RFC 3489 9.3).
struct Request {
  std::uint8_t bytes[DatagramBufferSize];
  std::size_t size;
  std::uint8_t id[TransactionIdSize];  // modern: the first 12 bytes
};

template <class Wire>
bool BuildClassicRequest(Request& request) {
  MessageRecord<Wire> record;
  const TextValue<Wire> empty{};
  MakeBindingRequest<Wire>(record, empty, false, false, 1);
  // Byte 0 keeps test number 1, as the exports' query sends it; the other
  // fifteen come from the secure source, as the modern ID does, rather than
  // from the library's generator.
  if (!FillSecureRandom(record.transactionId + 1, TransactionIdSize - 1)) return false;
  std::memcpy(request.id, record.transactionId, TransactionIdSize);
  request.size = SerializeMessage<Wire>(record, request.bytes, empty);
  return request.size > 0;
}

bool BuildModernRequest(Request& request) {
  std::uint8_t id[ModernTransactionIdSize];
  if (!FillSecureRandom(id, sizeof id)) return false;
  ModernMessage record;
  ModernRequestOptions options;
  options.fingerprint = true;
  MakeModernBindingRequest(record, id, options);
  std::memcpy(request.id, id, sizeof id);
  request.size = SerializeModernMessage(record, request.bytes, sizeof request.bytes);
  return request.size > 0;
}

bool BuildRequest(MessageFormat format, Request& request) {
  switch (format) {
    case MessageFormat::Modern:
      return BuildModernRequest(request);
    case MessageFormat::Extended:
      return BuildClassicRequest<ExtendedWire>(request);
    case MessageFormat::Classic:
      break;
  }
  return BuildClassicRequest<ClassicWire>(request);
}

void CopyText(const char* text, std::size_t length, ModernText& into) {
  if (length > MaxModernTextLength) length = MaxModernTextLength;
  std::memcpy(into.text, text, length);
  into.text[length] = '\0';
  into.length = static_cast<std::uint16_t>(length);
}

// What one datagram from the server's address means for the transaction.
enum class Verdict { NotOurs, Echo, Success, Error, Unusable };

Verdict ReadModern(const std::uint8_t* bytes, std::size_t count, const Request& request,
                   BindingTransactionReport& report) {
  ModernMessage record;
  // A bad FINGERPRINT, broken framing or a malformed attribute: not an answer
  // this client can trust, whatever its ID says.
  if (DeserializeModernMessage(bytes, count, record) != ModernDecodeResult::Accepted)
    return Verdict::NotOurs;
  if (std::memcmp(record.transactionId, request.id, ModernTransactionIdSize) != 0)
    return Verdict::NotOurs;
  if (record.type == ModernBindingRequestType) return Verdict::Echo;
  if (record.type != ModernBindingSuccessType && record.type != ModernBindingErrorType)
    return Verdict::NotOurs;
  if (record.software.present) {
    CopyText(record.software.value.text, record.software.value.length, report.software);
  }
  if (record.type == ModernBindingErrorType) {
    if (record.errorCode.present) report.error = record.errorCode.value;
    if (record.unknownAttributes.present) report.unknownRequired = record.unknownAttributes.value;
    return Verdict::Error;
  }
  if (record.unknownRequired.count > 0) {
    report.unknownRequired = record.unknownRequired;
    return Verdict::Unusable;
  }
  // XOR-MAPPED-ADDRESS first: a translator that rewrites addresses it finds in
  // payloads can corrupt MAPPED-ADDRESS, never the XORed form (RFC 8489 14.2).
  if (record.xorMappedAddress.present) {
    report.mapped = record.xorMappedAddress.value;
    report.mappedSource = MappedSource::XorMappedAddress;
  } else if (record.mappedAddress.present) {
    report.mapped = record.mappedAddress.value;
    report.mappedSource = MappedSource::MappedAddress;
  }
  return Verdict::Success;
}

template <class Wire>
Verdict ReadClassic(const std::uint8_t* bytes, std::size_t count, const Request& request,
                    BindingTransactionReport& report) {
  MessageRecord<Wire> record{};
  // As the exports' query does, a MAPPED-ADDRESS decoded before a later
  // attribute failed is still used: RFC 3489 servers add attributes of their own.
  DeserializeMessage<Wire>(bytes, static_cast<std::uint32_t>(count), record);
  if (std::memcmp(record.transactionId, request.id, TransactionIdSize) != 0)
    return Verdict::NotOurs;
  if (record.type == Wire::Type(BindingRequestType)) return Verdict::Echo;
  constexpr std::uint32_t ErrorResponseType = 0x0111;
  if (record.server.present) {
    // RFC 3489 pads text values with blanks to a multiple of four.
    std::size_t length = record.server.value.length;
    while (length > 0 && (record.server.value.text[length - 1] == ' ' ||
                          record.server.value.text[length - 1] == '\0'))
      --length;
    CopyText(record.server.value.text, length, report.software);
  }
  if (record.type == Wire::Type(ErrorResponseType)) {
    if (record.errorCode.present) {
      const ErrorValue& value = record.errorCode.value;
      report.error.code = static_cast<std::uint16_t>(value.errorClass * 100 + value.number);
      CopyText(value.reason, value.reasonLength, report.error.reason);
    }
    return Verdict::Error;
  }
  if (record.type != Wire::Type(BindingResponseType)) return Verdict::NotOurs;
  if (record.mappedAddress.present && record.mappedAddress.value.family == FamilyIpv4) {
    report.mapped = FromEndpointAddress(record.mappedAddress.value.endpoint);
    report.mappedSource = MappedSource::MappedAddress;
  }
  return Verdict::Success;
}

Verdict ReadAnswer(MessageFormat format, const std::uint8_t* bytes, std::size_t count,
                   const Request& request, BindingTransactionReport& report) {
  // The datagram's own format must be the request's: a server that answers in
  // another one did not understand the request.
  if (DetectMessageFormat(bytes, count) != format) return Verdict::NotOurs;
  switch (format) {
    case MessageFormat::Modern:
      return ReadModern(bytes, count, request, report);
    case MessageFormat::Extended:
      return ReadClassic<ExtendedWire>(bytes, count, request, report);
    case MessageFormat::Classic:
      break;
  }
  return ReadClassic<ClassicWire>(bytes, count, request, report);
}

// An error report concerns the server unless it names another destination;
// Windows names none for a port unreachable.
bool ConcernsServer(const NetReport& net, const IpEndpoint& server) {
  return net.peer.address.family == IpFamily::None || net.peer == server;
}

TransactionFailure FailureOf(const NetReport& net, bool onSend) {
  return {.outcome = net.outcome,
          .peer = net.peer,
          .platformError = net.platformError,
          .onSend = onSend};
}

std::uint32_t MillisecondsSince(Clock::time_point start) {
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

}  // namespace

BindingTransactionReport RunBindingTransaction(const BindingTransactionSetup& setup,
                                               SocketHandle* keptSocket) {
  if (keptSocket != nullptr) *keptSocket = NoSocket;
  BindingTransactionReport report{};
  report.local = setup.local;
  const Clock::time_point start = Clock::now();
  UniqueSocket owner{BindUdpEndpoint(setup.local)};
  const SocketHandle socket = owner.get();
  if (socket == NoSocket) {
    report.end = TransactionEnd::BindFailed;
    return report;
  }
  GetBoundIpEndpoint(socket, report.local);
  // Without the reports a closed port looks like a silent one; the
  // transaction still runs, it just cannot tell them apart.
  EnableErrorReports(socket);

  Request request;
  if (!BuildRequest(setup.format, request)) {
    report.end = TransactionEnd::LocalFailure;
    return report;
  }

  const RetransmitSchedule& schedule = RetransmitsFor(setup.format);
  const auto deadline = start + std::chrono::milliseconds(setup.budgetMilliseconds);
  int nextRequest = 0;
  int failedReceives = 0;
  bool sendFailed = false;
  TransactionFailure lastSendFailure{};
  report.end = TransactionEnd::NoAnswer;
  for (;;) {
    auto now = Clock::now();
    if (now >= deadline) break;
    const auto due =
        start + std::chrono::milliseconds(RequestDueMilliseconds(schedule, nextRequest));
    if (nextRequest < schedule.requests && now >= due) {
      ++nextRequest;
      const NetReport sent = SendWithReport(socket, request.bytes, request.size, setup.server);
      if (sent.outcome == NetOutcome::Ok) {
        ++report.requestsSent;
      } else if (IsUnreachableOutcome(sent.outcome)) {
        // No route, or what an earlier request brought back: either way the
        // server cannot be reached, and sending on would change nothing.
        report.end = TransactionEnd::Unreachable;
        report.failure = FailureOf(sent, true);
        break;
      } else {
        // Anything else (a full buffer, say) may pass; the next request tries again.
        sendFailed = true;
        lastSendFailure = FailureOf(sent, true);
      }
      continue;
    }
    auto until = deadline;
    if (nextRequest < schedule.requests) {
      const auto nextDue =
          start + std::chrono::milliseconds(RequestDueMilliseconds(schedule, nextRequest));
      if (nextDue < until) until = nextDue;
    }
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - now).count();
    bool readable = false;
    const int ready =
        WaitReadable(&socket, &readable, 1, static_cast<std::uint32_t>(left > 0 ? left : 0));
    if (ready < 0) {
      report.end = TransactionEnd::LocalFailure;
      break;
    }
    if (ready == 0) continue;
    std::uint8_t buffer[DatagramBufferSize];
    const NetReport received = ReceiveWithReport(socket, buffer);
    if (received.outcome == NetOutcome::Truncated) {
      // Longer than any answer: a stranger's datagram, dropped like any other
      // that is not the server's, so that a stream of them cannot end the wait.
      ++report.ignored;
      continue;
    }
    if (received.outcome != NetOutcome::Ok) {
      if (IsUnreachableOutcome(received.outcome) && ConcernsServer(received, setup.server)) {
        report.end = TransactionEnd::Unreachable;
        report.failure = FailureOf(received, false);
        break;
      }
      if (++failedReceives >= MaxFailedReceivesInARow) {
        report.end = TransactionEnd::LocalFailure;
        break;
      }
      continue;
    }
    failedReceives = 0;
    // Only the server's own address and port answer: anyone else who can reach
    // this port could otherwise choose the result with one datagram.
    if (received.peer != setup.server) {
      ++report.ignored;
      continue;
    }
    BindingTransactionReport answer = report;
    const Verdict verdict =
        ReadAnswer(setup.format, buffer, static_cast<std::size_t>(received.count), request, answer);
    if (verdict == Verdict::NotOurs || verdict == Verdict::Echo) {
      ++report.ignored;
      if (verdict == Verdict::Echo) ++report.echoed;
      continue;
    }
    report = answer;
    report.answeredFrom = received.peer;
    if (report.mappedSource != MappedSource::None &&
        report.mapped.address.family != setup.server.address.family) {
      // An IPv4 socket has no IPv6 public endpoint, nor the reverse: the
      // server's word is wrong, whatever else it says.
      report.otherFamilyMapped = report.mapped;
      report.mapped = IpEndpoint{};
      report.mappedSource = MappedSource::None;
    }
    report.end = verdict == Verdict::Success ? TransactionEnd::Answered
                 : verdict == Verdict::Error ? TransactionEnd::ErrorResponse
                                             : TransactionEnd::UnusableAnswer;
    break;
  }
  if (report.end == TransactionEnd::NoAnswer && report.requestsSent == 0 && sendFailed) {
    report.end = TransactionEnd::NotSent;
    report.failure = lastSendFailure;
  }
  report.elapsedMilliseconds = MillisecondsSince(start);
  if (keptSocket != nullptr) *keptSocket = owner.release();
  return report;
}

bool TakeLateUnreachable(SocketHandle socket, const IpEndpoint& server,
                         TransactionFailure& failure) {
  if (socket == NoSocket) return false;
  for (int item = 0; item < MaxLateItems; ++item) {
    bool readable = false;
    if (WaitReadable(&socket, &readable, 1, 0) <= 0) return false;
    std::uint8_t buffer[DatagramBufferSize];
    const NetReport received = ReceiveWithReport(socket, buffer);
    if (IsUnreachableOutcome(received.outcome) && ConcernsServer(received, server)) {
      failure = FailureOf(received, false);
      return true;
    }
  }
  return false;
}

}  // namespace natprobe
