// The binding transaction's engine driven on a fake clock and a scripted
// network: each format's schedule to the millisecond, what makes up for loss,
// which datagrams count as the answer and what each answer ends the transaction
// as, and the ends that come from beside the network (cancel, unreachable, no
// ID, no send). Whole runs of seconds take microseconds of real time.
#include "client/transaction_machine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "client/probe_driver.h"
#include "fake_network.h"
#include "message/modern_codec.h"
#include "responder.h"

namespace natprobe::testing {
namespace {

constexpr std::uint64_t Ms = 1000;  // microseconds

// Documentation addresses only: nothing here reaches a socket.
IpEndpoint V4(std::uint32_t address, std::uint16_t port) {
  return IpEndpoint{MakeIpv4Address(address), port};
}
IpEndpoint V6(std::uint8_t last, std::uint16_t port) {
  IpEndpoint endpoint{{IpFamily::V6, {0x20, 0x01, 0x0d, 0xb8}}, port};
  endpoint.address.bytes[15] = last;
  return endpoint;
}
const IpEndpoint Server = V4(0xC6336410, 3478);  // 198.51.100.16
const IpEndpoint Local = V4(0xC0000205, 40000);  // 192.0.2.5
const IpEndpoint Public = V4(0xCB007101, 50000);
const IpEndpoint Stranger = V4(0xC0000209, 1234);
const IpEndpoint Server6 = V6(0x10, 3478);
const IpEndpoint Local6 = V6(0x05, 40000);
const IpEndpoint Public6 = V6(0x77, 50000);

bool CountingIds(void* bytes, std::size_t length) {
  static std::uint32_t counter = 0;
  auto* out = static_cast<std::uint8_t*>(bytes);
  std::memset(out, 0x5A, length);
  ++counter;
  std::memcpy(out, &counter, sizeof counter);
  return true;
}

bool FailingIds(void*, std::size_t) { return false; }

// Where the transaction ID sits in each format, and how long it is.
std::size_t IdOffset(MessageFormat format) {
  return format == MessageFormat::Extended ? ExtendedWire::HeaderSize - TransactionIdSize
         : format == MessageFormat::Modern ? ModernHeaderSize - ModernTransactionIdSize
                                           : ClassicWire::HeaderSize - TransactionIdSize;
}
std::size_t IdLength(MessageFormat format) {
  return format == MessageFormat::Modern ? ModernTransactionIdSize : TransactionIdSize;
}
// A transaction ID of any format, zero-padded to the longest. An array rather
// than a vector: GCC 12 at -O3 misreads std::set<std::vector>'s comparison as an
// overread (-Wstringop-overread).
using AnyId = std::array<std::uint8_t, TransactionIdSize>;
AnyId IdOf(MessageFormat format, const Bytes& message) {
  AnyId id{};
  std::copy_n(message.begin() + static_cast<std::ptrdiff_t>(IdOffset(format)), IdLength(format),
              id.begin());
  return id;
}

Bytes Serialize(const ModernMessage& record) {
  std::uint8_t out[DatagramBufferSize];
  const std::size_t size = SerializeModernMessage(record, out, sizeof out);
  return Bytes(out, out + size);
}

ModernMessage ModernReply(const Bytes& request, std::uint16_t type) {
  ModernMessage record{};
  record.type = type;
  std::memcpy(record.transactionId, request.data() + 8, ModernTransactionIdSize);
  return record;
}

ModernText Text(const char* text) {
  ModernText value{};
  value.length = static_cast<std::uint16_t>(std::strlen(text));
  std::memcpy(value.text, text, value.length);
  return value;
}

template <class Wire>
Bytes ClassicReply(const Bytes& request, std::uint32_t type, EndpointAddress mapped) {
  MessageBuilder<Wire> reply(type, request.data() + (Wire::HeaderSize - TransactionIdSize));
  if (mapped.port != 0) reply.Attribute(attribute::MappedAddress, AddressBytes(mapped));
  return reply.Finish();
}

EndpointAddress AsEndpointAddress(const IpEndpoint& endpoint) {
  EndpointAddress out{};
  ToEndpointAddress(endpoint, out);
  return out;
}

// The plain success answer to request in its format, naming mapped.
Bytes Success(MessageFormat format, const Bytes& request, const IpEndpoint& mapped) {
  switch (format) {
    case MessageFormat::Modern: {
      ModernMessage reply = ModernReply(request, ModernBindingSuccessType);
      reply.xorMappedAddress = {1, mapped};
      return Serialize(reply);
    }
    case MessageFormat::Extended:
      return ClassicReply<ExtendedWire>(request, BindingResponseType, AsEndpointAddress(mapped));
    case MessageFormat::Classic:
      break;
  }
  return ClassicReply<ClassicWire>(request, BindingResponseType, AsEndpointAddress(mapped));
}

// One transaction on the fake network, from fake time 0.
struct FakeTransaction {
  FakeTransaction(MessageFormat format, std::uint32_t budgetMilliseconds,
                  IpFakeNetwork::Server script, const IpEndpoint& server = Server,
                  TransactionIdSource ids = CountingIds)
      : network(clock, {server.address.family == IpFamily::V6 ? Local6 : Local}, std::move(script)),
        machine({.format = format,
                 .server = server,
                 .local = server.address.family == IpFamily::V6 ? Local6 : Local,
                 .budgetMilliseconds = budgetMilliseconds},
                0, ids) {}

  const BindingTransactionReport& Go() {
    EXPECT_TRUE(DriveProbe(machine, clock, network));
    EXPECT_TRUE(machine.Finished());
    return machine.Report();
  }
  std::vector<std::uint64_t> SendTimesMs() const {
    std::vector<std::uint64_t> times;
    for (const auto& sent : network.sent) times.push_back(sent.at / Ms);
    return times;
  }

  FakeClock clock;
  IpFakeNetwork network;
  TransactionMachine machine;
};

// A server that drops the first lost requests and answers the others
// roundTrip later, from its own address.
IpFakeNetwork::Server Answering(MessageFormat format, int lost, std::uint64_t roundTrip,
                                const IpEndpoint& from = Server,
                                const IpEndpoint& mapped = Public) {
  return [=, index = 0](IpFakeNetwork& network, const IpFakeNetwork::SentDatagram& sent) mutable {
    if (index++ < lost) return;
    network.Deliver(network.Now() + roundTrip, 0, from, Success(format, sent.bytes, mapped));
  };
}

std::vector<std::uint64_t> Every(std::uint64_t step, int count) {
  std::vector<std::uint64_t> times;
  for (int i = 0; i < count; ++i) times.push_back(step * static_cast<std::uint64_t>(i));
  return times;
}

TEST(TransactionMachine, EachFormatSendsOnItsScheduleAndGivesUpAtTheBudget) {
  const std::vector<std::uint64_t> classic = {0, 100, 300, 700, 1500};
  struct Case {
    const char* name;
    MessageFormat format;
    std::uint32_t budget;
    std::vector<std::uint64_t> sendsMs;
  } cases[] = {
      // natprobe mapped over IPv4 keeps 200 ms of its 3 s to ask the other formats.
      {"modern, mapped's budget", MessageFormat::Modern, 2800, Every(25, 24)},
      {"modern, a format check", MessageFormat::Modern, 250, Every(25, 10)},
      {"classic, mapped's budget", MessageFormat::Classic, 2650, classic},
      {"extended, mapped's budget", MessageFormat::Extended, 2650, classic},
      {"classic, the reachability check", MessageFormat::Classic, 250, {0, 100}},
      {"classic, a format check", MessageFormat::Classic, 100, {0}},
      {"classic, all nine",
       MessageFormat::Classic,
       20000,
       {0, 100, 300, 700, 1500, 3100, 4700, 6300, 7900}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTransaction run(c.format, c.budget, nullptr);
    const BindingTransactionReport& r = run.Go();
    EXPECT_EQ(r.end, TransactionEnd::NoAnswer);
    EXPECT_EQ(run.SendTimesMs(), c.sendsMs);
    EXPECT_EQ(r.requestsSent, static_cast<int>(c.sendsMs.size()));
    EXPECT_EQ(r.elapsedMilliseconds, c.budget);
    EXPECT_EQ(run.clock.now, c.budget * Ms) << "not a wait past the budget";
    EXPECT_EQ(r.local, Local);
    std::set<AnyId> ids;
    for (const auto& sent : run.network.sent) {
      EXPECT_EQ(sent.destination, Server);
      EXPECT_EQ(DetectMessageFormat(sent.bytes.data(), sent.bytes.size()), c.format);
      ids.insert(IdOf(c.format, sent.bytes));
      if (c.format == MessageFormat::Modern) continue;
      // A retransmission repeats the request byte for byte; test number 1.
      EXPECT_EQ(sent.bytes, run.network.sent.front().bytes);
      EXPECT_EQ(sent.bytes[IdOffset(c.format)], 1);
    }
    // The modern tries are transactions of their own.
    EXPECT_EQ(ids.size(), c.format == MessageFormat::Modern ? c.sendsMs.size() : 1u);
  }
}

TEST(TransactionMachine, ALostRequestIsMadeUpByTheNextTry) {
  struct Case {
    const char* name;
    MessageFormat format;
    std::uint32_t budget;
    int lost;  // requests the server never sees
    std::uint64_t roundTripMs;
    TransactionEnd end;
    int sent;
    std::uint32_t elapsedMs;
  } cases[] = {
      {"modern, none lost", MessageFormat::Modern, 2800, 0, 10, TransactionEnd::Answered, 1, 10},
      {"modern, five lost", MessageFormat::Modern, 2800, 5, 10, TransactionEnd::Answered, 6, 135},
      {"modern, all but the last", MessageFormat::Modern, 2800, 23, 10, TransactionEnd::Answered,
       24, 585},
      {"modern, every one", MessageFormat::Modern, 2800, 24, 10, TransactionEnd::NoAnswer, 24,
       2800},
      // Tries go on while a slow answer is under way; the answer to the first counts.
      {"modern, a long round trip", MessageFormat::Modern, 2800, 0, 190, TransactionEnd::Answered,
       8, 190},
      // The last try's answer may take two seconds and still count.
      {"modern, the last try answered late", MessageFormat::Modern, 2800, 23, 2200,
       TransactionEnd::Answered, 24, 2775},
      {"classic, three lost", MessageFormat::Classic, 2650, 3, 10, TransactionEnd::Answered, 4,
       710},
      {"extended, four lost", MessageFormat::Extended, 2650, 4, 10, TransactionEnd::Answered, 5,
       1510},
      {"classic, every one", MessageFormat::Classic, 2650, 5, 10, TransactionEnd::NoAnswer, 5,
       2650},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTransaction run(c.format, c.budget, Answering(c.format, c.lost, c.roundTripMs * Ms));
    const BindingTransactionReport& r = run.Go();
    EXPECT_EQ(r.end, c.end);
    EXPECT_EQ(r.requestsSent, c.sent);
    EXPECT_EQ(r.elapsedMilliseconds, c.elapsedMs);
    EXPECT_EQ(r.ignored, 0);
    if (c.end != TransactionEnd::Answered) continue;
    EXPECT_EQ(r.mapped, Public);
    EXPECT_EQ(r.answeredFrom, Server);
  }
}

// The claim of the modern schedule, on the fake network: at 30 % loss each way
// (a round trip lost 51 % of the time), 99 % of runs or more are answered, and
// no run sends more than 24 requests. The old three-request schedule missed
// about 13 %.
TEST(TransactionMachine, TheModernScheduleIsAnsweredAtThirtyPercentLossEachWay) {
  constexpr int Runs = 2000;
  int answered = 0;
  int mostSent = 0;
  for (int seed = 1; seed <= Runs; ++seed) {
    std::mt19937 random(static_cast<std::uint32_t>(seed));
    const auto lost = [&random] { return std::uniform_real_distribution<>(0, 1)(random) < 0.3; };
    FakeTransaction run(MessageFormat::Modern, 2800,
                        [&](IpFakeNetwork& network, const IpFakeNetwork::SentDatagram& sent) {
                          if (lost() || lost()) return;  // the request, or its answer
                          network.Deliver(network.Now() + 20 * Ms, 0, Server,
                                          Success(MessageFormat::Modern, sent.bytes, Public));
                        });
    const BindingTransactionReport& r = run.Go();
    if (r.end == TransactionEnd::Answered && r.mapped == Public) ++answered;
    mostSent = std::max(mostSent, r.requestsSent);
  }
  EXPECT_GE(answered, Runs * 99 / 100);
  EXPECT_LE(mostSent, 24);
}

TEST(TransactionMachine, OnlyTheServerWithOneOfOurIdsAnswers) {
  // Each stray arrives 5 ms after the request, the true answer 10 ms after it.
  struct Stray {
    IpEndpoint from;
    Bytes bytes;
  };
  struct Case {
    const char* name;
    MessageFormat format;
    Stray (*make)(MessageFormat format, const Bytes& request);
    int echoed;
  } cases[] = {
      {"another sender", MessageFormat::Modern,
       [](MessageFormat f, const Bytes& q) {
         return Stray{Stranger, Success(f, q, Stranger)};
       },
       0},
      {"the server's address, another port", MessageFormat::Modern,
       [](MessageFormat f, const Bytes& q) {
         return Stray{IpEndpoint{Server.address, 3479}, Success(f, q, Stranger)};
       },
       0},
      {"the server's port, another address", MessageFormat::Classic,
       [](MessageFormat f, const Bytes& q) {
         return Stray{V4(0xC6336411, Server.port), Success(f, q, Stranger)};
       },
       0},
      {"one bit of the ID wrong", MessageFormat::Modern,
       [](MessageFormat f, const Bytes& q) {
         Bytes forged = q;
         forged[19] ^= 1;
         return Stray{Server, Success(f, forged, Stranger)};
       },
       0},
      {"one bit of the ID wrong, classic", MessageFormat::Classic,
       [](MessageFormat f, const Bytes& q) {
         Bytes forged = q;
         forged[19] ^= 1;
         return Stray{Server, Success(f, forged, Stranger)};
       },
       0},
      {"one bit of the ID wrong, extended", MessageFormat::Extended,
       [](MessageFormat f, const Bytes& q) {
         Bytes forged = q;
         forged[23] ^= 1;
         return Stray{Server, Success(f, forged, Stranger)};
       },
       0},
      {"our own request sent back", MessageFormat::Modern,
       [](MessageFormat, const Bytes& q) {
         return Stray{Server, q};
       },
       1},
      {"our own request sent back, classic", MessageFormat::Classic,
       [](MessageFormat, const Bytes& q) {
         return Stray{Server, q};
       },
       1},
      {"a bad FINGERPRINT", MessageFormat::Modern,
       [](MessageFormat, const Bytes& q) {
         ModernMessage reply = ModernReply(q, ModernBindingSuccessType);
         reply.xorMappedAddress = {1, Stranger};
         reply.fingerprint = 1;
         Bytes bytes = Serialize(reply);
         bytes.back() ^= 1;
         return Stray{Server, bytes};
       },
       0},
      {"an extended answer to a modern request", MessageFormat::Modern,
       [](MessageFormat, const Bytes& q) {
         Bytes id(16, 0);
         std::memcpy(id.data(), q.data() + 4, 16);  // cookie and ID, as an extended ID
         return Stray{Server, MessageBuilder<ExtendedWire>(BindingResponseType, id.data())
                                  .Attribute(attribute::MappedAddress, AddressBytes({1234, 1}))
                                  .Finish()};
       },
       0},
      {"junk", MessageFormat::Classic,
       [](MessageFormat, const Bytes&) {
         return Stray{Server, Bytes{1, 2, 3}};
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTransaction run(c.format, 2800,
                        [&c](IpFakeNetwork& network, const IpFakeNetwork::SentDatagram& sent) {
                          const Stray stray = c.make(c.format, sent.bytes);
                          network.Deliver(network.Now() + 5 * Ms, 0, stray.from, stray.bytes);
                          network.Deliver(network.Now() + 10 * Ms, 0, Server,
                                          Success(c.format, sent.bytes, Public));
                        });
    const BindingTransactionReport& r = run.Go();
    EXPECT_EQ(r.end, TransactionEnd::Answered);
    EXPECT_EQ(r.mapped, Public);
    EXPECT_EQ(r.elapsedMilliseconds, 10u) << "a stray ends no wait";
    EXPECT_EQ(r.ignored, 1);
    EXPECT_EQ(r.echoed, c.echoed);
  }
}

TEST(TransactionMachine, AStreamOfStraysMovesNeitherTheScheduleNorTheEnd) {
  FakeTransaction run(MessageFormat::Modern, 2800, nullptr);
  run.network.Flood(1 * Ms, 1 * Ms, 0, Stranger, Bytes(20, 0));
  const BindingTransactionReport& r = run.Go();
  EXPECT_EQ(r.end, TransactionEnd::NoAnswer);
  EXPECT_EQ(run.SendTimesMs(), Every(25, 24));
  EXPECT_EQ(r.elapsedMilliseconds, 2800u);
  EXPECT_GE(r.ignored, 2700);
}

TEST(TransactionMachine, WhatTheServerSaysEndsTheTransaction) {
  struct Case {
    const char* name;
    MessageFormat format;
    IpEndpoint server;
    Bytes (*answer)(const Bytes& request);
    TransactionEnd end;
    MappedSource source;
    IpEndpoint mapped;
    IpEndpoint otherFamilyMapped;
    std::uint16_t errorCode;
    const char* text;  // the reason of an error, or else SOFTWARE / SERVER
    std::vector<std::uint16_t> unknown;
  };
  const Case cases[] = {
      {"XOR-MAPPED-ADDRESS",
       MessageFormat::Modern,
       Server,
       [](const Bytes& q) {
         ModernMessage m = ModernReply(q, ModernBindingSuccessType);
         m.xorMappedAddress = {1, Public};
         m.software = {1, Text("scripted")};
         return Serialize(m);
       },
       TransactionEnd::Answered,
       MappedSource::XorMappedAddress,
       Public,
       {},
       0,
       "scripted",
       {}},
      {"MAPPED-ADDRESS only",
       MessageFormat::Modern,
       Server,
       [](const Bytes& q) {
         ModernMessage m = ModernReply(q, ModernBindingSuccessType);
         m.mappedAddress = {1, Public};
         return Serialize(m);
       },
       TransactionEnd::Answered,
       MappedSource::MappedAddress,
       Public,
       {},
       0,
       "",
       {}},
      // A translator that rewrites payloads breaks MAPPED-ADDRESS, not the XORed form.
      {"both, disagreeing",
       MessageFormat::Modern,
       Server,
       [](const Bytes& q) {
         ModernMessage m = ModernReply(q, ModernBindingSuccessType);
         m.mappedAddress = {1, Stranger};
         m.xorMappedAddress = {1, Public};
         return Serialize(m);
       },
       TransactionEnd::Answered,
       MappedSource::XorMappedAddress,
       Public,
       {},
       0,
       "",
       {}},
      {"no address at all",
       MessageFormat::Modern,
       Server,
       [](const Bytes& q) { return Serialize(ModernReply(q, ModernBindingSuccessType)); },
       TransactionEnd::Answered,
       MappedSource::None,
       {},
       {},
       0,
       "",
       {}},
      {"an IPv6 address for an IPv4 socket",
       MessageFormat::Modern,
       Server,
       [](const Bytes& q) {
         ModernMessage m = ModernReply(q, ModernBindingSuccessType);
         m.xorMappedAddress = {1, Public6};
         return Serialize(m);
       },
       TransactionEnd::Answered,
       MappedSource::None,
       {},
       Public6,
       0,
       "",
       {}},
      {"over IPv6",
       MessageFormat::Modern,
       Server6,
       [](const Bytes& q) {
         ModernMessage m = ModernReply(q, ModernBindingSuccessType);
         m.xorMappedAddress = {1, Public6};
         return Serialize(m);
       },
       TransactionEnd::Answered,
       MappedSource::XorMappedAddress,
       Public6,
       {},
       0,
       "",
       {}},
      {"an error response",
       MessageFormat::Modern,
       Server,
       [](const Bytes& q) {
         ModernMessage m = ModernReply(q, ModernBindingErrorType);
         m.errorCode = {1, {420, Text("Unknown Attribute")}};
         m.unknownAttributes = {1, {{0x7F01}, 1}};
         return Serialize(m);
       },
       TransactionEnd::ErrorResponse,
       MappedSource::None,
       {},
       {},
       420,
       "Unknown Attribute",
       {0x7F01}},
      {"an attribute it must understand and does not",
       MessageFormat::Modern,
       Server,
       [](const Bytes& q) {
         ModernMessage m = ModernReply(q, ModernBindingSuccessType);
         m.xorMappedAddress = {1, Public};
         Bytes bytes = Serialize(m);
         const Bytes unknown = {0x7F, 0x01, 0x00, 0x04, 1, 2, 3, 4};
         bytes.insert(bytes.end(), unknown.begin(), unknown.end());
         const std::size_t length = bytes.size() - ModernHeaderSize;
         bytes[2] = static_cast<std::uint8_t>(length >> 8);
         bytes[3] = static_cast<std::uint8_t>(length);
         return bytes;
       },
       TransactionEnd::UnusableAnswer,
       MappedSource::None,
       {},
       {},
       0,
       "",
       {0x7F01}},
      {"classic MAPPED-ADDRESS and a padded SERVER",
       MessageFormat::Classic,
       Server,
       [](const Bytes& q) {
         return MessageBuilder<ClassicWire>(BindingResponseType, q.data() + 4)
             .Attribute(attribute::MappedAddress, AddressBytes(AsEndpointAddress(Public)))
             .Attribute(attribute::Server, Bytes{'o', 'l', 'd', ' '})
             .Finish();
       },
       TransactionEnd::Answered,
       MappedSource::MappedAddress,
       Public,
       {},
       0,
       "old",
       {}},
      {"a classic error response",
       MessageFormat::Classic,
       Server,
       [](const Bytes& q) {
         return MessageBuilder<ClassicWire>(0x0111, q.data() + 4)
             .Attribute(attribute::ErrorCode, Bytes{0, 0, 4, 0, 'B', 'a', 'd', '!'})
             .Finish();
       },
       TransactionEnd::ErrorResponse,
       MappedSource::None,
       {},
       {},
       400,
       "Bad!",
       {}},
      {"extended MAPPED-ADDRESS",
       MessageFormat::Extended,
       Server,
       [](const Bytes& q) {
         return MessageBuilder<ExtendedWire>(BindingResponseType, q.data() + 8)
             .Attribute(attribute::MappedAddress, AddressBytes(AsEndpointAddress(Public)))
             .Finish();
       },
       TransactionEnd::Answered,
       MappedSource::MappedAddress,
       Public,
       {},
       0,
       "",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTransaction run(
        c.format, 2800,
        [&c](IpFakeNetwork& network, const IpFakeNetwork::SentDatagram& sent) {
          network.Deliver(network.Now() + 10 * Ms, 0, c.server, c.answer(sent.bytes));
        },
        c.server);
    const BindingTransactionReport& r = run.Go();
    EXPECT_EQ(r.end, c.end);
    EXPECT_EQ(r.mappedSource, c.source);
    EXPECT_EQ(r.mapped, c.mapped);
    EXPECT_EQ(r.otherFamilyMapped, c.otherFamilyMapped);
    EXPECT_EQ(r.answeredFrom, c.server);
    EXPECT_EQ(r.error.code, c.errorCode);
    const ModernText& text = c.errorCode != 0 ? r.error.reason : r.software;
    EXPECT_EQ(std::string(text.text, text.length), c.text);
    EXPECT_EQ(std::vector<std::uint16_t>(r.unknownRequired.types,
                                         r.unknownRequired.types + r.unknownRequired.count),
              c.unknown);
    // The first answer ends it at once.
    EXPECT_EQ(r.elapsedMilliseconds, 10u);
    EXPECT_EQ(r.requestsSent, 1);
  }
}

TEST(TransactionMachine, EndsThatComeFromBesideTheNetwork) {
  const TransactionFailure refused{.outcome = NetOutcome::PortUnreachable,
                                   .peer = Server,
                                   .platformError = 111,
                                   .onSend = false};
  struct Case {
    const char* name;
    MessageFormat format;
    std::uint64_t atMs;
    bool cancel;  // else: the platform says the server cannot be reached
    TransactionEnd end;
    int sent;
  } cases[] = {
      {"cancelled between two tries", MessageFormat::Modern, 60, true, TransactionEnd::Cancelled,
       3},
      // A wait that reaches the cancel ends there: the try due then is not sent.
      {"cancelled as a try is due", MessageFormat::Modern, 100, true, TransactionEnd::Cancelled, 4},
      {"cancelled before the classic retransmission", MessageFormat::Classic, 50, true,
       TransactionEnd::Cancelled, 1},
      {"port unreachable", MessageFormat::Classic, 30, false, TransactionEnd::Unreachable, 1},
      {"port unreachable, modern", MessageFormat::Modern, 30, false, TransactionEnd::Unreachable,
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTransaction run(c.format, 2800, nullptr);
    run.network.At(c.atMs * Ms, [&run, &c, &refused] {
      if (c.cancel) {
        run.machine.Cancel(run.clock.now);
      } else {
        run.machine.OnUnreachable(run.clock.now, refused);
      }
    });
    const BindingTransactionReport& r = run.Go();
    EXPECT_EQ(r.end, c.end);
    EXPECT_EQ(r.elapsedMilliseconds, c.atMs);
    EXPECT_EQ(r.requestsSent, c.sent);
    EXPECT_EQ(static_cast<int>(run.network.sent.size()), c.sent) << "nothing sent after the end";
    if (c.end == TransactionEnd::Unreachable) {
      EXPECT_EQ(r.failure.outcome, NetOutcome::PortUnreachable);
      EXPECT_EQ(r.failure.peer, Server);
    }
  }

  // Once decided, the transaction stays as it was.
  FakeTransaction answered(MessageFormat::Modern, 2800,
                           Answering(MessageFormat::Modern, 0, 10 * Ms));
  answered.Go();
  answered.machine.Cancel(answered.clock.now + 5 * Ms);
  answered.machine.OnUnreachable(answered.clock.now + 5 * Ms, refused);
  EXPECT_EQ(answered.machine.Report().end, TransactionEnd::Answered);
  EXPECT_EQ(answered.machine.Report().elapsedMilliseconds, 10u);
  // But a report read once the budget has run out explains the silence.
  FakeTransaction silent(MessageFormat::Classic, 250, nullptr);
  silent.Go();
  silent.machine.OnUnreachable(silent.clock.now, refused);
  EXPECT_EQ(silent.machine.Report().end, TransactionEnd::Unreachable);
  EXPECT_EQ(silent.machine.Report().failure.platformError, 111);
  EXPECT_EQ(silent.machine.Report().elapsedMilliseconds, 250u);
}

TEST(TransactionMachine, NoIdNoSendOrNoWaitIsNotSilence) {
  // Without an unguessable ID nothing goes out.
  FakeTransaction noIds(MessageFormat::Modern, 2800, nullptr, Server, FailingIds);
  EXPECT_EQ(noIds.Go().end, TransactionEnd::LocalFailure);
  EXPECT_TRUE(noIds.network.sent.empty());
  EXPECT_EQ(noIds.clock.now, 0u);

  // The platform takes no request: not one reached the server, and the report
  // says what the platform said.
  FakeTransaction refused(MessageFormat::Classic, 2650, nullptr);
  refused.network.refuseSends = true;
  const TransactionFailure full{
      .outcome = NetOutcome::OtherError, .peer = Server, .platformError = 105, .onSend = true};
  refused.Go();
  refused.machine.OnSendFailure(refused.clock.now, full);
  const BindingTransactionReport& r = refused.machine.Report();
  EXPECT_EQ(r.end, TransactionEnd::NotSent);
  EXPECT_EQ(r.requestsSent, 0);
  EXPECT_EQ(r.failure.platformError, 105);
  EXPECT_EQ(r.elapsedMilliseconds, 2650u) << "each try is made";

  // A readiness wait that fails.
  FakeTransaction stuck(MessageFormat::Modern, 2800, nullptr);
  stuck.network.failWaits = true;
  EXPECT_FALSE(DriveProbe(stuck.machine, stuck.clock, stuck.network));
  stuck.machine.OnLocalFailure(stuck.clock.now);
  EXPECT_EQ(stuck.machine.Report().end, TransactionEnd::LocalFailure);
}

TEST(TransactionMachine, OwnsMessagesOfItsFormatWithOneOfItsIds) {
  struct Case {
    const char* name;
    MessageFormat format;
    Bytes (*change)(const Bytes& sent);
    bool owned;
  } cases[] = {
      {"its request", MessageFormat::Modern, [](const Bytes& q) { return q; }, true},
      {"the answer to it", MessageFormat::Modern,
       [](const Bytes& q) { return Success(MessageFormat::Modern, q, Public); }, true},
      {"the answer to the first try", MessageFormat::Modern, nullptr, true},
      {"another ID", MessageFormat::Modern,
       [](const Bytes& q) {
         Bytes b = q;
         b[12] ^= 0x80;
         return b;
       },
       false},
      {"no magic cookie", MessageFormat::Modern,
       [](const Bytes& q) {
         Bytes b = q;
         b[4] ^= 1;
         return b;
       },
       false},
      {"the top bits of the type set", MessageFormat::Modern,
       [](const Bytes& q) {
         Bytes b = q;
         b[0] |= 0x40;
         return b;
       },
       false},
      {"cut inside the ID", MessageFormat::Modern,
       [](const Bytes& q) { return Bytes(q.begin(), q.begin() + 19); }, false},
      {"classic, its answer", MessageFormat::Classic,
       [](const Bytes& q) { return Success(MessageFormat::Classic, q, Public); }, true},
      {"classic, the top bits set", MessageFormat::Classic,
       [](const Bytes& q) {
         Bytes b = q;
         b[0] |= 0x80;
         return b;
       },
       false},
      {"classic, cut inside the ID", MessageFormat::Classic,
       [](const Bytes& q) { return Bytes(q.begin(), q.begin() + 19); }, false},
      {"extended, its answer", MessageFormat::Extended,
       [](const Bytes& q) { return Success(MessageFormat::Extended, q, Public); }, true},
      {"extended, read as classic", MessageFormat::Extended,
       [](const Bytes& q) {
         Bytes b = q;
         b[0] = 0;
         return b;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTransaction run(c.format, 2800, nullptr);
    ASSERT_FALSE(run.machine.Owns(nullptr, 0));
    // Three tries of the modern format, one request of the others.
    run.network.At(60 * Ms, [&run] { run.machine.Cancel(run.clock.now); });
    run.Go();
    const Bytes& first = run.network.sent.front().bytes;
    const Bytes& last = run.network.sent.back().bytes;
    const Bytes datagram = c.change != nullptr ? c.change(last) : Success(c.format, first, Public);
    EXPECT_EQ(run.machine.Owns(datagram.data(), datagram.size()), c.owned);
  }
  // Before any request is sent, nothing is its own.
  FakeTransaction fresh(MessageFormat::Modern, 2800, nullptr);
  std::uint8_t request[64] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  EXPECT_FALSE(fresh.machine.Owns(request, ModernHeaderSize));
}

// A host keeps the engine in memory of its own; it holds no pointer into itself,
// so that even its bytes moved elsewhere mid-run carry on.
TEST(TransactionMachine, RunsInMemoryOfTheCallers) {
  static_assert(std::is_trivially_copyable_v<TransactionMachine>);
  FakeClock clock;
  IpFakeNetwork network(clock, {Local}, Answering(MessageFormat::Modern, 3, 10 * Ms));
  alignas(TransactionMachine) std::uint8_t first[sizeof(TransactionMachine)];
  alignas(TransactionMachine) std::uint8_t second[sizeof(TransactionMachine)];
  auto* machine = new (first) TransactionMachine({.format = MessageFormat::Modern,
                                                  .server = Server,
                                                  .local = Local,
                                                  .budgetMilliseconds = 2800},
                                                 0, CountingIds);
  // Up to the wait after the second try; then on in the other memory.
  while (network.sent.size() < 2) {
    const ProbeAction<IpEndpoint> action = machine->NextAction(clock.now);
    ASSERT_EQ(action.kind, ProbeActionKind::Send);
    machine->OnSent(clock.now, network.Send(0, action.bytes, action.length, action.destination));
    clock.now += 25 * Ms;
  }
  std::memcpy(second, first, sizeof first);
  std::memset(first, 0xEE, sizeof first);
  machine = std::launder(reinterpret_cast<TransactionMachine*>(second));
  ASSERT_TRUE(DriveProbe(*machine, clock, network));
  EXPECT_EQ(machine->Report().end, TransactionEnd::Answered);
  EXPECT_EQ(machine->Report().requestsSent, 4);
  EXPECT_EQ(machine->Report().elapsedMilliseconds, 85u);
}

}  // namespace
}  // namespace natprobe::testing
