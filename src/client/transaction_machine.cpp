#include "client/transaction_machine.h"

#include <algorithm>
#include <cstring>

#include "message/binding_request.h"
#include "message/codec.h"
#include "message/message_format.h"
#include "message/modern_codec.h"

namespace natprobe {
namespace {

void CopyText(const char* text, std::size_t length, ModernText& into) {
  if (length > MaxModernTextLength) length = MaxModernTextLength;
  std::memcpy(into.text, text, length);
  into.text[length] = '\0';
  into.length = static_cast<std::uint16_t>(length);
}

// What one datagram from the server's address means for the transaction.
enum class Verdict { NotOurs, Echo, Success, Error, Unusable };

template <class IsOurs>
Verdict ReadModern(const std::uint8_t* bytes, std::size_t count, const IsOurs& isOurs,
                   BindingTransactionReport& report) {
  ModernMessage record;
  // A bad FINGERPRINT, broken framing or a malformed attribute: not an answer
  // this client can trust, whatever its ID says.
  if (DeserializeModernMessage(bytes, count, record) != ModernDecodeResult::Accepted)
    return Verdict::NotOurs;
  if (!isOurs(record.transactionId)) return Verdict::NotOurs;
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

template <class Wire, class IsOurs>
Verdict ReadClassic(const std::uint8_t* bytes, std::size_t count, const IsOurs& isOurs,
                    BindingTransactionReport& report) {
  MessageRecord<Wire> record{};
  // As the exports' query does, a MAPPED-ADDRESS decoded before a later
  // attribute failed is still used: RFC 3489 servers add attributes of their own.
  DeserializeMessage<Wire>(bytes, static_cast<std::uint32_t>(count), record);
  if (!isOurs(record.transactionId)) return Verdict::NotOurs;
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

template <class IsOurs>
Verdict ReadAnswer(MessageFormat format, const std::uint8_t* bytes, std::size_t count,
                   const IsOurs& isOurs, BindingTransactionReport& report) {
  // The datagram's own format must be the request's: a server that answers in
  // another one did not understand the request.
  if (DetectMessageFormat(bytes, count) != format) return Verdict::NotOurs;
  switch (format) {
    case MessageFormat::Modern:
      return ReadModern(bytes, count, isOurs, report);
    case MessageFormat::Extended:
      return ReadClassic<ExtendedWire>(bytes, count, isOurs, report);
    case MessageFormat::Classic:
      break;
  }
  return ReadClassic<ClassicWire>(bytes, count, isOurs, report);
}

// A classic or extended request: byte 0 of its ID keeps test number 1, as the
// exports' query sends it; the other fifteen come from ids.
template <class Wire>
std::size_t BuildClassicRequest(std::uint8_t (&id)[TransactionIdSize], TransactionIdSource ids,
                                std::uint8_t* out, std::size_t capacity) {
  MessageRecord<Wire> record;
  const TextValue<Wire> empty{};
  MakeBindingRequest<Wire>(record, empty, false, false, 1);
  if (!ids(record.transactionId + 1, TransactionIdSize - 1)) return 0;
  std::memcpy(id, record.transactionId, TransactionIdSize);
  std::uint8_t bytes[DatagramBufferSize];
  const std::size_t size = SerializeMessage<Wire>(record, bytes, empty);
  if (size == 0 || size > capacity) return 0;
  std::memcpy(out, bytes, size);
  return size;
}

std::size_t BuildModernRequest(std::uint8_t (&id)[TransactionIdSize], TransactionIdSource ids,
                               std::uint8_t* out, std::size_t capacity) {
  std::uint8_t modernId[ModernTransactionIdSize];
  if (!ids(modernId, sizeof modernId)) return 0;
  std::memcpy(id, modernId, sizeof modernId);
  ModernMessage record;
  ModernRequestOptions options;
  options.fingerprint = true;
  MakeModernBindingRequest(record, modernId, options);
  return SerializeModernMessage(record, out, capacity);
}

std::uint32_t ToMilliseconds(std::uint64_t microseconds) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(microseconds / 1000u, UINT32_MAX));
}

}  // namespace

TransactionMachine::TransactionMachine(const BindingTransactionSetup& setup,
                                       std::uint64_t startMicroseconds, TransactionIdSource ids)
    : setup_(setup),
      schedule_(RetransmitsFor(setup.format)),
      start_(startMicroseconds),
      deadline_(startMicroseconds + std::uint64_t{setup.budgetMilliseconds} * 1000u),
      ids_(ids),
      idSize_(setup.format == MessageFormat::Modern ? ModernTransactionIdSize : TransactionIdSize) {
  report_.end = TransactionEnd::NoAnswer;
  report_.local = setup.local;
}

std::uint64_t TransactionMachine::DueAt(int request) const {
  return start_ + std::uint64_t{RequestDueMilliseconds(schedule_, request)} * 1000u;
}

bool TransactionMachine::PrepareRequest(int request) {
  // A retransmission repeats the request byte for byte, transaction ID
  // included (RFC 8489 6.2.1, RFC 3489 9.3); with fresh IDs each try is a
  // transaction, and a request, of its own.
  if (request > 0 && !schedule_.freshIds) {
    std::memcpy(sentIds_[request], sentIds_[0], TransactionIdSize);
    return true;
  }
  if (ids_ == nullptr) return false;
  switch (setup_.format) {
    case MessageFormat::Modern:
      requestSize_ = BuildModernRequest(sentIds_[request], ids_, request_, sizeof request_);
      break;
    case MessageFormat::Extended:
      requestSize_ =
          BuildClassicRequest<ExtendedWire>(sentIds_[request], ids_, request_, sizeof request_);
      break;
    case MessageFormat::Classic:
      requestSize_ =
          BuildClassicRequest<ClassicWire>(sentIds_[request], ids_, request_, sizeof request_);
      break;
  }
  return requestSize_ > 0;
}

bool TransactionMachine::IsOurId(const std::uint8_t* id) const {
  for (int i = 0; i < attempts_; ++i) {
    if (std::memcmp(sentIds_[i], id, idSize_) == 0) return true;
    // Without fresh IDs every request carries the first one's.
    if (!schedule_.freshIds) break;
  }
  return false;
}

ProbeAction<IpEndpoint> TransactionMachine::NextAction(std::uint64_t now) {
  if (done_) return ProbeAction<IpEndpoint>::Done();
  if (now >= deadline_) {
    FinishUnanswered(now);
    return ProbeAction<IpEndpoint>::Done();
  }
  if (attempts_ < schedule_.requests && now >= DueAt(attempts_)) {
    if (!PrepareRequest(attempts_)) {
      // Without an unguessable ID no answer could be trusted: stop here.
      Finish(TransactionEnd::LocalFailure, now);
      return ProbeAction<IpEndpoint>::Done();
    }
    ++attempts_;
    return ProbeAction<IpEndpoint>::Send(0, setup_.server, request_, requestSize_);
  }
  std::uint64_t until = deadline_;
  if (attempts_ < schedule_.requests) until = std::min(until, DueAt(attempts_));
  return ProbeAction<IpEndpoint>::Wait(
      static_cast<std::uint32_t>(std::min<std::uint64_t>(until - now, UINT32_MAX)));
}

void TransactionMachine::OnSent(std::uint64_t, bool accepted) {
  if (accepted) {
    ++report_.requestsSent;
  } else {
    // A full buffer, say, may pass: the next request tries again.
    sendFailed_ = true;
  }
}

void TransactionMachine::OnWaitTimedOut(std::uint64_t) {
  // Nothing to do: the next action follows from the time alone.
}

void TransactionMachine::OnDatagram(std::uint64_t now, int, const IpEndpoint& from,
                                    const std::uint8_t* bytes, std::size_t length) {
  if (done_) return;
  // Only the server's own address and port answer: anyone else who can reach
  // this port could otherwise choose the result with one datagram.
  if (from != setup_.server) {
    ++report_.ignored;
    return;
  }
  // Read into a copy, so that a datagram that turns out not to answer leaves
  // nothing (its SOFTWARE, say) behind in the report.
  BindingTransactionReport answer = report_;
  const auto isOurs = [this](const std::uint8_t* id) { return IsOurId(id); };
  const Verdict verdict = ReadAnswer(setup_.format, bytes, length, isOurs, answer);
  if (verdict == Verdict::NotOurs || verdict == Verdict::Echo) {
    ++report_.ignored;
    if (verdict == Verdict::Echo) ++report_.echoed;
    return;
  }
  report_ = answer;
  report_.answeredFrom = from;
  if (report_.mappedSource != MappedSource::None &&
      report_.mapped.address.family != setup_.server.address.family) {
    // An IPv4 socket has no IPv6 public endpoint, nor the reverse: the
    // server's word is wrong, whatever else it says.
    report_.otherFamilyMapped = report_.mapped;
    report_.mapped = IpEndpoint{};
    report_.mappedSource = MappedSource::None;
  }
  Finish(verdict == Verdict::Success ? TransactionEnd::Answered
         : verdict == Verdict::Error ? TransactionEnd::ErrorResponse
                                     : TransactionEnd::UnusableAnswer,
         now);
}

void TransactionMachine::OnUnreachable(std::uint64_t now, const TransactionFailure& failure) {
  const bool silent =
      report_.end == TransactionEnd::NoAnswer || report_.end == TransactionEnd::NotSent;
  if (done_ && !silent) return;
  report_.failure = failure;
  if (done_) {
    // A report read after the budget ran out (the last request's, say)
    // explains the silence; the time stays the budget's.
    report_.end = TransactionEnd::Unreachable;
    return;
  }
  Finish(TransactionEnd::Unreachable, now);
}

void TransactionMachine::OnSendFailure(std::uint64_t, const TransactionFailure& failure) {
  lastSendFailure_ = failure;
  sendFailed_ = true;
  if (done_ && report_.end == TransactionEnd::NotSent) report_.failure = failure;
}

void TransactionMachine::OnLocalFailure(std::uint64_t now) {
  if (!done_) Finish(TransactionEnd::LocalFailure, now);
}

void TransactionMachine::Cancel(std::uint64_t now) {
  if (!done_) Finish(TransactionEnd::Cancelled, now);
}

bool TransactionMachine::Owns(const std::uint8_t* bytes, std::size_t length) const {
  if (bytes == nullptr) return false;
  std::size_t idOffset = 4;  // classic: type, length, then the 16-byte ID
  switch (setup_.format) {
    case MessageFormat::Modern:
      idOffset = ModernHeaderSize - ModernTransactionIdSize;
      break;
    case MessageFormat::Extended:
      idOffset = ExtendedWire::HeaderSize - TransactionIdSize;
      break;
    case MessageFormat::Classic:
      break;
  }
  if (length < idOffset + idSize_) return false;
  if (DetectMessageFormat(bytes, length) != setup_.format) return false;
  // Detection calls anything that is neither of the others classic; a
  // classic message still has the top two bits of its type clear.
  if (setup_.format == MessageFormat::Classic && (bytes[0] & 0xC0) != 0) return false;
  return IsOurId(bytes + idOffset);
}

void TransactionMachine::Finish(TransactionEnd end, std::uint64_t now) {
  done_ = true;
  report_.end = end;
  report_.elapsedMilliseconds = ToMilliseconds(now > start_ ? now - start_ : 0);
}

void TransactionMachine::FinishUnanswered(std::uint64_t now) {
  Finish(TransactionEnd::NoAnswer, now);
  if (report_.requestsSent == 0 && sendFailed_) {
    report_.end = TransactionEnd::NotSent;
    report_.failure = lastSendFailure_;
  }
}

}  // namespace natprobe
