// The client side of rendezvous_flood_test.sh: floods a running
// `natprobe-reflector --rendezvous` on 127.0.0.1 with signed registrations of
// distinct codes from many loopback sources (127.1.x.y, 127.2.x.y: all of
// 127.0.0.0/8 is local on Linux) and with unsigned junk, while a legitimate
// pair meets, and checks every answer. Prints what the reflector must have
// counted ("expect NAME N" lines), the figures ("figure ...") and the
// reflector's resident memory once the table is full and after more flood.
// usage: rendezvous_flood PORT PID; exit 0 when every check held.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "message/byte_order.h"
#include "message/candidate_list.h"
#include "message/message_integrity.h"
#include "message/modern_message.h"
#include "message/rendezvous_codec.h"
#include "net/socket_layer.h"
#include "reflector/rendezvous_table.h"

namespace natprobe {
namespace {

int failures = 0;
#define CHECK(condition, ...)                                  \
  do {                                                         \
    if (!(condition)) {                                        \
      ++failures;                                              \
      std::printf("FAIL line %d: %s: ", __LINE__, #condition); \
      std::printf(__VA_ARGS__);                                \
      std::printf("\n");                                       \
    }                                                          \
  } while (false)

IpEndpoint server{};
std::uint32_t transactionCounter = 0;

// What the reflector must count, as the answers show it.
struct Tally {
  std::uint64_t answered = 0;
  std::uint64_t opened = 0;
  std::uint64_t slotTaken = 0;
  std::uint64_t quota = 0;
  std::uint64_t full = 0;
  std::uint64_t dropped = 0;  // rendezvous requests sent that must get no answer
} tally;

IpEndpoint Loopback(std::uint32_t address, std::uint16_t port = 0) {
  return IpEndpoint{MakeIpv4Address(address), port};
}

RendezvousKeys FreshKeys() {
  char code[CodeTextSize];
  char canonical[CodeLetters + 1];
  if (!MakeRendezvousCode(code) || !NormalizeRendezvousCode(code, canonical)) {
    std::printf("FAIL: no code\n");
    std::exit(2);
  }
  return DeriveRendezvousKeys(canonical);
}

// One request, written with a transaction ID of its own.
struct Sent {
  RendezvousKeys keys;
  std::uint8_t transactionId[12];
  std::uint8_t bytes[DatagramBufferSize];
  std::size_t length = 0;
};

void Build(Sent& sent, const RendezvousKeys& keys, RendezvousRole role, const std::uint8_t* list,
           std::size_t listLength) {
  sent.keys = keys;
  RendezvousRequest request{};
  const std::uint32_t n = ++transactionCounter;
  std::memcpy(request.transactionId, "flood---", 8);
  StoreBigEndian<std::uint32_t>(request.transactionId + 8, n);
  std::memcpy(sent.transactionId, request.transactionId, 12);
  std::memcpy(request.id, keys.id, RendezvousIdSize);
  request.role = role;
  if (listLength > 0) std::memcpy(request.candidates, list, listLength);
  request.candidatesLength = static_cast<std::uint16_t>(listLength);
  sent.length = WriteRendezvousRequest(request, keys.serverKey, sent.bytes, sizeof sent.bytes);
}

// The same request with one more attribute (type, value) before the padding,
// signed again under the ID's server key: what a holder of the ID could send.
void AddAttribute(Sent& sent, std::uint16_t type, const std::uint8_t* value, std::uint16_t size) {
  const std::size_t listLength = LoadBigEndian<std::uint16_t>(sent.bytes + 20 + 20 + 8 + 2);
  const std::size_t at = 20 + 20 + 8 + 4 + ((listLength + 3) & ~std::size_t{3});
  std::uint8_t out[DatagramBufferSize] = {};
  std::memcpy(out, sent.bytes, at);
  std::size_t length = at;
  StoreBigEndian<std::uint16_t>(out + length, type);
  StoreBigEndian<std::uint16_t>(out + length + 2, size);
  std::memcpy(out + length + 4, value, size);
  length += 4 + ((size + 3u) & ~3u);
  const std::size_t padding = RendezvousRequestSize - 44 - length - 4;  // MI + FP, PADDING's header
  StoreBigEndian<std::uint16_t>(out + length, modern::Padding);
  StoreBigEndian<std::uint16_t>(out + length + 2, static_cast<std::uint16_t>(padding));
  length += 4 + padding;
  StoreBigEndian<std::uint16_t>(out + 2, static_cast<std::uint16_t>(length - 20));
  sent.length =
      AppendIntegritySha256(out, length, sizeof out, sent.keys.serverKey, RendezvousKeySize, true);
  std::memcpy(sent.bytes, out, sent.length);
}

// Waits for one answer on socket (a generous bound: the machine may be busy),
// checks it came from the server and was signed for one of requests; returns
// its index (-1: none in time or not ours).
int Receive(SocketHandle socket, const IpEndpoint& local, const Sent* requests, int count,
            RendezvousAnswer& answer) {
  bool readable = false;
  if (WaitReadable(&socket, &readable, 1, 5000000) <= 0) return -1;
  std::uint8_t buffer[DatagramBufferSize];
  IpEndpoint from{};
  const int length = ReceiveFromEndpoint(socket, buffer, from);
  CHECK(length > 20 && from == server, "an answer from elsewhere or empty (%d)", length);
  if (length <= 20) return -1;
  for (int i = 0; i < count; ++i) {
    if (std::memcmp(buffer + 8, requests[i].transactionId, 12) != 0) continue;
    CHECK(static_cast<std::size_t>(length) <= requests[i].length, "an answer above its request");
    const RendezvousParse parse = ParseRendezvousAnswer(buffer, static_cast<std::size_t>(length),
                                                        requests[i].keys.serverKey, answer);
    CHECK(parse == RendezvousParse::Accepted, "answer parse %d", static_cast<int>(parse));
    CHECK(!answer.success || answer.mapped == local, "a success that names another source");
    return i;
  }
  CHECK(false, "an answer to no request of ours");
  return -1;
}

void Count(const RendezvousAnswer& answer, bool opens) {
  if (answer.success) {
    ++tally.answered;
    if (opens) ++tally.opened;
    return;
  }
  if (answer.errorCode == 403) ++tally.slotTaken;
  if (answer.errorCode == 486) ++tally.quota;
  if (answer.errorCode == 508) ++tally.full;
}

// One exchange from socket: the answer's code (200 for a success), or 0 when
// none came.
int Exchange(SocketHandle socket, const IpEndpoint& local, Sent& sent, RendezvousAnswer& answer,
             bool opens) {
  CHECK(SendToEndpoint(socket, sent.bytes, sent.length, server), "send");
  if (Receive(socket, local, &sent, 1, answer) != 0) return 0;
  Count(answer, opens);
  return answer.success ? 200 : answer.errorCode;
}

struct Source {
  SocketHandle socket = NoSocket;
  IpEndpoint local{};
  bool Open(std::uint32_t address) {
    socket = BindUdpEndpoint(Loopback(address));
    return socket != NoSocket && GetBoundIpEndpoint(socket, local);
  }
  ~Source() {
    if (socket != NoSocket) CloseSocket(socket);
  }
};

// A flood of registrations: count sources from base up, each sending perSource
// fresh codes, window sources at a time, every answer checked against the
// table's rules as one source sees them. Returns the registrations sent.
int Flood(std::uint32_t base, int count, int perSource) {
  constexpr int Window = 8;
  constexpr int MaxPerSource = 8;
  int sentTotal = 0;
  for (int first = 0; first < count; first += Window) {
    const int group = count - first < Window ? count - first : Window;
    Source sources[Window];
    static Sent requests[Window][MaxPerSource];
    for (int s = 0; s < group; ++s) {
      if (!sources[s].Open(base + static_cast<std::uint32_t>(first + s))) {
        CHECK(false, "cannot bind a source");
        return sentTotal;
      }
      for (int r = 0; r < perSource; ++r) {
        Build(requests[s][r], FreshKeys(), RendezvousRole::Maker, nullptr, 0);
        CHECK(
            SendToEndpoint(sources[s].socket, requests[s][r].bytes, requests[s][r].length, server),
            "send");
        ++sentTotal;
      }
    }
    for (int s = 0; s < group; ++s) {
      int opened = 0;
      for (int r = 0; r < perSource; ++r) {
        RendezvousAnswer answer{};
        const int index =
            Receive(sources[s].socket, sources[s].local, requests[s], perSource, answer);
        CHECK(index == r, "source %d: answer %d of %d came as %d", first + s, r, perSource, index);
        if (index < 0) break;
        Count(answer, true);
        // One source's requests are taken in order: it opens up to four, then
        // gets 486, unless the table filled first (508).
        if (answer.success) {
          ++opened;
          CHECK(opened <= DefaultRendezvousPerSource, "a fifth meeting for one source");
          CHECK(!answer.peerPresent, "a fresh code with a peer");
        } else {
          CHECK((answer.errorCode == 486 && opened == DefaultRendezvousPerSource) ||
                    answer.errorCode == 508,
                "refusal %u after %d opened", answer.errorCode, opened);
        }
      }
    }
  }
  return sentTotal;
}

long ResidentKiB(const char* pid) {
  std::ifstream status(std::string("/proc/") + pid + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

std::size_t MakeList(const RendezvousKeys& keys, RendezvousRole role, std::uint32_t address,
                     std::uint8_t (&out)[MaxRendezvousCandidates]) {
  CandidateList list{};
  std::memset(list.nonce, static_cast<int>(role) + 1, sizeof list.nonce);
  list.count = 1;
  list.candidates[0] = Candidate{CandidateKind::Host, Loopback(address, 40000)};
  return WriteCandidateList(list, role, keys.peerKey, out, sizeof out);
}

int Run(std::uint16_t port, const char* pid) {
  server = Loopback(0x7F000001, port);
  // A legitimate pair: the maker comes first, the taker only after the flood.
  const RendezvousKeys pairKeys = FreshKeys();
  Source maker;
  Source taker;
  Source attacker;
  Source watch;  // named inside requests; must never hear anything
  if (!maker.Open(0x7F000002) || !taker.Open(0x7F000003) || !attacker.Open(0x7F000042) ||
      !watch.Open(0x7F000009)) {
    std::printf("FAIL: cannot bind\n");
    return 2;
  }
  std::uint8_t makerList[MaxRendezvousCandidates];
  const std::size_t makerListLength =
      MakeList(pairKeys, RendezvousRole::Maker, 0x7F000002, makerList);
  Sent makerRequest;
  Build(makerRequest, pairKeys, RendezvousRole::Maker, makerList, makerListLength);
  RendezvousAnswer answer{};
  CHECK(Exchange(maker.socket, maker.local, makerRequest, answer, true) == 200, "maker");

  // Attributes that name another destination, signed by a holder of the ID:
  // those the method must understand make the request malformed (no answer),
  // the optional ones are ignored; either way only the sender hears back.
  struct Named {
    const char* name;
    std::uint16_t type;
    bool xored;
    bool answered;
  } const named[] = {
      {"XOR-PEER-ADDRESS", 0x0012, true, false},
      {"RESPONSE-PORT", modern::ResponsePort, false, false},
      {"CHANGE-REQUEST", modern::ChangeRequest, false, false},
      {"MAPPED-ADDRESS", modern::MappedAddress, false, false},
      {"XOR-PEER-SOURCE", rendezvous_attribute::XorPeerSource, true, true},
      {"RESPONSE-ORIGIN", modern::ResponseOrigin, false, true},
      {"OTHER-ADDRESS", modern::OtherAddress, false, true},
      {"ALTERNATE-SERVER", 0x8023, false, true},
  };
  std::uint32_t crafterAddress = 0x7F000010;
  for (const Named& row : named) {
    // A source of its own for each: one source may open only a few meetings.
    Source crafter;
    CHECK(crafter.Open(crafterAddress++), "bind");
    std::uint8_t value[8] = {0, 1};
    StoreBigEndian<std::uint16_t>(value + 2, watch.local.port);
    std::memcpy(value + 4, watch.local.address.bytes, 4);
    if (row.type == modern::ResponsePort || row.type == modern::ChangeRequest) {
      StoreBigEndian<std::uint32_t>(value, row.type == modern::ResponsePort
                                               ? static_cast<std::uint32_t>(watch.local.port) << 16
                                               : 6u);
    } else if (row.xored) {
      value[2] ^= 0x21;
      value[3] ^= 0x12;
      for (int i = 0; i < 4; ++i)
        value[4 + i] ^= static_cast<std::uint8_t>(0x2112A442 >> (24 - 8 * i));
    }
    Sent crafted;
    Build(crafted, FreshKeys(), RendezvousRole::Maker, nullptr, 0);
    AddAttribute(crafted, row.type, value,
                 row.type == modern::ResponsePort || row.type == modern::ChangeRequest ? 4 : 8);
    Sent follow;
    Build(follow, FreshKeys(), RendezvousRole::Maker, nullptr, 0);
    CHECK(SendToEndpoint(crafter.socket, crafted.bytes, crafted.length, server), "send");
    CHECK(SendToEndpoint(crafter.socket, follow.bytes, follow.length, server), "send");
    const Sent both[2] = {crafted, follow};
    // The crafted request is handled first: its answer, if any, comes first.
    const int index = Receive(crafter.socket, crafter.local, both, 2, answer);
    CHECK(index == (row.answered ? 0 : 1), "%s: first answer %d", row.name, index);
    if (index >= 0) Count(answer, true);
    if (row.answered && index == 0) {
      CHECK(Receive(crafter.socket, crafter.local, both, 2, answer) == 1, "%s: follow", row.name);
      Count(answer, true);
    }
    if (!row.answered) ++tally.dropped;
  }

  // The flood until the table is full: 300 sources of five fresh codes each.
  const auto start = std::chrono::steady_clock::now();
  const int filling = Flood(0x7F010000, 300, 5);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  CHECK(tally.opened == RendezvousTableSize, "opened %llu, not a full table",
        static_cast<unsigned long long>(tally.opened));
  std::printf("figure registrations %d in %.3f s: %.0f/s\n", filling, seconds, filling / seconds);
  const long fullKiB = ResidentKiB(pid);

  // More of it once full: 1,500 new sources, each first sending junk (which
  // must get no answer: its next valid request's answer comes first), then a
  // fresh code (508).
  const auto junkStart = std::chrono::steady_clock::now();
  int junk = 0;
  for (int i = 0; i < 1500; ++i) {
    Source source;
    if (!source.Open(0x7F020000 + static_cast<std::uint32_t>(i))) {
      CHECK(false, "bind");
      break;
    }
    Sent bad;
    Build(bad, FreshKeys(), RendezvousRole::Maker, nullptr, 0);
    switch (i % 4) {
      case 0:  // wrongly signed
        bad.bytes[bad.length - 20] ^= 1;
        ++tally.dropped;
        break;
      case 1:  // signed, unpadded: cut to a short message of the method
        bad.length = 20 + 20 + 8;
        StoreBigEndian<std::uint16_t>(bad.bytes + 2, 28);
        ++tally.dropped;
        break;
      case 2:  // random bytes under the method's type
        for (std::size_t k = 20; k < bad.length; ++k)
          bad.bytes[k] = static_cast<std::uint8_t>(k * 131 + i);
        ++tally.dropped;
        break;
      default:  // not STUN at all
        std::memset(bad.bytes, 0xA5, 64);
        bad.length = 64;
        break;
    }
    Sent good;
    Build(good, FreshKeys(), RendezvousRole::Maker, nullptr, 0);
    CHECK(SendToEndpoint(source.socket, bad.bytes, bad.length, server), "send");
    CHECK(SendToEndpoint(source.socket, good.bytes, good.length, server), "send");
    ++junk;
    const Sent both[2] = {bad, good};
    const int index = Receive(source.socket, source.local, both, 2, answer);
    CHECK(index == 1, "junk kind %d got an answer (%d)", i % 4, index);
    if (index == 1) {
      Count(answer, true);
      CHECK(!answer.success && answer.errorCode == 508, "a full table answered %u",
            answer.errorCode);
    }
  }
  const double junkSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - junkStart).count();
  std::printf("figure full-table exchanges %d (with as much junk) in %.3f s: %.0f/s\n", junk,
              junkSeconds, junk / junkSeconds);
  const long afterKiB = ResidentKiB(pid);
  std::printf("figure rss-full %ld\nfigure rss-after %ld\n", fullKiB, afterKiB);

  // The pair still meets in its open meeting; a new meeting gets 508.
  std::uint8_t takerList[MaxRendezvousCandidates];
  const std::size_t takerListLength =
      MakeList(pairKeys, RendezvousRole::Taker, 0x7F000003, takerList);
  Sent takerRequest;
  Build(takerRequest, pairKeys, RendezvousRole::Taker, takerList, takerListLength);
  CHECK(Exchange(taker.socket, taker.local, takerRequest, answer, false) == 200, "taker");
  CHECK(answer.peerPresent && answer.peerSource == maker.local, "the taker does not see the maker");
  CandidateList list{};
  CHECK(
      VerifyCandidateList(answer.peerCandidates, answer.peerCandidatesLength, RendezvousRole::Maker,
                          pairKeys.peerKey, list) == CandidateListParse::Accepted,
      "the maker's list did not arrive whole");
  Build(makerRequest, pairKeys, RendezvousRole::Maker, makerList, makerListLength);
  CHECK(Exchange(maker.socket, maker.local, makerRequest, answer, false) == 200, "maker again");
  CHECK(answer.peerPresent && answer.peerSource == taker.local, "the maker does not see the taker");
  Source newcomer;
  CHECK(newcomer.Open(0x7F000004), "bind");
  Sent other;
  Build(other, FreshKeys(), RendezvousRole::Maker, nullptr, 0);
  CHECK(Exchange(newcomer.socket, newcomer.local, other, answer, true) == 508, "a new meeting");

  // Someone who watched the ID (and so has the server key): neither slot, in
  // its own request or in a replay of the maker's, and the replay from the
  // maker's own source changes nothing.
  for (const RendezvousRole role : {RendezvousRole::Maker, RendezvousRole::Taker}) {
    Sent impostor;
    Build(impostor, pairKeys, role, takerList, takerListLength);
    CHECK(Exchange(attacker.socket, attacker.local, impostor, answer, false) == 403, "impostor");
    CHECK(!answer.peerPresent, "a refusal that tells of the peer");
  }
  CHECK(Exchange(attacker.socket, attacker.local, makerRequest, answer, false) == 403, "replay");
  CHECK(Exchange(maker.socket, maker.local, makerRequest, answer, false) == 200, "own replay");
  CHECK(Exchange(taker.socket, taker.local, takerRequest, answer, false) == 200, "taker again");
  CHECK(answer.peerSource == maker.local &&
            VerifyCandidateList(answer.peerCandidates, answer.peerCandidatesLength,
                                RendezvousRole::Maker, pairKeys.peerKey,
                                list) == CandidateListParse::Accepted,
        "the replays changed the meeting");

  // Nothing ever reached the socket named inside the requests.
  bool readable = false;
  CHECK(WaitReadable(&watch.socket, &readable, 1, 0) == 0, "the named socket heard something");

  std::printf(
      "expect answered %llu\nexpect opened %llu\nexpect slot-taken %llu\n"
      "expect quota %llu\nexpect full %llu\nexpect dropped %llu\n",
      static_cast<unsigned long long>(tally.answered),
      static_cast<unsigned long long>(tally.opened),
      static_cast<unsigned long long>(tally.slotTaken),
      static_cast<unsigned long long>(tally.quota), static_cast<unsigned long long>(tally.full),
      static_cast<unsigned long long>(tally.dropped));
  return failures == 0 ? 0 : 1;
}

}  // namespace
}  // namespace natprobe

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: rendezvous_flood PORT PID\n");
    return 2;
  }
  natprobe::EnsureSocketLayer();
  return natprobe::Run(static_cast<std::uint16_t>(std::atoi(argv[1])), argv[2]);
}
