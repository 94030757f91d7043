#include "message/punch_check.h"

#include <cstring>

#include "message/message_integrity.h"
#include "message/modern_codec.h"

namespace natprobe {
namespace {

const char* RoleName(RendezvousRole role) {
  return role == RendezvousRole::Maker ? "maker" : "taker";
}

// Writes "<role>-<nonce in hex>" at out; returns the characters written (22).
std::size_t WriteFragment(RendezvousRole role, const std::uint8_t (&nonce)[PunchNonceSize],
                          char* out) {
  constexpr char Digits[] = "0123456789abcdef";
  std::memcpy(out, RoleName(role), 5);
  out[5] = '-';
  for (std::size_t i = 0; i < PunchNonceSize; ++i) {
    out[6 + 2 * i] = Digits[nonce[i] >> 4];
    out[7 + 2 * i] = Digits[nonce[i] & 0x0F];
  }
  return 6 + 2 * PunchNonceSize;
}

RendezvousRole OtherRole(RendezvousRole role) {
  return role == RendezvousRole::Maker ? RendezvousRole::Taker : RendezvousRole::Maker;
}

std::size_t SignAndWrite(const ModernMessage& record, const PunchSession& session,
                         std::uint8_t* out, std::size_t capacity) {
  if (out == nullptr) return 0;
  const std::size_t length = SerializeModernMessage(record, out, capacity);
  if (length == 0) return 0;
  return AppendIntegritySha256(out, length, capacity, session.peerKey, RendezvousKeySize, true);
}

}  // namespace

void WritePunchUsername(RendezvousRole receiver,
                        const std::uint8_t (&receiverNonce)[PunchNonceSize], RendezvousRole sender,
                        const std::uint8_t (&senderNonce)[PunchNonceSize],
                        char (&username)[PunchUsernameSize]) {
  std::size_t at = WriteFragment(receiver, receiverNonce, username);
  username[at++] = ':';
  WriteFragment(sender, senderNonce, username + at);
}

std::size_t WritePunchRequest(const PunchSession& session,
                              const std::uint8_t (&transactionId)[ModernTransactionIdSize],
                              std::uint8_t* out, std::size_t capacity) {
  ModernMessage record;
  ModernRequestOptions options;
  options.fingerprint = false;  // it follows the signature, which AppendIntegritySha256 adds
  MakeModernBindingRequest(record, transactionId, options);
  char username[PunchUsernameSize];
  WritePunchUsername(OtherRole(session.self), session.peerNonce, session.self, session.selfNonce,
                     username);
  record.username.present = 1;
  std::memcpy(record.username.value.text, username, PunchUsernameSize);
  record.username.value.text[PunchUsernameSize] = '\0';
  record.username.value.length = static_cast<std::uint16_t>(PunchUsernameSize);
  return SignAndWrite(record, session, out, capacity);
}

std::size_t WritePunchAnswer(const PunchSession& session,
                             const std::uint8_t (&transactionId)[ModernTransactionIdSize],
                             const IpEndpoint& source, std::uint8_t* out, std::size_t capacity) {
  if (IpAddressLength(source.address.family) == 0) return 0;
  ModernMessage record{};
  record.type = ModernBindingSuccessType;
  std::memcpy(record.transactionId, transactionId, ModernTransactionIdSize);
  record.xorMappedAddress.present = 1;
  record.xorMappedAddress.value = source;
  return SignAndWrite(record, session, out, capacity);
}

PunchRead ReadPunchMessage(const PunchSession& session, const std::uint8_t* bytes,
                           std::size_t length, PunchMessage& message) {
  message = PunchMessage{};
  if (bytes == nullptr) return PunchRead::NotCheck;
  ModernMessage record;
  if (DeserializeModernMessage(bytes, length, record) != ModernDecodeResult::Accepted ||
      record.fingerprint != 1) {
    return PunchRead::NotCheck;
  }
  if (record.type != ModernBindingRequestType && record.type != ModernBindingSuccessType) {
    return PunchRead::NotCheck;
  }
  switch (CheckIntegritySha256(bytes, length, session.peerKey, RendezvousKeySize)) {
    case IntegrityCheck::Valid:
      break;
    case IntegrityCheck::Missing:
    case IntegrityCheck::Mismatch:
      return PunchRead::BadSignature;
    case IntegrityCheck::Malformed:
      return PunchRead::Malformed;
  }
  // Signed by the other host (or by this one): now its attributes may be read.
  if (record.unknownRequired.count > 0) return PunchRead::Malformed;
  std::memcpy(message.transactionId, record.transactionId, ModernTransactionIdSize);
  if (record.type == ModernBindingSuccessType) {
    if (!record.xorMappedAddress.present) return PunchRead::Malformed;
    message.mapped = record.xorMappedAddress.value;
    return PunchRead::Answer;
  }
  char expected[PunchUsernameSize];
  WritePunchUsername(session.self, session.selfNonce, OtherRole(session.self), session.peerNonce,
                     expected);
  if (!record.username.present || record.username.value.length != PunchUsernameSize ||
      std::memcmp(record.username.value.text, expected, PunchUsernameSize) != 0) {
    return PunchRead::WrongDirection;
  }
  return PunchRead::Request;
}

}  // namespace natprobe
