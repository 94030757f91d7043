// The rendezvous exchange: two hosts that share a short code meet at a
// reflector and each learns the other's candidates, nothing else. One STUN
// method (a request and its success or error answer, modern format) with
// attributes in the ranges RFC 8489 leaves to expert review; every message is
// signed with MESSAGE-INTEGRITY-SHA256.
//
// Keys, all derived from the code (never sent): the rendezvous ID the server
// files the meeting under; the server key, derived from the ID, which signs
// what travels between a host and the server (so that a host that does not
// know the code cannot make or answer a request); and the peer key, derived
// from the code alone, which signs each host's candidate list end to end and
// the connectivity checks between the hosts, so that not even the server, or
// anyone who saw the ID on the way, can pass off candidates or checks of its
// own. The server sees the ID, never the code or the peer key.
#pragma once

#include <cstddef>
#include <cstdint>

#include "message/modern_message.h"
#include "net/ip_endpoint.h"

namespace natprobe {

// The method (0x080-0x0FF: assigned by expert review; not registered).
inline constexpr std::uint16_t RendezvousMethod = 0x0A1;
inline constexpr std::uint16_t RendezvousRequestType =
    ModernMessageType(RendezvousMethod, ModernClass::Request);
inline constexpr std::uint16_t RendezvousSuccessType =
    ModernMessageType(RendezvousMethod, ModernClass::SuccessResponse);
inline constexpr std::uint16_t RendezvousErrorType =
    ModernMessageType(RendezvousMethod, ModernClass::ErrorResponse);

// Attributes: comprehension-required ones in 0x4000-0x7FFF, optional ones in
// 0xC000-0xFFFF (both ranges expert review).
namespace rendezvous_attribute {
inline constexpr std::uint16_t Id = 0x4A01;    // 16 bytes: the rendezvous ID
inline constexpr std::uint16_t Role = 0x4A02;  // 4 bytes: 0 the code's maker, 1 its taker
inline constexpr std::uint16_t Candidates =
    0x4A03;  // the host's signed candidate list, opaque to the server
inline constexpr std::uint16_t PeerState =
    0x4A04;  // 4 bytes: 0 waiting for the other host, 1 it is there
inline constexpr std::uint16_t XorPeerSource =
    0x4A05;  // the other host's source, as XOR-MAPPED-ADDRESS writes it
inline constexpr std::uint16_t Expires = 0x4A06;  // 4 bytes: seconds the meeting has left
}  // namespace rendezvous_attribute

inline constexpr std::size_t RendezvousIdSize = 16;
inline constexpr std::size_t RendezvousKeySize = 32;
inline constexpr std::size_t MaxRendezvousCandidates = 256;  // bytes of the opaque list
// Requests are padded to this size at least: an answer is never larger than
// the request it answers, so a forged source gains nothing by the exchange.
inline constexpr std::size_t RendezvousRequestSize = 512;

// The code: CodeLetters characters of Crockford's base 32 (no I, L, O, U: no
// letter to mistake for another), 5 bits each (50 bits), shown in two groups
// of five ("7KQ2M-X9D4F"). Typed in any case, with or without the dash; I and
// L are read as 1 and O as 0.
inline constexpr int CodeLetters = 10;
inline constexpr std::size_t CodeTextSize = CodeLetters + 2;  // the dash and a zero

// Writes a fresh code from the secure random source; false if that failed.
bool MakeRendezvousCode(char (&code)[CodeTextSize]);
// The canonical form of what a person typed (10 letters, upper case, no
// dash); false when it is not a code.
bool NormalizeRendezvousCode(const char* typed, char (&canonical)[CodeLetters + 1]);

struct RendezvousKeys {
  std::uint8_t id[RendezvousIdSize];
  std::uint8_t serverKey[RendezvousKeySize];
  std::uint8_t peerKey[RendezvousKeySize];
};
// From a canonical code.
RendezvousKeys DeriveRendezvousKeys(const char (&canonical)[CodeLetters + 1]);
// The server's key for an ID (what the server computes; DeriveRendezvousKeys
// gives the same).
void DeriveRendezvousServerKey(const std::uint8_t (&id)[RendezvousIdSize],
                               std::uint8_t (&key)[RendezvousKeySize]);

enum class RendezvousRole : std::uint8_t { Maker = 0, Taker = 1 };

struct RendezvousRequest {
  std::uint8_t transactionId[12];
  std::uint8_t id[RendezvousIdSize];
  RendezvousRole role;
  std::uint8_t candidates[MaxRendezvousCandidates];
  std::uint16_t candidatesLength;
};

// Writes a request signed with serverKey and padded to RendezvousRequestSize;
// returns its size or 0 when capacity is too small.
std::size_t WriteRendezvousRequest(const RendezvousRequest& request,
                                   const std::uint8_t (&serverKey)[RendezvousKeySize],
                                   std::uint8_t* out, std::size_t capacity);

enum class RendezvousParse : int {
  Accepted = 0,
  NotRendezvous = 1,  // not a modern message of the method, or not the class expected
  Malformed = 2,      // an attribute missing or of the wrong size, a repeat, a list too long
  BadIntegrity = 3,   // no MESSAGE-INTEGRITY-SHA256, or it does not match the key
  Unpadded = 4,       // a request shorter than RendezvousRequestSize
};

// The server's parse of a request: the ID first (the key depends on it), then
// the signature under that ID's server key, then the rest.
RendezvousParse ParseRendezvousRequest(const std::uint8_t* bytes, std::size_t length,
                                       RendezvousRequest& request);

struct RendezvousAnswer {
  std::uint8_t transactionId[12];
  bool success;
  std::uint16_t errorCode;  // error answers: 400, 401, 403, 486, 508
  IpEndpoint mapped;        // the requester's source as the server saw it
  std::uint32_t expiresSeconds;
  bool peerPresent;
  IpEndpoint peerSource;  // the other host's source as the server saw it
  std::uint8_t peerCandidates[MaxRendezvousCandidates];
  std::uint16_t peerCandidatesLength;
};

// Writes an answer signed with serverKey (an error answer too, so that a host
// can tell the server's refusal from a forgery); 0 when capacity is too small.
std::size_t WriteRendezvousAnswer(const RendezvousAnswer& answer,
                                  const std::uint8_t (&serverKey)[RendezvousKeySize],
                                  std::uint8_t* out, std::size_t capacity);
// The host's parse of an answer to its request (the transaction ID is the
// caller's to compare).
RendezvousParse ParseRendezvousAnswer(const std::uint8_t* bytes, std::size_t length,
                                      const std::uint8_t (&serverKey)[RendezvousKeySize],
                                      RendezvousAnswer& answer);

}  // namespace natprobe
