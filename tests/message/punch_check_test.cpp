// The connectivity checks: a check the maker writes is a check to the taker of
// the same session and to no one else (not the maker itself, not a taker of
// another session, not a holder of another key); an answer carries the source
// back; and no altered or cut datagram reads as a check or an answer.
#include "message/punch_check.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "message/modern_codec.h"

namespace natprobe {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t TransactionId[ModernTransactionIdSize] = {1, 2, 3, 4,  5,  6,
                                                                 7, 8, 9, 10, 11, 12};

// Both ends of one session, and variants that differ in one part.
struct Sessions {
  PunchSession maker, taker, takerOfAnotherSession, makerWithAnotherKey;
};

Sessions MakeSessions() {
  Sessions s{};
  s.maker.self = RendezvousRole::Maker;
  s.taker.self = RendezvousRole::Taker;
  for (std::size_t i = 0; i < PunchNonceSize; ++i) {
    s.maker.selfNonce[i] = s.taker.peerNonce[i] = static_cast<std::uint8_t>(0x10 + i);
    s.taker.selfNonce[i] = s.maker.peerNonce[i] = static_cast<std::uint8_t>(0xE0 + i);
  }
  for (std::size_t i = 0; i < RendezvousKeySize; ++i) {
    s.maker.peerKey[i] = s.taker.peerKey[i] = static_cast<std::uint8_t>(i * 7);
  }
  s.takerOfAnotherSession = s.taker;
  s.takerOfAnotherSession.selfNonce[3] ^= 1;
  s.makerWithAnotherKey = s.maker;
  s.makerWithAnotherKey.peerKey[0] ^= 1;
  return s;
}

Bytes Request(const PunchSession& from) {
  Bytes out(256);
  out.resize(WritePunchRequest(from, TransactionId, out.data(), out.size()));
  return out;
}

Bytes Answer(const PunchSession& from, const IpEndpoint& source) {
  Bytes out(256);
  out.resize(WritePunchAnswer(from, TransactionId, source, out.data(), out.size()));
  return out;
}

PunchRead Read(const PunchSession& at, const Bytes& bytes, PunchMessage& message) {
  const Bytes exact(bytes);  // exactly its size, for ASan
  return ReadPunchMessage(at, exact.empty() ? nullptr : exact.data(), exact.size(), message);
}

IpEndpoint V6Source() {
  IpEndpoint source{};
  source.address.family = IpFamily::V6;
  source.address.bytes[0] = 0x20;
  source.address.bytes[15] = 0x42;
  source.port = 50123;
  return source;
}

TEST(PunchCheck, UsernameNamesReceiverThenSender) {
  const Sessions s = MakeSessions();
  char username[PunchUsernameSize];
  WritePunchUsername(RendezvousRole::Taker, s.taker.selfNonce, RendezvousRole::Maker,
                     s.maker.selfNonce, username);
  EXPECT_EQ(std::string(username, PunchUsernameSize),
            "taker-e0e1e2e3e4e5e6e7:maker-1011121314151617");
}

TEST(PunchCheck, RequestReachesOnlyTheOtherHostOfTheSession) {
  const Sessions s = MakeSessions();
  const Bytes request = Request(s.maker);
  ASSERT_EQ(request.size(), PunchRequestSize);
  struct Case {
    const char* name;
    const PunchSession* reader;
    PunchRead expected;
  } const cases[] = {
      {"the taker", &s.taker, PunchRead::Request},
      {"the maker itself (reflected)", &s.maker, PunchRead::WrongDirection},
      {"a taker of another session", &s.takerOfAnotherSession, PunchRead::WrongDirection},
      {"a holder of another key", &s.makerWithAnotherKey, PunchRead::BadSignature},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PunchMessage message;
    EXPECT_EQ(Read(*c.reader, request, message), c.expected);
    if (c.expected == PunchRead::Request) {
      EXPECT_EQ(std::memcmp(message.transactionId, TransactionId, sizeof TransactionId), 0);
    }
  }
}

TEST(PunchCheck, AnswerCarriesTheSourceInBothFamilies) {
  const Sessions s = MakeSessions();
  const IpEndpoint sources[] = {{MakeIpv4Address(0xC6336407), 61000}, V6Source()};
  const std::size_t sizes[] = {76, MaxPunchAnswerSize};
  for (int i = 0; i < 2; ++i) {
    const Bytes answer = Answer(s.taker, sources[i]);
    ASSERT_EQ(answer.size(), sizes[i]);
    EXPECT_LT(answer.size(), PunchRequestSize);  // never more than the request it answers
    PunchMessage message;
    ASSERT_EQ(Read(s.maker, answer, message), PunchRead::Answer);
    EXPECT_EQ(message.mapped, sources[i]);
    EXPECT_EQ(std::memcmp(message.transactionId, TransactionId, sizeof TransactionId), 0);
    EXPECT_EQ(Read(s.makerWithAnotherKey, answer, message), PunchRead::BadSignature);
  }
}

TEST(PunchCheck, UnsignedOrForeignMessagesAreNotChecks) {
  const Sessions s = MakeSessions();
  // A plain binding request with FINGERPRINT, as any STUN client sends it.
  ModernMessage plain;
  MakeModernBindingRequest(plain, TransactionId, ModernRequestOptions{});
  Bytes plainBytes(128);
  plainBytes.resize(SerializeModernMessage(plain, plainBytes.data(), plainBytes.size()));
  // A signed request whose FINGERPRINT was left off.
  Bytes noFingerprint = Request(s.maker);
  noFingerprint.resize(noFingerprint.size() - 8);
  noFingerprint[3] = static_cast<std::uint8_t>(noFingerprint[3] - 8);
  struct Case {
    const char* name;
    Bytes bytes;
    PunchRead expected;
  } const cases[] = {
      {"unsigned binding request", plainBytes, PunchRead::BadSignature},
      {"no FINGERPRINT", noFingerprint, PunchRead::NotCheck},
      {"classic binding request",
       Bytes{0x00, 0x01, 0x00, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
       PunchRead::NotCheck},
      {"empty", Bytes{}, PunchRead::NotCheck},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PunchMessage message;
    EXPECT_EQ(Read(s.taker, c.bytes, message), c.expected);
  }
}

TEST(PunchCheck, NoAlteredOrCutDatagramReadsAsACheck) {
  const Sessions s = MakeSessions();
  const Bytes datagrams[] = {Request(s.maker), Answer(s.maker, V6Source())};
  for (const Bytes& good : datagrams) {
    for (std::size_t i = 0; i < good.size(); ++i) {
      Bytes altered = good;
      altered[i] = static_cast<std::uint8_t>(altered[i] ^ 0x04);
      PunchMessage message;
      const PunchRead read = Read(s.taker, altered, message);
      EXPECT_TRUE(read != PunchRead::Request && read != PunchRead::Answer) << "byte " << i;
    }
    for (std::size_t length = 0; length < good.size(); ++length) {
      const Bytes prefix(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(length));
      PunchMessage message;
      EXPECT_EQ(Read(s.taker, prefix, message), PunchRead::NotCheck) << length;
    }
  }
}

}  // namespace
}  // namespace natprobe
