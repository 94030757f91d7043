/*
 * Turns a CandidateList into tagged bytes and back. Both directions share one tag computation and
 * the same two predicates for kinds and endpoints, so the writer refuses the candidates the reader
 * would refuse. Writing assembles the list in a stack buffer and copies it out as the last step.
 * Reading checks the tag first, then parses into a local list that replaces the caller's only when
 * every byte is accounted for.
 */
#include "message/candidate_list.h"

#include <cstring>

#include "message/byte_order.h"
#include "message/sha256.h"

namespace natprobe {
namespace {

// Part of the tagged input, so changing one character makes both hosts refuse each other's lists.
constexpr char TagLabel[] = "natprobe candidates 1";

// A candidate is an endpoint a check may be sent to: one host, one port.
bool IsUsableEndpoint(const IpEndpoint& endpoint) {
  const IpAddress& address = endpoint.address;
  if (IpAddressLength(address.family) == 0 || endpoint.port == 0) return false;
  if (IsUnspecifiedAddress(address)) return false;
  if (address.family == IpFamily::V4) {
    // 224.0.0.0/4 and the limited broadcast: not one host.
    return (address.bytes[0] & 0xF0) != 0xE0 && Ipv4HostOrder(address) != 0xFFFFFFFFu;
  }
  return address.bytes[0] != 0xFF;  // ff00::/8
}

// Relies on the listed kinds being numbered 0 to 3 without a gap, with PeerReflexive (4) above
// them.
bool IsListedKind(std::uint8_t kind) {
  return kind <= static_cast<std::uint8_t>(CandidateKind::Predicted);
}

}  // namespace

void ComputeCandidateListTag(const std::uint8_t* body, std::size_t length, RendezvousRole writer,
                             const std::uint8_t (&peerKey)[RendezvousKeySize],
                             std::uint8_t (&tag)[CandidateTagSize]) {
  const std::uint8_t role = static_cast<std::uint8_t>(writer);
  // The order is part of the format. Label and role have fixed lengths, so the body's start is
  // never ambiguous.
  const ByteSpan pieces[] = {
      {reinterpret_cast<const std::uint8_t*>(TagLabel), sizeof TagLabel - 1},
      {&role, 1},
      {body, length},
  };
  std::uint8_t mac[Sha256DigestSize];
  HmacSha256(peerKey, RendezvousKeySize, pieces, sizeof pieces / sizeof pieces[0], mac);
  std::memcpy(tag, mac, CandidateTagSize);
}

std::size_t WriteCandidateList(const CandidateList& list, RendezvousRole writer,
                               const std::uint8_t (&peerKey)[RendezvousKeySize], std::uint8_t* out,
                               std::size_t capacity) {
  if (list.count < 0 || list.count > MaxCandidates) return 0;
  // Eight IPv6 candidates fill it exactly: 10 + 8 * 20 + 16 = 186 bytes. With count checked above,
  // the writes below need no bounds test.
  std::uint8_t bytes[MaxCandidateListSize];
  bytes[0] = CandidateListVersion;
  bytes[1] = static_cast<std::uint8_t>(list.count);
  std::memcpy(bytes + 2, list.nonce, PunchNonceSize);
  std::size_t length = CandidateListHeaderSize;
  for (int i = 0; i < list.count; ++i) {
    const Candidate& candidate = list.candidates[i];
    if (!IsListedKind(static_cast<std::uint8_t>(candidate.kind))) return 0;
    if (!IsUsableEndpoint(candidate.endpoint)) return 0;
    const std::size_t size = IpAddressLength(candidate.endpoint.address.family);
    bytes[length] = static_cast<std::uint8_t>(candidate.kind);
    bytes[length + 1] = static_cast<std::uint8_t>(candidate.endpoint.address.family);
    StoreBigEndian<std::uint16_t>(bytes + length + 2, candidate.endpoint.port);
    std::memcpy(bytes + length + 4, candidate.endpoint.address.bytes, size);
    length += 4 + size;
  }
  std::uint8_t tag[CandidateTagSize];
  ComputeCandidateListTag(bytes, length, writer, peerKey, tag);
  std::memcpy(bytes + length, tag, CandidateTagSize);
  length += CandidateTagSize;
  // out is untouched until here, so a refused list leaves the caller's buffer as it was.
  if (out == nullptr || length > capacity) return 0;
  std::memcpy(out, bytes, length);
  return length;
}

CandidateListParse VerifyCandidateList(const std::uint8_t* bytes, std::size_t length,
                                       RendezvousRole writer,
                                       const std::uint8_t (&peerKey)[RendezvousKeySize],
                                       CandidateList& list) {
  // Cleared first, so that any refusal leaves an empty list.
  list = CandidateList{};
  // An empty list is 10 + 16 = 26 bytes; anything shorter would make the subtraction below wrap
  // around.
  if (bytes == nullptr || length < CandidateListHeaderSize + CandidateTagSize) {
    return CandidateListParse::Truncated;
  }
  const std::size_t bodyLength = length - CandidateTagSize;
  std::uint8_t tag[CandidateTagSize];
  ComputeCandidateListTag(bytes, bodyLength, writer, peerKey, tag);
  if (!EqualInConstantTime(tag, bytes + bodyLength, CandidateTagSize)) {
    return CandidateListParse::BadTag;
  }
  if (bytes[0] != CandidateListVersion) return CandidateListParse::UnknownVersion;
  // A matching tag proves who wrote the bytes, not that they are well formed; this bound keeps the
  // loop inside the candidates array.
  if (bytes[1] > MaxCandidates) return CandidateListParse::TooMany;
  const int count = bytes[1];
  CandidateList read{};
  std::memcpy(read.nonce, bytes + 2, PunchNonceSize);
  std::size_t at = CandidateListHeaderSize;
  for (int i = 0; i < count; ++i) {
    if (at + 4 > bodyLength) return CandidateListParse::Truncated;
    if (!IsListedKind(bytes[at])) return CandidateListParse::UnknownKind;
    const std::uint8_t family = bytes[at + 1];
    if (family != static_cast<std::uint8_t>(IpFamily::V4) &&
        family != static_cast<std::uint8_t>(IpFamily::V6)) {
      return CandidateListParse::BadAddress;
    }
    Candidate& candidate = read.candidates[i];
    candidate.kind = static_cast<CandidateKind>(bytes[at]);
    candidate.endpoint.address.family = static_cast<IpFamily>(family);
    candidate.endpoint.port = LoadBigEndian<std::uint16_t>(bytes + at + 2);
    const std::size_t size = IpAddressLength(candidate.endpoint.address.family);
    // Measured against bodyLength, so tag bytes are never read as an address. An IPv4 entry at 10
    // ends at 18, so a body of 16 is Truncated and one of 19 is Trailing.
    if (at + 4 + size > bodyLength) return CandidateListParse::Truncated;
    std::memcpy(candidate.endpoint.address.bytes, bytes + at + 4, size);
    if (!IsUsableEndpoint(candidate.endpoint)) return CandidateListParse::BadAddress;
    at += 4 + size;
  }
  if (at != bodyLength) return CandidateListParse::Trailing;
  read.count = count;
  list = read;
  return CandidateListParse::Accepted;
}

}  // namespace natprobe
