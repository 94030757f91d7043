// The rendezvous: the code and the keys derived from it, the messages, the
// table's rules (who may fill a slot, what a third party can learn or change,
// expiry, the limits under a flood of sources), and the reflector serving it
// on loopback only when asked, answering only the sender.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "message/candidate_list.h"
#include "message/message_integrity.h"
#include "message/modern_codec.h"
#include "message/rendezvous_codec.h"
#include "net/socket_layer.h"
#include "reflector/reflector.h"
#include "reflector/rendezvous_table.h"

namespace natprobe {
namespace {

RendezvousKeys KeysOf(const char* typed) {
  char canonical[CodeLetters + 1];
  EXPECT_TRUE(NormalizeRendezvousCode(typed, canonical)) << typed;
  return DeriveRendezvousKeys(canonical);
}

IpEndpoint V4(std::uint32_t address, std::uint16_t port) {
  return IpEndpoint{MakeIpv4Address(address), port};
}

TEST(RendezvousCode, MadeTypedAndNormalized) {
  char code[CodeTextSize];
  ASSERT_TRUE(MakeRendezvousCode(code));
  EXPECT_EQ(std::strlen(code), 11u);
  EXPECT_EQ(code[5], '-');
  char canonical[CodeLetters + 1];
  EXPECT_TRUE(NormalizeRendezvousCode(code, canonical));
  char second[CodeTextSize];
  ASSERT_TRUE(MakeRendezvousCode(second));
  EXPECT_STRNE(code, second);  // 50 random bits: a repeat would be a broken source

  struct Case {
    const char* typed;
    const char* canonical;  // null: refused
  } const cases[] = {
      {"7KQ2M-X9D4F", "7KQ2MX9D4F"}, {"7kq2mx9d4f", "7KQ2MX9D4F"},  // any case, no dash
      {"7KQ2M X9D4F", "7KQ2MX9D4F"},                                // a space for the dash
      {"OIL2M-X9D4F", "0112MX9D4F"},                                // letters mistaken for digits
      {"7KQ2M-X9D4", nullptr},                                      // too short
      {"7KQ2M-X9D4FF", nullptr},                                    // too long
      {"7KQ2M-X9D4U", nullptr},                                     // U is not in the alphabet
      {"7KQ2M-X9D4!", nullptr},      {"", nullptr},
  };
  for (const Case& c : cases) {
    char out[CodeLetters + 1] = {};
    EXPECT_EQ(NormalizeRendezvousCode(c.typed, out), c.canonical != nullptr) << c.typed;
    if (c.canonical != nullptr) {
      EXPECT_STREQ(out, c.canonical) << c.typed;
    }
  }
}

TEST(RendezvousCode, KeysFollowTheCodeAndStayApart) {
  const RendezvousKeys a = KeysOf("7KQ2M-X9D4F");
  const RendezvousKeys typedOtherwise = KeysOf("7kq2mx9d4f");
  const RendezvousKeys b = KeysOf("7KQ2M-X9D4G");
  EXPECT_EQ(std::memcmp(&a, &typedOtherwise, sizeof a), 0);
  EXPECT_NE(std::memcmp(a.id, b.id, RendezvousIdSize), 0);
  // The server derives its key from the ID; the peer key is not derivable
  // from anything the server sees.
  std::uint8_t serverKey[RendezvousKeySize];
  DeriveRendezvousServerKey(a.id, serverKey);
  EXPECT_EQ(std::memcmp(serverKey, a.serverKey, sizeof serverKey), 0);
  EXPECT_NE(std::memcmp(a.serverKey, a.peerKey, RendezvousKeySize), 0);
}

// A request of one host, as it would send it.
struct Host {
  RendezvousKeys keys;
  RendezvousRole role;
  IpEndpoint source;
  std::string candidates;

  std::size_t Request(std::uint8_t (&out)[DatagramBufferSize], std::uint8_t tag = 0) const {
    RendezvousRequest request{};
    std::memset(request.transactionId, tag, sizeof request.transactionId);
    std::memcpy(request.id, keys.id, RendezvousIdSize);
    request.role = role;
    std::memcpy(request.candidates, candidates.data(), candidates.size());
    request.candidatesLength = static_cast<std::uint16_t>(candidates.size());
    return WriteRendezvousRequest(request, keys.serverKey, out, sizeof out);
  }
};

// One exchange with the table: the parsed answer, or the outcome without one.
struct Exchange {
  RendezvousOutcome outcome;
  std::size_t requestLength;
  std::size_t answerLength;
  RendezvousAnswer answer;
};

// The other host's candidate list as an answer carries it.
std::string PeerList(const RendezvousAnswer& answer) {
  return std::string(reinterpret_cast<const char*>(answer.peerCandidates),
                     answer.peerCandidatesLength);
}

Exchange Meet(RendezvousTable& table, const Host& host, std::uint64_t now,
              const IpEndpoint* from = nullptr) {
  std::uint8_t request[DatagramBufferSize];
  Exchange exchange{};
  exchange.requestLength = host.Request(request);
  std::uint8_t response[DatagramBufferSize];
  exchange.answerLength = table.Handle(from != nullptr ? *from : host.source, request,
                                       exchange.requestLength, now, response, exchange.outcome);
  if (exchange.answerLength > 0) {
    EXPECT_EQ(ParseRendezvousAnswer(response, exchange.answerLength, host.keys.serverKey,
                                    exchange.answer),
              RendezvousParse::Accepted);
  }
  return exchange;
}

TEST(RendezvousTable, TwoHostsMeetAndLearnOnlyEachOther) {
  RendezvousTable table;
  const RendezvousKeys keys = KeysOf("7KQ2M-X9D4F");
  const Host maker{keys, RendezvousRole::Maker, V4(0xCB007101, 40001), "maker's list"};
  const Host taker{keys, RendezvousRole::Taker, V4(0xC6336402, 50002), "taker's list"};

  const Exchange first = Meet(table, maker, 1000);
  ASSERT_EQ(first.outcome, RendezvousOutcome::Answered);
  EXPECT_TRUE(first.answer.success);
  EXPECT_FALSE(first.answer.peerPresent);
  EXPECT_EQ(first.answer.mapped, maker.source);
  EXPECT_EQ(first.answer.expiresSeconds, 60u);
  EXPECT_LE(first.answerLength, first.requestLength);

  const Exchange second = Meet(table, taker, 2000);
  ASSERT_TRUE(second.answer.peerPresent);
  EXPECT_EQ(second.answer.peerSource, maker.source);
  EXPECT_EQ(PeerList(second.answer), maker.candidates);
  EXPECT_EQ(second.answer.expiresSeconds, 59u);
  EXPECT_LE(second.answerLength, second.requestLength);

  const Exchange again = Meet(table, maker, 3000);
  ASSERT_TRUE(again.answer.peerPresent);
  EXPECT_EQ(again.answer.peerSource, taker.source);

  // Another code is another meeting: nothing of this one shows there.
  const Host stranger{KeysOf("ABCDE-FGHJK"), RendezvousRole::Taker, V4(0xC6336409, 1234), "x"};
  const Exchange elsewhere = Meet(table, stranger, 3000);
  EXPECT_TRUE(elsewhere.answer.success);
  EXPECT_FALSE(elsewhere.answer.peerPresent);
  EXPECT_EQ(table.OpenMeetings(3000), 2);
}

TEST(RendezvousTable, AThirdPartyCannotTakeOverReadOrForge) {
  RendezvousTable table;
  const RendezvousKeys keys = KeysOf("7KQ2M-X9D4F");
  const Host maker{keys, RendezvousRole::Maker, V4(0xCB007101, 40001), "maker's list"};
  const Host taker{keys, RendezvousRole::Taker, V4(0xC6336402, 50002), "taker's list"};
  Meet(table, maker, 0);
  Meet(table, taker, 0);

  // Someone who saw the ID on the way signs as the server expects, but from
  // another source: both slots are taken, and it learns nothing.
  const IpEndpoint attacker = V4(0xC0000263, 6666);
  for (const RendezvousRole role : {RendezvousRole::Maker, RendezvousRole::Taker}) {
    Host impostor{keys, role, attacker, "impostor's list"};
    const Exchange exchange = Meet(table, impostor, 10);
    EXPECT_EQ(exchange.outcome, RendezvousOutcome::Refused);
    EXPECT_FALSE(exchange.answer.success);
    EXPECT_EQ(exchange.answer.errorCode, 403);
    EXPECT_FALSE(exchange.answer.peerPresent);
  }
  // The same source port from another address, or another port of the same
  // address, is another source.
  const IpEndpoint otherPort = V4(0xCB007101, 40002);
  EXPECT_EQ(Meet(table, maker, 10, &otherPort).answer.errorCode, 403);
  // The hosts still see each other as before.
  const Exchange check = Meet(table, taker, 20);
  EXPECT_EQ(check.answer.peerSource, maker.source);
  EXPECT_EQ(PeerList(check.answer), maker.candidates);

  // Without the ID's key a request gets no answer at all: a wrong key, a
  // changed byte, an unpadded request, an attribute that would ask for
  // another destination.
  std::uint8_t request[DatagramBufferSize];
  const std::size_t length = maker.Request(request);
  std::uint8_t response[DatagramBufferSize];
  RendezvousOutcome outcome{};
  {
    Host wrongKey = maker;
    std::memset(wrongKey.keys.serverKey, 0x55, RendezvousKeySize);
    std::uint8_t forged[DatagramBufferSize];
    const std::size_t forgedLength = wrongKey.Request(forged);
    EXPECT_EQ(table.Handle(maker.source, forged, forgedLength, 30, response, outcome), 0u);
    EXPECT_EQ(outcome, RendezvousOutcome::Dropped);
  }
  for (std::size_t at : {std::size_t{25}, std::size_t{40}, length - 20}) {
    std::uint8_t altered[DatagramBufferSize];
    std::memcpy(altered, request, length);
    altered[at] ^= 0x10;
    EXPECT_EQ(table.Handle(maker.source, altered, length, 30, response, outcome), 0u) << at;
    EXPECT_EQ(outcome, RendezvousOutcome::Dropped);
  }
  {
    // A short request would get an answer larger than itself.
    ModernMessage binding{};
    const std::uint8_t id[ModernTransactionIdSize] = {};
    MakeModernBindingRequest(binding, id, {});
    std::uint8_t shortRequest[DatagramBufferSize];
    std::size_t shortLength = SerializeModernMessage(binding, shortRequest, sizeof shortRequest);
    shortRequest[0] = static_cast<std::uint8_t>(RendezvousRequestType >> 8);
    shortRequest[1] = static_cast<std::uint8_t>(RendezvousRequestType);
    EXPECT_EQ(table.Handle(maker.source, shortRequest, shortLength, 30, response, outcome), 0u);
    EXPECT_EQ(outcome, RendezvousOutcome::Dropped);
  }
  {
    // RESPONSE-PORT (or any comprehension-required attribute the method does
    // not define) makes the request malformed: nothing can name a destination.
    RendezvousRequest withPort{};
    std::memcpy(withPort.id, keys.id, RendezvousIdSize);
    std::uint8_t crafted[DatagramBufferSize];
    std::size_t craftedLength =
        WriteRendezvousRequest(withPort, keys.serverKey, crafted, sizeof crafted);
    // Replace the PADDING attribute's type (right after ID, ROLE and an empty
    // CANDIDATES) with RESPONSE-PORT and sign again.
    const std::size_t paddingAt = 20 + 20 + 8 + 4;
    ASSERT_EQ(crafted[paddingAt], 0x00);
    ASSERT_EQ(crafted[paddingAt + 1], 0x26);
    crafted[paddingAt + 1] = 0x27;
    craftedLength -= 44;  // drop the signature and FINGERPRINT
    crafted[2] = static_cast<std::uint8_t>((craftedLength - 20) >> 8);
    crafted[3] = static_cast<std::uint8_t>(craftedLength - 20);
    craftedLength = AppendIntegritySha256(crafted, craftedLength, sizeof crafted, keys.serverKey,
                                          RendezvousKeySize, true);
    ASSERT_GT(craftedLength, 0u);
    EXPECT_EQ(table.Handle(maker.source, crafted, craftedLength, 30, response, outcome), 0u);
    EXPECT_EQ(outcome, RendezvousOutcome::Dropped);
  }
  // An answer the server did not sign (another key) is not believed.
  RendezvousAnswer forgedAnswer{};
  forgedAnswer.success = true;
  forgedAnswer.mapped = attacker;
  forgedAnswer.peerPresent = true;
  forgedAnswer.peerSource = attacker;
  std::uint8_t otherKey[RendezvousKeySize] = {1};
  const std::size_t forgedLength =
      WriteRendezvousAnswer(forgedAnswer, otherKey, response, sizeof response);
  RendezvousAnswer parsed{};
  EXPECT_EQ(ParseRendezvousAnswer(response, forgedLength, keys.serverKey, parsed),
            RendezvousParse::BadIntegrity);
  const RendezvousCounters counters = table.Counters();
  EXPECT_EQ(counters.slotTaken, 3u);
  EXPECT_EQ(counters.dropped, 6u);
}

// A host's real list: tagged under the peer key of its code, as its writer.
std::string ListOf(const RendezvousKeys& keys, RendezvousRole role, std::uint32_t address) {
  CandidateList list{};
  std::memset(list.nonce, 0x5A, sizeof list.nonce);
  list.count = 1;
  list.candidates[0] = Candidate{CandidateKind::ServerReflexive, V4(address, 40001)};
  std::uint8_t bytes[MaxRendezvousCandidates];
  const std::size_t length = WriteCandidateList(list, role, keys.peerKey, bytes, sizeof bytes);
  EXPECT_GT(length, 0u);
  return std::string(reinterpret_cast<const char*>(bytes), length);
}

CandidateListParse Verify(const RendezvousAnswer& answer, RendezvousRole writer,
                          const RendezvousKeys& keys) {
  CandidateList list{};
  return VerifyCandidateList(answer.peerCandidates, answer.peerCandidatesLength, writer,
                             keys.peerKey, list);
}

// Someone who has the ID (it travels in the clear) but not the code: it can
// take a slot nobody holds yet and so keep the real taker out (403), but it
// cannot read a list it could alter unnoticed nor pass one off as the taker's.
// Codes near the real one are other meetings altogether.
TEST(RendezvousTable, TheIdAloneCannotPassOffCandidates) {
  RendezvousTable table;
  const RendezvousKeys keys = KeysOf("7KQ2M-X9D4F");
  const Host maker{keys, RendezvousRole::Maker, V4(0xCB007101, 40001),
                   ListOf(keys, RendezvousRole::Maker, 0xCB007101)};
  ASSERT_EQ(Meet(table, maker, 0).outcome, RendezvousOutcome::Answered);

  // The interloper computes the server key from the ID; for a peer key it has
  // nothing better than a guess (here: another code's).
  RendezvousKeys interloperKeys = keys;
  std::memcpy(interloperKeys.peerKey, KeysOf("ABCDE-FGHJK").peerKey, RendezvousKeySize);
  const Host interloper{interloperKeys, RendezvousRole::Taker, V4(0xC0000263, 6666),
                        ListOf(interloperKeys, RendezvousRole::Taker, 0xC0000263)};
  const Exchange taken = Meet(table, interloper, 10);
  ASSERT_TRUE(taken.answer.peerPresent);
  // What it reads is the maker's list as the maker tagged it: any byte it
  // changed before handing it on would break the tag.
  ASSERT_EQ(Verify(taken.answer, RendezvousRole::Maker, keys), CandidateListParse::Accepted);
  for (std::size_t at = 0; at < taken.answer.peerCandidatesLength; ++at) {
    RendezvousAnswer altered = taken.answer;
    altered.peerCandidates[at] ^= 0x01;
    EXPECT_EQ(Verify(altered, RendezvousRole::Maker, keys), CandidateListParse::BadTag) << at;
  }
  // The maker sees its list for what it is; the real taker is kept out.
  const Exchange seen = Meet(table, maker, 20);
  ASSERT_TRUE(seen.answer.peerPresent);
  EXPECT_EQ(Verify(seen.answer, RendezvousRole::Taker, keys), CandidateListParse::BadTag);
  const Host taker{keys, RendezvousRole::Taker, V4(0xC6336402, 50002),
                   ListOf(keys, RendezvousRole::Taker, 0xC6336402)};
  EXPECT_EQ(Meet(table, taker, 30).answer.errorCode, 403);
  // The maker's own list handed back to it as the taker's is refused too: the writer's role
  // is under the tag.
  RendezvousAnswer handedBack = seen.answer;
  std::memcpy(handedBack.peerCandidates, maker.candidates.data(), maker.candidates.size());
  handedBack.peerCandidatesLength = static_cast<std::uint16_t>(maker.candidates.size());
  EXPECT_EQ(Verify(handedBack, RendezvousRole::Taker, keys), CandidateListParse::BadTag);

  // Near misses of the code: each is a meeting of its own, where nobody is.
  for (const char* near : {"7KQ2M-X9D4G", "X9D4F-7KQ2M", "7KQ2M-7KQ2M", "7KQ2N-X9D4F"}) {
    const Host guess{KeysOf(near), RendezvousRole::Taker, V4(0xC0000264, 7777), "g"};
    const Exchange miss = Meet(table, guess, 40);
    EXPECT_TRUE(miss.answer.success) << near;
    EXPECT_FALSE(miss.answer.peerPresent) << near;
  }
}

// A request seen on the way and sent again: from another source it is refused
// (403); from its own source it only repeats what the owner said; after the
// meeting's end it opens an empty meeting whose answer tells nothing.
TEST(RendezvousTable, ReplaysChangeNothing) {
  RendezvousTable table;
  const RendezvousKeys keys = KeysOf("7KQ2M-X9D4F");
  const Host maker{keys, RendezvousRole::Maker, V4(0xCB007101, 40001), "maker's list"};
  const Host taker{keys, RendezvousRole::Taker, V4(0xC6336402, 50002), "taker's list"};
  Meet(table, maker, 0);
  Meet(table, taker, 0);
  std::uint8_t captured[DatagramBufferSize];
  const std::size_t length = maker.Request(captured);
  const std::uint64_t openedBefore = table.Counters().opened;

  struct Case {
    const char* name;
    IpEndpoint from;
    std::uint64_t now;
    RendezvousOutcome outcome;
    std::uint16_t errorCode;  // when refused
    bool peerPresent;         // when answered
  } const cases[] = {
      {"from another source", V4(0xC0000263, 6666), 100, RendezvousOutcome::Refused, 403, false},
      {"from the maker's port on another address", V4(0xC0000263, 40001), 100,
       RendezvousOutcome::Refused, 403, false},
      {"from the maker's own source", maker.source, 200, RendezvousOutcome::Answered, 0, true},
  };
  for (const Case& c : cases) {
    std::uint8_t response[DatagramBufferSize];
    RendezvousOutcome outcome{};
    const std::size_t answerLength =
        table.Handle(c.from, captured, length, c.now, response, outcome);
    ASSERT_GT(answerLength, 0u) << c.name;
    EXPECT_EQ(outcome, c.outcome) << c.name;
    RendezvousAnswer answer{};
    ASSERT_EQ(ParseRendezvousAnswer(response, answerLength, keys.serverKey, answer),
              RendezvousParse::Accepted);
    EXPECT_EQ(answer.errorCode, c.errorCode) << c.name;
    EXPECT_EQ(answer.peerPresent, c.peerPresent) << c.name;
  }
  EXPECT_EQ(table.Counters().opened, openedBefore);
  const Exchange check = Meet(table, taker, 300);
  EXPECT_EQ(check.answer.peerSource, maker.source);
  EXPECT_EQ(PeerList(check.answer), maker.candidates);

  // After the meeting's end, a replay from anywhere finds nobody.
  std::uint8_t response[DatagramBufferSize];
  RendezvousOutcome outcome{};
  const std::size_t late = table.Handle(V4(0xC0000263, 6666), captured, length,
                                        RendezvousLifetimeMilliseconds, response, outcome);
  RendezvousAnswer answer{};
  ASSERT_EQ(ParseRendezvousAnswer(response, late, keys.serverKey, answer),
            RendezvousParse::Accepted);
  EXPECT_TRUE(answer.success);
  EXPECT_FALSE(answer.peerPresent);
}

TEST(RendezvousTable, MeetingsExpireAndTheLimitsHoldUnderAFlood) {
  auto table = std::make_unique<RendezvousTable>(4);
  char code[CodeTextSize];
  const auto fresh = [&](std::uint32_t address) {
    EXPECT_TRUE(MakeRendezvousCode(code));
    return Host{KeysOf(code), RendezvousRole::Maker, V4(address, 40000), "list"};
  };
  // One address opens four meetings, no more.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(Meet(*table, fresh(0xC0000201), 0).outcome, RendezvousOutcome::Answered);
  }
  const Exchange fifth = Meet(*table, fresh(0xC0000201), 0);
  EXPECT_EQ(fifth.answer.errorCode, 486);
  // Many sources fill the table; the one after gets 508, while the meetings
  // already open keep working.
  const Host kept = fresh(0xC0000202);
  Meet(*table, kept, 0);
  int opened = 5;
  for (std::uint32_t source = 0x0A000000; opened < RendezvousTableSize; ++source, ++opened) {
    ASSERT_EQ(Meet(*table, fresh(source), 1000).outcome, RendezvousOutcome::Answered);
  }
  EXPECT_EQ(table->OpenMeetings(1000), RendezvousTableSize);
  EXPECT_EQ(Meet(*table, fresh(0x0B000000), 1000).answer.errorCode, 508);
  const Host keptTaker{kept.keys, RendezvousRole::Taker, V4(0xC0000203, 1), "t"};
  EXPECT_TRUE(Meet(*table, keptTaker, 1000).answer.peerPresent);
  // A minute after they opened, the first meetings are gone and their places free.
  EXPECT_EQ(table->OpenMeetings(RendezvousLifetimeMilliseconds), RendezvousTableSize - 5);
  const Exchange reopened = Meet(*table, keptTaker, RendezvousLifetimeMilliseconds);
  EXPECT_TRUE(reopened.answer.success);
  EXPECT_FALSE(reopened.answer.peerPresent);  // a new meeting: the maker is not there
  EXPECT_EQ(Meet(*table, fresh(0xC0000201), RendezvousLifetimeMilliseconds).outcome,
            RendezvousOutcome::Answered);
  const RendezvousCounters counters = table->Counters();
  EXPECT_EQ(counters.quota, 1u);
  EXPECT_EQ(counters.full, 1u);
}

// The reflector on loopback: off by default, and when on, the answer comes
// back to the socket that asked.
TEST(RendezvousReflector, ServedOnlyWhenAskedAndOnlyToTheSender) {
  for (const bool enabled : {false, true}) {
    auto reflector = std::make_unique<Reflector>();
    ReflectorConfig config;
    config.alternateAddress = 0;
    config.ports[0] = 0;
    config.portCount = 1;
    config.rendezvous = enabled;
    ASSERT_TRUE(OpenReflector(*reflector, config)) << reflector->error;
    std::atomic<bool> stop{false};
    std::thread thread([&] { RunReflector(*reflector, stop); });
    const IpEndpoint server{MakeIpv4Address(0x7F000001), ReflectorListeningPort(*reflector, 0)};

    const RendezvousKeys keys = KeysOf("7KQ2M-X9D4F");
    SocketHandle sockets[2] = {BindUdpEndpoint(V4(0x7F000001, 0)),
                               BindUdpEndpoint(V4(0x7F000001, 0))};
    ASSERT_NE(sockets[0], NoSocket);
    ASSERT_NE(sockets[1], NoSocket);
    bool peerSeen = false;
    int answers = 0;
    // Bounded: a few rounds, each waiting at most a second (switched off, one
    // round shows the silence).
    for (int round = 0; round < (enabled ? 5 : 1) && !peerSeen; ++round) {
      for (int side = 0; side < 2; ++side) {
        IpEndpoint local{};
        ASSERT_TRUE(GetBoundIpEndpoint(sockets[side], local));
        const Host host{keys, side == 0 ? RendezvousRole::Maker : RendezvousRole::Taker, local,
                        side == 0 ? "m" : "t"};
        std::uint8_t request[DatagramBufferSize];
        const std::size_t length = host.Request(request, static_cast<std::uint8_t>(round));
        ASSERT_TRUE(SendToEndpoint(sockets[side], request, length, server));
        bool readable[2] = {};
        if (WaitReadable(sockets, readable, 2, enabled ? 1000000 : 200000) <= 0) continue;
        for (int k = 0; k < 2; ++k) {
          if (!readable[k]) continue;
          std::uint8_t buffer[DatagramBufferSize];
          IpEndpoint from{};
          const int count = ReceiveFromEndpoint(sockets[k], buffer, from);
          ASSERT_GT(count, 0);
          EXPECT_EQ(k, side) << "an answer reached the other socket";
          RendezvousAnswer answer{};
          ASSERT_EQ(ParseRendezvousAnswer(buffer, static_cast<std::size_t>(count), keys.serverKey,
                                          answer),
                    RendezvousParse::Accepted);
          EXPECT_EQ(answer.mapped, local);
          ++answers;
          if (answer.peerPresent) peerSeen = true;
        }
      }
    }
    EXPECT_EQ(peerSeen, enabled);
    if (!enabled) {
      EXPECT_EQ(answers, 0);
    }
    CloseSocket(sockets[0]);
    CloseSocket(sockets[1]);
    stop = true;
    thread.join();
    CloseReflector(*reflector);
  }
}

}  // namespace
}  // namespace natprobe
