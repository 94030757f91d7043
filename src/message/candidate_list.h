// A host's candidates for `natprobe punch`: the endpoints the other host may
// reach it at, written as the opaque CANDIDATES bytes the rendezvous carries
// (at most MaxRendezvousCandidates), and tagged under the peer key, which the
// server never learns. Pure code on fixed buffers.
//
// The layout (all integers big-endian):
//   version      1 byte   CandidateListVersion
//   count        1 byte   0..MaxCandidates
//   nonce        8 bytes  the writer's session nonce (its part of every
//                         connectivity check's USERNAME, punch_check.h)
//   per candidate:
//     kind       1 byte   CandidateKind (PeerReflexive is never listed)
//     family     1 byte   1 IPv4, 2 IPv6 (the STUN address family codes)
//     port       2 bytes  never 0
//     address    4 or 16 bytes, never the wildcard nor a multicast address
//   tag          16 bytes the first half of HMAC-SHA256(peer key, label,
//                         writer's role, every byte above)
//
// The writer's role is under the tag, so that a list cannot be handed back to
// its writer as the other host's; the tag covers every byte, so that neither
// the server nor anyone who saw the rendezvous ID can alter a list or make one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "message/rendezvous_codec.h"
#include "net/ip_endpoint.h"

namespace natprobe {

inline constexpr std::uint8_t CandidateListVersion = 1;
inline constexpr int MaxCandidates = 8;
inline constexpr std::size_t PunchNonceSize = 8;
inline constexpr std::size_t CandidateTagSize = 16;
inline constexpr std::size_t CandidateListHeaderSize = 2 + PunchNonceSize;
// The longest list: eight IPv6 candidates.
inline constexpr std::size_t MaxCandidateListSize =
    CandidateListHeaderSize + MaxCandidates * (4 + Ipv6AddressSize) + CandidateTagSize;
static_assert(MaxCandidateListSize <= MaxRendezvousCandidates);

// Where an endpoint comes from. The numbers are the wire's.
enum class CandidateKind : std::uint8_t {
  Host = 0,             // the socket's own address on an interface
  ServerReflexive = 1,  // the public endpoint a reflector saw
  PortMapped = 2,       // a mapping the gateway granted (PCP, NAT-PMP, UPnP)
  Predicted = 3,        // a public port guessed from the translator's allocation
  PeerReflexive = 4,    // learnt from a check's source or answer; never in a list
};

struct Candidate {
  CandidateKind kind;
  IpEndpoint endpoint;
  friend constexpr bool operator==(const Candidate&, const Candidate&) = default;
};

struct CandidateList {
  std::uint8_t nonce[PunchNonceSize];
  int count;  // 0..MaxCandidates
  Candidate candidates[MaxCandidates];
};

// The tag over the bytes of a list before its tag, as written by writer.
void ComputeCandidateListTag(const std::uint8_t* body, std::size_t length, RendezvousRole writer,
                             const std::uint8_t (&peerKey)[RendezvousKeySize],
                             std::uint8_t (&tag)[CandidateTagSize]);

// Writes list, tagged as writer's; returns its size, or 0 when capacity is
// too small or the list breaks a rule above (count, kind, family, port, address).
std::size_t WriteCandidateList(const CandidateList& list, RendezvousRole writer,
                               const std::uint8_t (&peerKey)[RendezvousKeySize], std::uint8_t* out,
                               std::size_t capacity);

enum class CandidateListParse : int {
  Accepted = 0,
  Truncated = 1,       // shorter than a header and a tag, or a candidate cut short
  BadTag = 2,          // not written by the other host in that role under this key
  UnknownVersion = 3,  //
  TooMany = 4,         // a count above MaxCandidates
  UnknownKind = 5,     // a kind this version does not list (PeerReflexive among them)
  BadAddress = 6,      // an unknown family, port 0, the wildcard or a multicast address
  Trailing = 7,        // bytes after the last candidate
};

// Checks the tag (nothing is read before it matches), then reads the list.
// writer is the role the other host has: its list tagged as ours is refused.
CandidateListParse VerifyCandidateList(const std::uint8_t* bytes, std::size_t length,
                                       RendezvousRole writer,
                                       const std::uint8_t (&peerKey)[RendezvousKeySize],
                                       CandidateList& list);

}  // namespace natprobe
