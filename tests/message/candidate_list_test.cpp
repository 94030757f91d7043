// The tagged candidate list: what one host writes the other reads back whole,
// and nothing else gets through: not an altered byte, not the list handed back
// as the other role's, not a list tagged under another key, and not a list
// that breaks a rule even when correctly tagged (the tag is computed here over
// hand-written bodies, so that each rule is reached).
#include "message/candidate_list.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace natprobe {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Grows by resize and copies in place: GCC 12 at -O2 reports a false
// -Warray-bounds for vector::insert of a small vector (message_test_util.h).
void Append(Bytes& out, const Bytes& more) {
  // The old size is read before the resize because it is the offset the new bytes go to, and
  // out.data() is taken afterwards because growing may move the storage.
  const std::size_t at = out.size();
  out.resize(at + more.size());
  // The data() of an empty vector may be null, and memcpy must not be given a null pointer even
  // for zero bytes.
  if (!more.empty()) std::memcpy(out.data() + at, more.data(), more.size());
}

// The tests tag and check with peer; other serves only as the key of a host that should be
// refused.
struct Keys {
  std::uint8_t peer[RendezvousKeySize];
  std::uint8_t other[RendezvousKeySize];
};

Keys MakeKeys() {
  Keys keys{};
  for (std::size_t i = 0; i < RendezvousKeySize; ++i) {
    // The two keys differ at every index (0xA0 against 0x10 at index 0), so a check that compared
    // only part of the key would still tell them apart.
    keys.peer[i] = static_cast<std::uint8_t>(0xA0 + i);
    keys.other[i] = static_cast<std::uint8_t>(0x10 + i);
  }
  return keys;
}

IpEndpoint V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
  // The cast matters for a first octet of 128 or more: 198 << 24 does not fit a signed int.
  // V4(198, 51, 100, 7, port) gives 0xC6336407, the first octet in the top byte.
  return IpEndpoint{MakeIpv4Address(static_cast<std::uint32_t>(a) << 24 | b << 16 | c << 8 | d),
                    port};
}

// Bytes that are not set stay zero, so V6(0x20, 0x42, 1) is 2001::42 port 1 and V6(0xFD, 3, 3) is
// fd01::3 port 3.
IpEndpoint V6(std::uint8_t first, std::uint8_t last, std::uint16_t port) {
  IpEndpoint endpoint{};
  endpoint.address.family = IpFamily::V6;
  endpoint.address.bytes[0] = first;
  endpoint.address.bytes[1] = 0x01;
  endpoint.address.bytes[15] = last;
  endpoint.port = port;
  return endpoint;
}

CandidateList MakeList(std::initializer_list<Candidate> candidates) {
  CandidateList list{};
  // The nonce is the fixed run 1, 2, 3 and so on, which the hand-written bodies below repeat byte
  // for byte.
  for (std::size_t i = 0; i < PunchNonceSize; ++i) list.nonce[i] = static_cast<std::uint8_t>(i + 1);
  // Nothing here limits the count, so the caller must stay within the array; the test for an
  // oversized list raises count by hand instead.
  for (const Candidate& c : candidates) list.candidates[list.count++] = c;
  return list;
}

Bytes Write(const CandidateList& list, RendezvousRole writer, const std::uint8_t (&key)[32]) {
  Bytes out(MaxRendezvousCandidates);
  // The writer returns the number of bytes it wrote, so shrinking to that leaves exactly the list,
  // and a refusal, which returns 0, leaves an empty vector.
  out.resize(WriteCandidateList(list, writer, key, out.data(), out.size()));
  return out;
}

// A hand-written body with its correct tag, so that the rules after the tag are reached.
Bytes Tagged(Bytes body, RendezvousRole writer, const std::uint8_t (&key)[32]) {
  std::uint8_t tag[CandidateTagSize];
  // The tag is computed over the whole body before Append changes the vector, then goes directly
  // after the body.
  ComputeCandidateListTag(body.data(), body.size(), writer, key, tag);
  Append(body, Bytes(std::begin(tag), std::end(tag)));
  return body;
}

CandidateListParse Verify(const Bytes& bytes, RendezvousRole writer,
                          const std::uint8_t (&key)[32]) {
  // An exact-size copy, so that ASan sees any read past the end.
  std::vector<std::uint8_t> exact(bytes.begin(), bytes.end());
  // The parsed list is thrown away; callers of this helper look at the verdict alone.
  CandidateList list;
  // The role passed is that of the host that wrote the list, not of the one reading it. An empty
  // input, as in the zero-length prefix, goes in as a null pointer with size 0.
  return VerifyCandidateList(exact.empty() ? nullptr : exact.data(), exact.size(), writer, key,
                             list);
}

TEST(CandidateList, RoundTripsBothFamiliesAndRoles) {
  const Keys keys = MakeKeys();
  struct Case {
    const char* name;
    CandidateList list;
    // The size is 10 bytes of version, count and nonce, then 8 for each IPv4 or 20 for each IPv6
    // candidate, then the 16-byte tag. The mixed list takes 10 + 24 + 20 + 16 = 70 bytes, and
    // eight IPv6 candidates take 10 + 160 + 16 = 186.
    std::size_t size;
  } const cases[] = {
      {"no candidate", MakeList({}), 10 + 16},
      {"one IPv4 host", MakeList({{CandidateKind::Host, V4(192, 168, 1, 20, 40000)}}), 10 + 8 + 16},
      {"every kind, both families",
       MakeList({{CandidateKind::Host, V4(10, 0, 0, 2, 5000)},
                 {CandidateKind::ServerReflexive, V4(198, 51, 100, 7, 61000)},
                 {CandidateKind::PortMapped, V6(0x20, 0x42, 1)},
                 {CandidateKind::Predicted, V4(198, 51, 100, 7, 61002)}}),
       10 + 3 * 8 + 20 + 16},
      {"eight IPv6, the longest list",
       MakeList({{CandidateKind::Host, V6(0x20, 1, 1)},
                 {CandidateKind::Host, V6(0x20, 2, 2)},
                 {CandidateKind::Host, V6(0xFD, 3, 3)},
                 {CandidateKind::ServerReflexive, V6(0x20, 4, 4)},
                 {CandidateKind::ServerReflexive, V6(0x20, 5, 65535)},
                 {CandidateKind::PortMapped, V6(0x20, 6, 6)},
                 {CandidateKind::Predicted, V6(0x20, 7, 7)},
                 {CandidateKind::Predicted, V6(0x20, 8, 8)}}),
       MaxCandidateListSize},
  };
  for (const Case& c : cases) {
    for (const RendezvousRole role : {RendezvousRole::Maker, RendezvousRole::Taker}) {
      SCOPED_TRACE(c.name);
      const Bytes bytes = Write(c.list, role, keys.peer);
      ASSERT_EQ(bytes.size(), c.size);
      CandidateList read;
      ASSERT_EQ(VerifyCandidateList(bytes.data(), bytes.size(), role, keys.peer, read),
                CandidateListParse::Accepted);
      EXPECT_EQ(std::memcmp(read.nonce, c.list.nonce, PunchNonceSize), 0);
      // This has to stop the test on a mismatch, since the loop below indexes both lists by
      // read.count.
      ASSERT_EQ(read.count, c.list.count);
      for (int i = 0; i < read.count; ++i) EXPECT_EQ(read.candidates[i], c.list.candidates[i]);
    }
  }
}

// A round trip would still pass if writer and reader shared the same layout mistake; comparing
// with literal bytes pins the order and width of the fields. Port 61000 is 0xEE48, high byte
// first.
TEST(CandidateList, WrittenBytesAreTheLayout) {
  const Keys keys = MakeKeys();
  const Bytes bytes =
      Write(MakeList({{CandidateKind::ServerReflexive, V4(198, 51, 100, 7, 61000)}}),
            RendezvousRole::Taker, keys.peer);
  const Bytes body = {
      0x01, 0x01,                                      // version 1, one candidate
      0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // the nonce
      0x01, 0x01, 0xEE, 0x48,                          // server-reflexive, IPv4, port 61000
      198,  51,   100,  7,                             // the address
  };
  // The expected tag comes from ComputeCandidateListTag, so this checks what the tag covers and
  // where it sits, not how it is calculated.
  EXPECT_EQ(bytes, Tagged(body, RendezvousRole::Taker, keys.peer));
}

TEST(CandidateList, EveryAlteredByteAndEveryOtherSignerFails) {
  const Keys keys = MakeKeys();
  const Bytes good = Write(MakeList({{CandidateKind::Host, V4(10, 0, 0, 2, 5000)},
                                     {CandidateKind::ServerReflexive, V6(0x20, 9, 3478)}}),
                           RendezvousRole::Maker, keys.peer);
  // The untouched list must pass first, or the refusals below would prove nothing.
  ASSERT_EQ(Verify(good, RendezvousRole::Maker, keys.peer), CandidateListParse::Accepted);
  for (std::size_t i = 0; i < good.size(); ++i) {
    // The lowest and the highest bit of each byte are tried in turn.
    for (const int flip : {0x01, 0x80}) {
      Bytes altered = good;
      altered[i] = static_cast<std::uint8_t>(altered[i] ^ flip);
      // BadTag is required even where the altered byte would break another rule. Flipping 0x01 in
      // byte 0 turns version 1 into 0, and an UnknownVersion here would mean that the body was
      // read before its tag was checked.
      EXPECT_EQ(Verify(altered, RendezvousRole::Maker, keys.peer), CandidateListParse::BadTag)
          << "byte " << i << " flipped by " << flip;
    }
  }
  // The maker's list handed back to the maker as the taker's, and a list
  // tagged by a host that does not hold this code's peer key.
  EXPECT_EQ(Verify(good, RendezvousRole::Taker, keys.peer), CandidateListParse::BadTag);
  EXPECT_EQ(Verify(good, RendezvousRole::Maker, keys.other), CandidateListParse::BadTag);
  // Every shorter prefix: too short for a tag, or a tag that no longer matches.
  for (std::size_t length = 0; length < good.size(); ++length) {
    const Bytes prefix(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(length));
    const CandidateListParse result = Verify(prefix, RendezvousRole::Maker, keys.peer);
    // Either verdict will do, so the test does not fix the length at which a prefix becomes long
    // enough to hold a tag.
    EXPECT_TRUE(result == CandidateListParse::Truncated || result == CandidateListParse::BadTag)
        << length;
  }
}

TEST(CandidateList, CorrectlyTaggedBodiesThatBreakARuleAreRefused) {
  const Keys keys = MakeKeys();
  const Bytes nonce = {1, 2, 3, 4, 5, 6, 7, 8};
  // Count is passed apart from the candidate bytes so that the two can disagree, as in the case
  // that declares two candidates and gives one.
  auto body = [&](std::uint8_t version, std::uint8_t count, Bytes candidates) {
    Bytes b = {version, count};
    Append(b, nonce);
    Append(b, candidates);
    return b;
  };
  Bytes nineHosts;
  // All nine are well formed (0x1388 is port 5000), so the count is the one rule this body breaks.
  for (int i = 0; i < 9; ++i) Append(nineHosts, {0, 1, 0x13, 0x88, 10, 0, 0, 2});
  // Each refused body departs from the good one in the field its name tells. Family 2 over IPv4
  // bytes is Truncated, not BadAddress, because an IPv6 address needs 16 bytes and 4 remain.
  struct Case {
    const char* name;
    Bytes body;
    CandidateListParse expected;
  } const cases[] = {
      {"a good one", body(1, 1, {0, 1, 0x13, 0x88, 10, 0, 0, 2}), CandidateListParse::Accepted},
      {"version 2", body(2, 1, {0, 1, 0x13, 0x88, 10, 0, 0, 2}),
       CandidateListParse::UnknownVersion},
      {"nine candidates", body(1, 9, nineHosts), CandidateListParse::TooMany},
      {"count says two, one given", body(1, 2, {0, 1, 0x13, 0x88, 10, 0, 0, 2}),
       CandidateListParse::Truncated},
      {"address cut short", body(1, 1, {0, 1, 0x13, 0x88, 10, 0, 0}),
       CandidateListParse::Truncated},
      {"IPv6 family, IPv4 length", body(1, 1, {0, 2, 0x13, 0x88, 10, 0, 0, 2}),
       CandidateListParse::Truncated},
      {"kind 4 (peer-reflexive)", body(1, 1, {4, 1, 0x13, 0x88, 10, 0, 0, 2}),
       CandidateListParse::UnknownKind},
      {"kind 0xFF", body(1, 1, {0xFF, 1, 0x13, 0x88, 10, 0, 0, 2}),
       CandidateListParse::UnknownKind},
      {"family 3", body(1, 1, {0, 3, 0x13, 0x88, 10, 0, 0, 2}), CandidateListParse::BadAddress},
      {"port 0", body(1, 1, {0, 1, 0x00, 0x00, 10, 0, 0, 2}), CandidateListParse::BadAddress},
      {"0.0.0.0", body(1, 1, {0, 1, 0x13, 0x88, 0, 0, 0, 0}), CandidateListParse::BadAddress},
      {"multicast 239.255.255.250", body(1, 1, {0, 1, 0x07, 0x6C, 239, 255, 255, 250}),
       CandidateListParse::BadAddress},
      {"broadcast", body(1, 1, {0, 1, 0x13, 0x88, 255, 255, 255, 255}),
       CandidateListParse::BadAddress},
      {"IPv6 multicast",
       body(1, 1, {0, 2, 0x13, 0x88, 0xFF, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
       CandidateListParse::BadAddress},
      {"a byte after the last candidate", body(1, 1, {0, 1, 0x13, 0x88, 10, 0, 0, 2, 0}),
       CandidateListParse::Trailing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Tag and check use the same role and key, so the verdict comes from the rules behind the tag.
    EXPECT_EQ(
        Verify(Tagged(c.body, RendezvousRole::Taker, keys.peer), RendezvousRole::Taker, keys.peer),
        c.expected);
  }
}

TEST(CandidateList, WriterRefusesWhatAReaderWould) {
  const Keys keys = MakeKeys();
  std::uint8_t out[MaxRendezvousCandidates];
  CandidateList tooMany = MakeList({});
  // Count alone is raised; no candidate is stored.
  tooMany.count = MaxCandidates + 1;
  const CandidateList refused[] = {
      tooMany,
      MakeList({{CandidateKind::PeerReflexive, V4(10, 0, 0, 2, 5000)}}),
      MakeList({{CandidateKind::Host, V4(10, 0, 0, 2, 0)}}),
      MakeList({{CandidateKind::Host, V4(0, 0, 0, 0, 5000)}}),
      MakeList({{CandidateKind::Host, IpEndpoint{}}}),
  };
  for (const CandidateList& list : refused) {
    EXPECT_EQ(WriteCandidateList(list, RendezvousRole::Maker, keys.peer, out, sizeof out), 0u);
  }
  // A buffer one byte short.
  const CandidateList one = MakeList({{CandidateKind::Host, V4(10, 0, 0, 2, 5000)}});
  // One IPv4 candidate needs 10 + 8 + 16 = 34 bytes; with 33 the writer reports 0 rather than a
  // partial length.
  EXPECT_EQ(WriteCandidateList(one, RendezvousRole::Maker, keys.peer, out, 33), 0u);
  EXPECT_EQ(WriteCandidateList(one, RendezvousRole::Maker, keys.peer, out, 34), 34u);
}

}  // namespace
}  // namespace natprobe
