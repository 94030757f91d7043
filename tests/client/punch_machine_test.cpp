// Two punch machines against each other on a simulated network: a pump with a
// fake clock passes each datagram after a one-way latency, drops what the test
// says, and can put either host behind a translator with an endpoint-
// independent mapping and address-and-port-dependent filtering (what most home
// routers do). A third party's datagrams are handed in directly.
#include "client/punch_machine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

namespace natprobe {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t Latency = 10000;  // one way, microseconds

IpEndpoint V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
  return IpEndpoint{MakeIpv4Address(static_cast<std::uint32_t>(a) << 24 | b << 16 | c << 8 | d),
                    port};
}

// Transaction IDs from a counter, apart for each host.
bool MakerIds(void* bytes, std::size_t length) {
  static std::uint32_t next = 0;
  std::memset(bytes, 0xA1, length);
  ++next;
  std::memcpy(bytes, &next, sizeof next);
  return true;
}
bool TakerIds(void* bytes, std::size_t length) {
  static std::uint32_t next = 0;
  std::memset(bytes, 0xB2, length);
  ++next;
  std::memcpy(bytes, &next, sizeof next);
  return true;
}
bool NoIds(void*, std::size_t) { return false; }

// A translator: one public port per inside endpoint, whoever it sends to, and
// inbound datagrams only from an endpoint the inside has sent to.
struct Translator {
  IpEndpoint inside;
  IpEndpoint outside;
  std::vector<IpEndpoint> permitted;
};

struct HostLayout {
  IpEndpoint socket;                     // as bound
  std::optional<Translator> translator;  // none: the socket is public
  std::vector<Candidate> listed;         // what the host publishes
  std::uint64_t startAt = 0;             // when its machine starts
};

PunchSession SessionOf(RendezvousRole self) {
  PunchSession session{};
  session.self = self;
  std::uint8_t makerNonce[PunchNonceSize] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::uint8_t takerNonce[PunchNonceSize] = {9, 10, 11, 12, 13, 14, 15, 16};
  std::memcpy(session.selfNonce, self == RendezvousRole::Maker ? makerNonce : takerNonce, 8);
  std::memcpy(session.peerNonce, self == RendezvousRole::Maker ? takerNonce : makerNonce, 8);
  for (std::size_t i = 0; i < RendezvousKeySize; ++i) {
    session.peerKey[i] = static_cast<std::uint8_t>(0x5A ^ i);
  }
  return session;
}

CandidateList ListOf(const HostLayout& host, RendezvousRole role) {
  CandidateList list{};
  std::memcpy(list.nonce, SessionOf(role).selfNonce, PunchNonceSize);
  for (const Candidate& c : host.listed) list.candidates[list.count++] = c;
  return list;
}

IpEndpoint PublicOf(const HostLayout& host) {
  return host.translator ? host.translator->outside : host.socket;
}

struct Sent {
  std::uint64_t at;
  int from;  // host index, or -1 for the third party
  IpEndpoint to;
  Bytes bytes;
};

// Runs the maker (host 0) and the taker (host 1) until both are done.
class Pump {
 public:
  Pump(HostLayout maker, HostLayout taker, bool serverSawSources = true)
      : hosts_{std::move(maker), std::move(taker)} {
    for (int h = 0; h < 2; ++h) {
      const RendezvousRole role = h == 0 ? RendezvousRole::Maker : RendezvousRole::Taker;
      const RendezvousRole other = h == 0 ? RendezvousRole::Taker : RendezvousRole::Maker;
      PunchSetup setup{};
      setup.session = SessionOf(role);
      setup.local = hosts_[h].socket;
      setup.own = ListOf(hosts_[h], role);
      setup.peer = ListOf(hosts_[1 - h], other);
      setup.peerSource = serverSawSources ? PublicOf(hosts_[1 - h]) : IpEndpoint{};
      setups_[h] = setup;
    }
  }

  // Drops a datagram when it returns true (called for each one sent by a host).
  std::function<bool(const Sent&)> drop = [](const Sent&) { return false; };
  // Called at each step with the time; may hand datagrams to a host.
  std::function<void(std::uint64_t now)> beside = [](std::uint64_t) {};

  void Run(TransactionIdSource makerIds = MakerIds) {
    machines_[0].emplace(setups_[0], hosts_[0].startAt, makerIds);
    machines_[1].emplace(setups_[1], hosts_[1].startAt, TakerIds);
    std::uint64_t now = 0;
    for (int step = 0; step < 100000; ++step) {
      beside(now);
      Deliver(now);
      std::uint64_t next = UINT64_MAX;
      for (int h = 0; h < 2; ++h) {
        if (now < hosts_[h].startAt) {
          next = std::min(next, hosts_[h].startAt);
          continue;
        }
        for (;;) {
          const PunchAction action = machines_[h]->Poll(now);
          if (action.kind == PunchActionKind::Done) break;
          if (action.kind == PunchActionKind::Wait) {
            EXPECT_GT(action.until, now);
            next = std::min(next, action.until);
            break;
          }
          Send(now, h, action.destination, Bytes(action.bytes, action.bytes + action.length));
        }
      }
      for (const InFlight& f : inFlight_) {
        next = std::min(next, std::max(f.at, hosts_[f.to].startAt));
      }
      if (machines_[0]->Finished() && machines_[1]->Finished()) return;
      ASSERT_NE(next, UINT64_MAX);
      now = std::max(now + 1, next);
    }
    FAIL() << "the run did not end";
  }

  // A datagram from outside both hosts, arriving at host h now.
  void Inject(std::uint64_t now, int h, const IpEndpoint& from, const Bytes& bytes) {
    machines_[h]->Receive(now, from, bytes.data(), bytes.size());
  }

  const PunchReport& Report(int h) const { return machines_[h]->Report(); }
  const std::vector<Sent>& sent() const { return sent_; }
  const PunchSetup& Setup(int h) const { return setups_[h]; }

 private:
  struct InFlight {
    std::uint64_t at;
    int to;
    IpEndpoint from;
    Bytes bytes;
  };

  void Send(std::uint64_t now, int h, const IpEndpoint& to, Bytes bytes) {
    sent_.push_back({now, h, to, bytes});
    IpEndpoint from = hosts_[h].socket;
    if (hosts_[h].translator) {
      Translator& t = *hosts_[h].translator;
      from = t.outside;
      if (std::find(t.permitted.begin(), t.permitted.end(), to) == t.permitted.end())
        t.permitted.push_back(to);
    }
    if (drop(sent_.back())) return;
    const int other = 1 - h;
    if (PublicOf(hosts_[other]) != to) return;  // nobody there
    if (hosts_[other].translator) {
      const Translator& t = *hosts_[other].translator;
      if (std::find(t.permitted.begin(), t.permitted.end(), from) == t.permitted.end()) return;
    }
    inFlight_.push_back({now + Latency, other, from, std::move(bytes)});
  }

  void Deliver(std::uint64_t now) {
    for (std::size_t i = 0; i < inFlight_.size();) {
      if (inFlight_[i].at <= now && now >= hosts_[inFlight_[i].to].startAt) {
        const InFlight f = inFlight_[i];
        inFlight_.erase(inFlight_.begin() + static_cast<std::ptrdiff_t>(i));
        machines_[f.to]->Receive(now, f.from, f.bytes.data(), f.bytes.size());
      } else {
        ++i;
      }
    }
  }

  HostLayout hosts_[2];
  PunchSetup setups_[2];
  std::optional<PunchMachine> machines_[2];
  std::vector<InFlight> inFlight_;
  std::vector<Sent> sent_;
};

const IpEndpoint MakerPublic = V4(192, 0, 2, 10, 5000);
const IpEndpoint TakerPublic = V4(198, 51, 100, 20, 6000);

HostLayout OpenHost(const IpEndpoint& socket) {
  return HostLayout{socket, std::nullopt, {{CandidateKind::Host, socket}}, 0};
}

// Behind a translator: the socket on a private address, its public side at outside.
HostLayout HostBehind(const IpEndpoint& socket, const IpEndpoint& outside, bool listsReflexive) {
  HostLayout host{socket, Translator{socket, outside, {}}, {{CandidateKind::Host, socket}}, 0};
  if (listsReflexive) host.listed.push_back({CandidateKind::ServerReflexive, outside});
  return host;
}

TEST(PunchMachine, PathsThatOpen) {
  const IpEndpoint makerPrivate = V4(10, 0, 0, 2, 5000);
  const IpEndpoint takerPrivate = V4(192, 168, 1, 30, 6000);
  const IpEndpoint makerOutside = V4(203, 0, 113, 7, 40000);
  const IpEndpoint takerOutside = V4(198, 51, 100, 99, 51000);
  struct Case {
    const char* name;
    HostLayout maker, taker;
    bool serverSawSources;
    int droppedFirst;                        // the first datagrams sent, whoever sent them
    CandidateKind makerRemote, takerRemote;  // the kinds of the pairs that work
    IpEndpoint makerSeenAs;                  // the maker as the taker saw it
    CandidateKind makerLocal;
  } const cases[] = {
      {"both public", OpenHost(MakerPublic), OpenHost(TakerPublic), true, 0, CandidateKind::Host,
       CandidateKind::Host, MakerPublic, CandidateKind::Host},
      {"both public, the first six datagrams lost", OpenHost(MakerPublic), OpenHost(TakerPublic),
       true, 6, CandidateKind::Host, CandidateKind::Host, MakerPublic, CandidateKind::Host},
      // The maker knows no public endpoint of its own and the server's view
      // is not passed on: the taker learns the maker from its check alone.
      {"maker behind a translator, unlisted", HostBehind(makerPrivate, makerOutside, false),
       OpenHost(TakerPublic), false, 0, CandidateKind::Host, CandidateKind::PeerReflexive,
       makerOutside, CandidateKind::PeerReflexive},
      // Both behind translators that filter: the first checks die at the
      // other translator until each host has sent toward the other.
      {"both behind translators", HostBehind(makerPrivate, makerOutside, true),
       HostBehind(takerPrivate, takerOutside, true), true, 0, CandidateKind::ServerReflexive,
       CandidateKind::ServerReflexive, makerOutside, CandidateKind::ServerReflexive},
      {"both behind translators, the taker 400 ms late",
       [&] {
         HostLayout h = HostBehind(makerPrivate, makerOutside, true);
         return h;
       }(),
       [&] {
         HostLayout h = HostBehind(takerPrivate, takerOutside, true);
         h.startAt = 400000;
         return h;
       }(),
       true, 0, CandidateKind::ServerReflexive, CandidateKind::ServerReflexive, makerOutside,
       CandidateKind::ServerReflexive},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pump pump(c.maker, c.taker, c.serverSawSources);
    int count = 0;
    pump.drop = [&](const Sent&) { return count++ < c.droppedFirst; };
    pump.Run();
    const PunchReport& maker = pump.Report(0);
    const PunchReport& taker = pump.Report(1);
    ASSERT_EQ(maker.end, PunchEnd::Succeeded);
    ASSERT_EQ(taker.end, PunchEnd::Succeeded);
    EXPECT_EQ(maker.pair.remoteKind, c.makerRemote);
    EXPECT_EQ(taker.pair.remoteKind, c.takerRemote);
    EXPECT_EQ(taker.pair.remote, c.makerSeenAs);
    EXPECT_EQ(maker.pair.local, c.makerSeenAs);
    EXPECT_EQ(maker.pair.localKind, c.makerLocal);
    // A round trip is two latencies: the answer times its own check.
    EXPECT_EQ(maker.pair.roundTripMicros, 2 * Latency);
    EXPECT_EQ(taker.pair.roundTripMicros, 2 * Latency);
    // The grace period: answers go on after the first success, then it ends.
    EXPECT_EQ(maker.elapsedMillis, maker.firstSuccessMillis + PunchGraceMicroseconds / 1000);
    EXPECT_LE(maker.checksAnswered, maker.checksSent);
    EXPECT_GE(maker.requestsAnswered, 1);
    EXPECT_TRUE(maker.peerHeard);
    EXPECT_EQ(maker.refusedSignature + maker.refusedDirection + maker.refusedReplays, 0);
    // After its first success a host checks only the pair that worked, one
    // check a first retransmission interval apart, and answers.
    std::uint64_t lastKeep = 0;
    for (const Sent& s : pump.sent()) {
      if (s.from != 0 || s.bytes.size() != PunchRequestSize) continue;
      if (s.at < (maker.firstSuccessMillis + 1) * 1000u) continue;
      EXPECT_EQ(s.to, maker.pair.remote);
      if (lastKeep != 0) {
        EXPECT_GE(s.at - lastKeep, PunchFirstRetransmitMicroseconds);
      }
      lastKeep = s.at;
    }
    if (c.droppedFirst > 0) {
      EXPECT_GT(maker.checksSent + taker.checksSent, 2 + c.droppedFirst);
    }
  }
}

TEST(PunchMachine, NothingAnsweredEndsAtTheBudgetOnTheSchedule) {
  // Two listed candidates of the taker's, nothing ever arrives.
  HostLayout taker = OpenHost(TakerPublic);
  taker.listed.push_back({CandidateKind::ServerReflexive, V4(198, 51, 100, 21, 6001)});
  Pump pump(OpenHost(MakerPublic), taker, false);
  pump.drop = [](const Sent&) { return true; };
  pump.Run();
  const PunchReport& report = pump.Report(0);
  EXPECT_EQ(report.end, PunchEnd::NoAnswer);
  EXPECT_EQ(report.elapsedMillis, PunchBudgetMilliseconds);
  EXPECT_EQ(report.checksAnswered, 0);
  EXPECT_FALSE(report.peerHeard);
  // Each pair at 0, 0.1, 0.3, 0.7, 1.5, 2.3, 3.1, 3.9 and 4.7 s after its
  // first check; the second pair's first check one pacing interval later.
  std::vector<std::uint64_t> host, reflexive;
  for (const Sent& s : pump.sent()) {
    if (s.from != 0) continue;
    (s.to == TakerPublic ? host : reflexive).push_back(s.at);
  }
  const std::vector<std::uint64_t> schedule = {0,       100000,  300000,  700000, 1500000,
                                               2300000, 3100000, 3900000, 4700000};
  EXPECT_EQ(host, schedule);
  std::vector<std::uint64_t> later = schedule;
  for (std::uint64_t& at : later) at += PunchPacingMicroseconds;
  EXPECT_EQ(reflexive, later);
  EXPECT_EQ(report.checksSent, 18);
}

TEST(PunchMachine, NoCandidateOfTheSocketsFamily) {
  HostLayout taker = OpenHost(TakerPublic);
  IpEndpoint v6{};
  v6.address.family = IpFamily::V6;
  v6.address.bytes[0] = 0x20;
  v6.address.bytes[15] = 1;
  v6.port = 6000;
  taker.listed = {{CandidateKind::Host, v6}};
  Pump pump(OpenHost(MakerPublic), taker, false);
  pump.drop = [](const Sent& s) { return s.from == 1; };  // nothing from the taker
  pump.Run();
  EXPECT_EQ(pump.Report(0).end, PunchEnd::NoCandidates);
  EXPECT_EQ(pump.Report(0).pairs, 0);
  EXPECT_EQ(pump.Report(0).checksSent, 0);
}

TEST(PunchMachine, NoTransactionIdIsALocalFailure) {
  Pump pump(OpenHost(MakerPublic), OpenHost(TakerPublic));
  pump.Run(NoIds);
  EXPECT_EQ(pump.Report(0).end, PunchEnd::LocalFailure);
  EXPECT_EQ(pump.Report(0).checksSent, 0);
}

TEST(PunchMachine, AThirdPartysDatagramsChangeNothing) {
  const IpEndpoint thirdParty = V4(203, 0, 113, 66, 7777);
  PunchSession wrongKey = SessionOf(RendezvousRole::Taker);
  wrongKey.peerKey[0] ^= 1;
  const std::uint8_t anyId[ModernTransactionIdSize] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  auto request = [](const PunchSession& from, const std::uint8_t(&id)[12]) {
    Bytes out(MaxPunchCheckSize);
    out.resize(WritePunchRequest(from, id, out.data(), out.size()));
    return out;
  };
  auto answer = [](const PunchSession& from, const std::uint8_t(&id)[12], const IpEndpoint& to) {
    Bytes out(MaxPunchCheckSize);
    out.resize(WritePunchAnswer(from, id, to, out.data(), out.size()));
    return out;
  };
  // The taker's checks reach the maker; nothing the maker sends arrives: the
  // maker can only succeed if a forgery makes it believe an answer.
  Pump pump(OpenHost(MakerPublic), OpenHost(TakerPublic));
  pump.drop = [](const Sent& s) { return s.from == 0; };
  Bytes firstTakerCheck;
  bool injected = false;
  pump.beside = [&](std::uint64_t now) {
    if (firstTakerCheck.empty()) {
      for (const Sent& s : pump.sent()) {
        if (s.from == 1 && s.bytes.size() == PunchRequestSize) {
          firstTakerCheck = s.bytes;
          break;
        }
      }
    }
    if (injected || firstTakerCheck.empty() || now < 500000) return;
    injected = true;
    // The maker's first check's transaction ID, as an eavesdropper saw it.
    std::uint8_t makerId[ModernTransactionIdSize];
    for (const Sent& s : pump.sent()) {
      if (s.from == 0 && s.bytes.size() == PunchRequestSize) {
        std::memcpy(makerId, s.bytes.data() + 8, sizeof makerId);
        break;
      }
    }
    const PunchSession taker = SessionOf(RendezvousRole::Taker);
    const PunchSession maker = SessionOf(RendezvousRole::Maker);
    // A check under another key, from the third party and as from the taker.
    pump.Inject(now, 0, thirdParty, request(wrongKey, anyId));
    pump.Inject(now, 0, TakerPublic, request(wrongKey, anyId));
    // The taker's real check, replayed from the third party's address.
    pump.Inject(now, 0, thirdParty, firstTakerCheck);
    // The maker's own check reflected back to it.
    pump.Inject(now, 0, TakerPublic, request(maker, anyId));
    // An answer to the maker's check under another key, from the right place.
    pump.Inject(now, 0, TakerPublic, answer(wrongKey, makerId, MakerPublic));
    // A signed answer to a transaction the maker never sent (recorded in
    // another run under the same code), and a right one from the wrong place.
    pump.Inject(now, 0, TakerPublic, answer(taker, anyId, MakerPublic));
    pump.Inject(now, 0, thirdParty, answer(taker, makerId, MakerPublic));
  };
  pump.Run();
  ASSERT_TRUE(injected);
  const PunchReport& report = pump.Report(0);
  EXPECT_EQ(report.end, PunchEnd::NoAnswer);
  EXPECT_EQ(report.checksAnswered, 0);
  EXPECT_EQ(report.refusedSignature, 3);
  EXPECT_EQ(report.refusedReplays, 1);
  EXPECT_EQ(report.refusedDirection, 1);
  EXPECT_EQ(report.ignored, 2);
  EXPECT_EQ(report.peerReflexive, 0);
  EXPECT_EQ(report.pairs, 1);
  EXPECT_TRUE(report.peerHeard);
  EXPECT_GT(report.requestsAnswered, 0);
  for (const Sent& s : pump.sent()) EXPECT_NE(s.to, thirdParty) << "sent at " << s.at;
}

}  // namespace
}  // namespace natprobe
