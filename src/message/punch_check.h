// The connectivity checks of `natprobe punch`: a modern Binding request that
// one host sends to a candidate of the other, and its success answer, both
// signed with MESSAGE-INTEGRITY-SHA256 under the peer key and closed by
// FINGERPRINT. Pure code on fixed buffers.
//
// A request's USERNAME names its direction and the session:
//   "<receiver role>-<receiver nonce>:<sender role>-<sender nonce>"
// (roles "maker" and "taker", each nonce the 8 bytes of its host's candidate
// list in lower-case hex), as ICE names a check by its two fragments. The one
// peer key signs both directions, so without the direction a host's own
// request reflected back to it would pass as the other host's; without the
// nonces, a check recorded in an earlier session under the same code would.
// An answer carries XOR-MAPPED-ADDRESS (where the request came from, as the
// answering host saw it) and is tied to its request by the transaction ID,
// which only the requester knows beforehand. An answer (76 bytes over IPv4,
// 88 over IPv6) is smaller than the request it answers (116 bytes), so a
// forged source gains nothing by having one sent.
#pragma once

#include <cstddef>
#include <cstdint>

#include "message/candidate_list.h"
#include "message/modern_message.h"
#include "message/rendezvous_codec.h"
#include "net/ip_endpoint.h"

namespace natprobe {

// What one host knows of the session: its role, both nonces, the peer key.
struct PunchSession {
  RendezvousRole self;
  std::uint8_t selfNonce[PunchNonceSize];  // from this host's own list
  std::uint8_t peerNonce[PunchNonceSize];  // from the other host's verified list
  std::uint8_t peerKey[RendezvousKeySize];
};

inline constexpr std::size_t PunchUsernameSize = 2 * (5 + 1 + 2 * PunchNonceSize) + 1;  // 45
inline constexpr std::size_t PunchRequestSize = 116;
inline constexpr std::size_t MaxPunchAnswerSize = 88;
inline constexpr std::size_t MaxPunchCheckSize = PunchRequestSize;

// The USERNAME of a check from sender to receiver (PunchUsernameSize bytes, no zero).
void WritePunchUsername(RendezvousRole receiver,
                        const std::uint8_t (&receiverNonce)[PunchNonceSize], RendezvousRole sender,
                        const std::uint8_t (&senderNonce)[PunchNonceSize],
                        char (&username)[PunchUsernameSize]);

// A check from this host to the other; returns its size, or 0 when capacity
// is too small.
std::size_t WritePunchRequest(const PunchSession& session,
                              const std::uint8_t (&transactionId)[ModernTransactionIdSize],
                              std::uint8_t* out, std::size_t capacity);

// The answer to the other host's check transactionId, which came from source.
std::size_t WritePunchAnswer(const PunchSession& session,
                             const std::uint8_t (&transactionId)[ModernTransactionIdSize],
                             const IpEndpoint& source, std::uint8_t* out, std::size_t capacity);

enum class PunchRead : int {
  Request = 0,         // a check from the other host to this one, in this session
  Answer = 1,          // a success answer, signed; its transaction ID is the caller's to match
  NotCheck = 2,        // not a modern Binding request or success answer with FINGERPRINT
  BadSignature = 3,    // no MESSAGE-INTEGRITY-SHA256, or not under the peer key
  WrongDirection = 4,  // signed, but its USERNAME is not other host -> this one in this session
  Malformed = 5,       // signed, but an attribute is missing or not understood
};

struct PunchMessage {
  std::uint8_t transactionId[ModernTransactionIdSize];
  IpEndpoint mapped;  // Answer: XOR-MAPPED-ADDRESS
};

// Reads a datagram that arrived on the punch socket: framing and FINGERPRINT
// first, then the signature, and only then USERNAME and the address.
PunchRead ReadPunchMessage(const PunchSession& session, const std::uint8_t* bytes,
                           std::size_t length, PunchMessage& message);

}  // namespace natprobe
