// The PCP and NAT-PMP clients against a scripted gateway on loopback: socket 0
// is the gateway's port, socket 1 another port of the same host (answers from
// there must not be believed). Each case says what the gateway answers and
// what the outcome must say; the deletion is checked on the wire (lifetime 0,
// the same nonce), also after a Map() that the stop flag cut short.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "check/port_mapping.h"
#include "net/socket_layer.h"
#include "responder.h"

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

namespace natprobe {
namespace {

using testing::Bytes;
using testing::Loopback;
using testing::Received;
using testing::Responder;

// No socket is bound to this port; it only travels in the requests. It is 0x9C41 on the wire, so
// the cases that flip the lowest bit of its low byte turn it into 40000.
constexpr std::uint16_t InternalPort = 40001;
// The expectations write the same address as one number, 0xCB007101: 203 is 0xCB and 113 is 0x71.
// Change both together.
constexpr std::uint8_t External[4] = {203, 0, 113, 1};
constexpr std::uint32_t ShortBudget = 200;  // for the cases that must wait it out

// Under Wine (Debian 12's) an unconnected UDP socket hears of no ICMP port
// unreachable, where Windows fails the next receive with WSAECONNRESET.
bool RunningUnderWine() {
#if defined(_WIN32)
  // GetModuleHandleA takes no reference on the module, so there is nothing to free. Wine's ntdll
  // exports wine_get_version and Windows' own does not, which makes the lookup a test for Wine.
  const HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

std::uint16_t Read16(const Bytes& bytes, std::size_t at) {
  // Network byte order: 0x9C, 0x41 reads as 40001. The index is not checked, so the caller must
  // know that at + 1 lies inside the datagram.
  return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}
std::uint32_t Read32(const Bytes& bytes, std::size_t at) {
  // Each byte is widened before its shift: a plain byte is promoted to a signed int, and 0x80 or
  // more shifted by 24 would reach its sign bit.
  return static_cast<std::uint32_t>(bytes[at]) << 24 |
         static_cast<std::uint32_t>(bytes[at + 1]) << 16 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 8 | bytes[at + 3];
}
void Put16(Bytes& bytes, std::size_t at, std::uint32_t value) {
  // The value comes in as 32 bits and only its low 16 are written, high byte first: 40001 becomes
  // 0x9C, 0x41. The vector must already be long enough, since nothing is appended.
  bytes[at] = static_cast<std::uint8_t>(value >> 8);
  bytes[at + 1] = static_cast<std::uint8_t>(value);
}
void Put32(Bytes& bytes, std::size_t at, std::uint32_t value) {
  // The shift runs 24, 16, 8, 0, so the highest byte comes first: 120 is written as 0, 0, 0, 0x78.
  for (std::size_t i = 0; i < 4; ++i)
    bytes[at + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

// ---- PCP on the wire, read and written by hand -------------------------------

// A MAP request as RFC 6887 lays it out: 24-byte header, 36-byte MAP part.
struct PcpMapSeen {
  // Stays false when the datagram is not a MAP request; the other fields then keep their defaults.
  // A lifetime of 0 therefore means a deletion only together with valid.
  bool valid = false;
  std::uint32_t lifetime = 0;
  Bytes clientAddress;  // 16 bytes
  Bytes nonce;          // 12 bytes
  std::uint8_t protocol = 0;
  std::uint16_t internalPort = 0;
  std::uint16_t suggestedPort = 0;
};

PcpMapSeen ReadPcpMap(const Bytes& bytes) {
  PcpMapSeen seen;
  // The size must be exactly 24 + 36 bytes, so a request carrying PCP options would not pass. Byte
  // 0 is the version, 2; byte 1 is the opcode, 1 for MAP, with the response bit clear, so an
  // answer (0x81) is never taken for a request.
  if (bytes.size() != 60 || bytes[0] != 2 || bytes[1] != 1) return seen;
  seen.valid = true;
  // Offsets count from the start of the datagram: the header holds the lifetime at 4 and the
  // client address at 8, and the MAP part begins at 24 with the nonce. The suggested external
  // address, bytes 44 to 59, is not read.
  seen.lifetime = Read32(bytes, 4);
  seen.clientAddress.assign(bytes.begin() + 8, bytes.begin() + 24);
  seen.nonce.assign(bytes.begin() + 24, bytes.begin() + 36);
  seen.protocol = bytes[36];
  seen.internalPort = Read16(bytes, 40);
  seen.suggestedPort = Read16(bytes, 42);
  return seen;
}

// The answer to a MAP request: its nonce, protocol and ports copied, the
// assigned address ::ffff:203.0.113.1, epoch 12.
Bytes PcpAnswer(const Bytes& request, std::uint8_t result, std::uint32_t lifetime) {
  // The request is read up to byte 43 without a length check, so it must be a full MAP request.
  // Whatever is not set below stays zero, including reserved bytes and the leading zeros of the
  // mapped address.
  Bytes answer(60, 0);
  answer[0] = 2;
  // The response bit 0x80 together with the MAP opcode 1.
  answer[1] = 0x81;
  answer[3] = result;
  Put32(answer, 4, lifetime);
  Put32(answer, 8, 12);
  // Sixteen bytes cover 24 to 39: 12 of nonce, one of protocol, three reserved. A client matches
  // the answer to its request by these, so the forged cases start from this copy and spoil a
  // single byte.
  std::memcpy(answer.data() + 24, request.data() + 24, 16);  // nonce, protocol, reserved
  Put16(answer, 40, Read16(request, 40));                    // internal port
  Put16(answer, 42, Read16(request, 42));                    // the port asked is granted
  answer[54] = 0xFF;                                         // ::ffff:203.0.113.1
  answer[55] = 0xFF;
  std::memcpy(answer.data() + 56, External, 4);
  return answer;
}

// ---- NAT-PMP on the wire ------------------------------------------------------

Bytes NatPmpAddressAnswer(std::uint16_t result) {
  // Version 0 comes from the zero fill, and 128 is the response bit over opcode 0, the address
  // request. The address is written whatever the result code is.
  Bytes answer(12, 0);
  answer[1] = 128;
  Put16(answer, 2, result);
  Put32(answer, 4, 12);
  std::memcpy(answer.data() + 8, External, 4);
  return answer;
}

// The answer to a 12-byte map request: its internal port, the suggested port
// granted (or the port given), the lifetime given.
Bytes NatPmpMapAnswer(const Bytes& request, std::uint16_t result, std::uint32_t lifetime) {
  Bytes answer(16, 0);
  // Opcode 1, the UDP mapping, is answered as 129.
  answer[1] = static_cast<std::uint8_t>(128 + request[1]);
  Put16(answer, 2, result);
  Put32(answer, 4, 12);
  Put16(answer, 8, Read16(request, 4));
  // An answer with lifetime 0 also carries external port 0, as the confirmation of a deletion
  // does. The scripts that refuse a mapping pass lifetime 0 too, so their answers name no port
  // either.
  Put16(answer, 10, lifetime == 0 ? 0 : Read16(request, 6));
  Put32(answer, 12, lifetime);
  return answer;
}

bool IsNatPmpMap(const Bytes& bytes) {
  // Length, version 0 and opcode 1 (UDP) must all match; a TCP mapping request, opcode 2, would
  // not. A deletion does match, because it differs only in its lifetime and port.
  return bytes.size() == 12 && bytes[0] == 0 && bytes[1] == 1;
}
bool IsNatPmpAddress(const Bytes& bytes) {
  return bytes.size() == 2 && bytes[0] == 0 && bytes[1] == 0;
}

// ---- The fixture ----------------------------------------------------------------

// What the scripted gateway does with one request: the answers to send, each
// from socket 0 (the gateway's port) or 1 (another port).
struct Reply {
  int socket;
  Bytes bytes;
};
using GatewayScript = std::function<std::vector<Reply>(const Bytes& request)>;

// Couples a script to a Responder with two loopback sockets. The script sees each datagram that
// reaches socket 0 and returns the replies, while the Responder's log keeps the requests for the
// test to read afterwards. Anything a script captures by reference must outlive this object.
class ScriptedGateway {
 public:
  explicit ScriptedGateway(GatewayScript script)
      : responder_({{0, Loopback}, {0, Loopback}},
                   [script](Responder& responder, const Received& received) {
                     // A null script stands for a silent gateway. It has to be tested here,
                     // because calling an empty std::function throws std::bad_function_call.
                     if (received.socket != 0 || !script) return;
                     for (const Reply& reply : script(received.bytes)) {
                       // Replies go out in the order the script lists them, so a case can put a
                       // forgery in front of the real answer.
                       responder.Send(reply.socket, received.from, reply.bytes);
                     }
                   }) {}

  bool ok() const { return responder_.ok(); }
  // The suggested external port and the lifetime keep the defaults of PortMappingAsk; a test that
  // needs others sets them on the returned copy before it builds the client.
  PortMappingAsk Ask(std::uint32_t budget = 900) const {
    PortMappingAsk ask;
    ask.gateway = FromEndpointAddress(responder_.endpoint(0));
    ask.clientAddress = MakeIpv4Address(Loopback);
    ask.internalPort = InternalPort;
    ask.budgetMilliseconds = budget;
    return ask;
  }
  std::vector<Bytes> Requests() const {
    std::vector<Bytes> requests;
    for (const Received& received : responder_.log()) {
      // Requests appear in the order of the log, resends included, so a test may read the first
      // and the last as the earliest and the latest.
      if (received.socket == 0) requests.push_back(received.bytes);
    }
    return requests;
  }

 private:
  Responder responder_;
};

// Comparing std::string objects compares the characters; two const char pointers would be compared
// by address.
std::string Text(const char* text) { return text; }
bool StartsWith(const char* text, const std::string& prefix) {
  // With a start position of 0, rfind can match only at the very beginning. An empty prefix
  // matches any text, so the cases with "" check nothing about the result text.
  return Text(text).rfind(prefix, 0) == 0;
}

// ---- PCP -------------------------------------------------------------------------

struct MapCase {
  const char* name;
  // Null for silence. The test also reads this to decide whether ignored datagrams must have been
  // counted.
  GatewayScript script;
  // An upper bound on the elapsed time when an answer is expected, a lower bound when none is.
  std::uint32_t budget;
  bool answered;
  bool granted;
  // -1 where no believable answer arrives, since 0 is the code of success.
  int resultCode;
  const char* resultPrefix;  // of resultText
  const char* detailPrefix;
  // Read by the PCP test only; the NAT-PMP test expects false for every case.
  bool addressMismatch;
};

std::vector<Reply> Answer(Bytes bytes) { return {{0, std::move(bytes)}}; }

// The vector is taken by value, so the caller's answer stays as it was and calls can be nested to
// change several bytes.
Bytes WithByte(Bytes bytes, std::size_t at, std::uint8_t value) {
  bytes[at] = value;
  return bytes;
}

// Rows with a believable answer get 900 ms and must finish sooner. Rows whose datagrams must all
// be rejected get ShortBudget, because the client has to keep listening until the budget ends.
const MapCase PcpCases[] = {
    {"success", [](const Bytes& r) { return Answer(PcpAnswer(r, 0, 120)); }, 900, true, true, 0,
     "success", "mapped to 203.0.113.1:40001 for 120 s", false},
    {"not authorized", [](const Bytes& r) { return Answer(PcpAnswer(r, 2, 30)); }, 900, true, false,
     2, "NOT_AUTHORIZED: ", "refused: NOT_AUTHORIZED", false},
    {"address mismatch", [](const Bytes& r) { return Answer(PcpAnswer(r, 12, 30)); }, 900, true,
     false, 12, "ADDRESS_MISMATCH: ", "refused: ADDRESS_MISMATCH", true},
    {"a NAT-PMP gateway refuses the version",
     [](const Bytes&) {
       // The NAT-PMP form of a refusal: version 0, response bit, a 16-bit result of 1 and epoch
       // 12, eight bytes in all. The version byte 0 is what sets it apart from a refusal by a PCP
       // gateway.
       return Answer({0, 0x81, 0, 1, 0, 0, 0, 12});
     },
     900, true, false, 1, "UNSUPP_VERSION: ", "NAT-PMP only (PCP version refused)", false},
    {"an error answer of the header alone",
     [](const Bytes& r) {
       // An error counts even when cut after the 24-byte header, where it carries no nonce to
       // compare. A success gets no such allowance, as the truncated case further down shows.
       const Bytes full = PcpAnswer(r, 8, 30);
       return Answer(Bytes(full.begin(), full.begin() + 24));
     },
     900, true, false, 8, "NO_RESOURCES: ", "refused: NO_RESOURCES", false},
    {"a forged nonce, then the real answer",
     [](const Bytes& r) {
       // Byte 30 lies inside the nonce, bytes 24 to 35, and the XOR guarantees that it differs
       // from the one sent. The client must drop the first datagram and go on to take the second.
       return std::vector<Reply>{{0, WithByte(PcpAnswer(r, 0, 120), 30, r[30] ^ 1)},
                                 {0, PcpAnswer(r, 0, 120)}};
     },
     900, true, true, 0, "success", "mapped to", false},
    {"a forged nonce alone",
     [](const Bytes& r) { return Answer(WithByte(PcpAnswer(r, 0, 120), 24, r[24] ^ 0x80)); },
     ShortBudget, false, false, -1, "", "no answer in", false},
    {"another internal port",
     [](const Bytes& r) { return Answer(WithByte(PcpAnswer(r, 0, 120), 41, r[41] ^ 1)); },
     ShortBudget, false, false, -1, "", "no answer in", false},
    {"TCP instead of UDP",
     [](const Bytes& r) { return Answer(WithByte(PcpAnswer(r, 0, 120), 36, 6)); }, ShortBudget,
     false, false, -1, "", "no answer in", false},
    {"the answer from another port",
     [](const Bytes& r) {
       // The bytes are exactly those of the success case; only the source port is wrong.
       return std::vector<Reply>{{1, PcpAnswer(r, 0, 120)}};
     },
     ShortBudget, false, false, -1, "", "no answer in", false},
    {"a truncated answer",
     [](const Bytes& r) {
       // 56 bytes leave out the last four, the IPv4 part of the assigned address, while nonce and
       // ports are complete.
       const Bytes full = PcpAnswer(r, 0, 120);
       return Answer(Bytes(full.begin(), full.begin() + 56));
     },
     ShortBudget, false, false, -1, "", "no answer in", false},
    {"garbage and our own request echoed",
     [](const Bytes& r) {
       // The garbage has the right length of 60 bytes, so its content must rule it out. The echo
       // carries the right nonce and ports but lacks the response bit.
       return std::vector<Reply>{{0, Bytes(60, 0xEE)}, {0, r}};
     },
     ShortBudget, false, false, -1, "", "no answer in", false},
    {"silence", nullptr, ShortBudget, false, false, -1, "", "no answer in", false},
};

TEST(PcpClientTest, OutcomeSaysWhatTheGatewayAnswered) {
  for (const MapCase& c : PcpCases) {
    SCOPED_TRACE(c.name);
    ScriptedGateway gateway(c.script);
    ASSERT_TRUE(gateway.ok());
    StopFlag stop;
    MappingOutcome outcome;
    {
      // The client is destroyed before the checks, so the outcome must be complete without it.
      PcpClient client(gateway.Ask(c.budget));
      client.Map(stop, outcome);
    }
    EXPECT_EQ(MappingProtocol::Pcp, outcome.protocol);
    EXPECT_TRUE(outcome.tried);
    EXPECT_EQ(c.answered, outcome.answered);
    EXPECT_EQ(c.granted, outcome.granted);
    EXPECT_EQ(c.resultCode, outcome.resultCode);
    EXPECT_TRUE(StartsWith(outcome.resultText, c.resultPrefix)) << outcome.resultText;
    EXPECT_TRUE(StartsWith(outcome.detail, c.detailPrefix)) << outcome.detail;
    EXPECT_EQ(c.addressMismatch, outcome.addressMismatch);
    EXPECT_EQ(InternalPort, outcome.internalPort);
    // The ask names no external port; the client is expected to suggest the internal one.
    EXPECT_EQ(InternalPort, outcome.askedExternalPort);
    EXPECT_EQ(CheckMappingLifetimeSeconds, outcome.askedLifetimeSeconds);
    EXPECT_EQ(gateway.Ask().gateway, outcome.gateway);
    if (c.granted) {
      EXPECT_EQ(MakeIpv4Address(0xCB007101), outcome.externalAddress);
      EXPECT_EQ(InternalPort, outcome.grantedExternalPort);
      EXPECT_EQ(120u, outcome.grantedLifetimeSeconds);
      EXPECT_TRUE(outcome.epochPresent);
      EXPECT_EQ(12u, outcome.epochSeconds);
    } else {
      EXPECT_EQ(IpFamily::None, outcome.externalAddress.family);
      EXPECT_EQ(0, outcome.grantedExternalPort);
    }
    if (!c.answered) {
      // One millisecond of slack: with a budget of 200, an elapsed time of 199 still passes.
      EXPECT_GE(outcome.elapsedMilliseconds, c.budget - 1);  // waited the budget out
      // Whatever came was counted as not believed.
      EXPECT_EQ(c.script != nullptr, outcome.ignoredDatagrams > 0) << outcome.ignoredDatagrams;
    } else {
      EXPECT_LT(outcome.elapsedMilliseconds, c.budget);
    }
  }
}

TEST(PcpClientTest, RequestCarriesTheAskAndDeleteUsesTheSameNonce) {
  ScriptedGateway gateway([](const Bytes& r) {
    // Granting whatever lifetime is asked lets one script serve both calls: 60 s for the mapping
    // and 0 for the deletion, which confirms it.
    const PcpMapSeen seen = ReadPcpMap(r);
    return Answer(PcpAnswer(r, 0, seen.lifetime));
  });
  ASSERT_TRUE(gateway.ok());
  PortMappingAsk ask = gateway.Ask();
  // Differs from the internal port, so that a mix-up of the two port fields would show.
  ask.suggestedExternalPort = 40100;
  ask.lifetimeSeconds = 60;
  StopFlag stop;
  MappingOutcome outcome;
  PcpClient client(ask);
  client.Map(stop, outcome);
  ASSERT_TRUE(outcome.granted) << outcome.detail;
  EXPECT_EQ(40100, outcome.grantedExternalPort);
  EXPECT_EQ(60u, outcome.grantedLifetimeSeconds);
  client.Delete(outcome);
  EXPECT_TRUE(outcome.deleted) << outcome.detail;

  const std::vector<Bytes> requests = gateway.Requests();
  // One request for Map() and one for Delete(): an answer that comes in time leaves no reason to
  // resend.
  ASSERT_EQ(2u, requests.size());
  const PcpMapSeen map = ReadPcpMap(requests[0]);
  const PcpMapSeen removal = ReadPcpMap(requests[1]);
  ASSERT_TRUE(map.valid);
  ASSERT_TRUE(removal.valid);
  const Bytes mappedLoopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1};
  EXPECT_EQ(mappedLoopback, map.clientAddress);
  EXPECT_EQ(60u, map.lifetime);
  EXPECT_EQ(17, map.protocol);
  EXPECT_EQ(InternalPort, map.internalPort);
  EXPECT_EQ(40100, map.suggestedPort);
  // An all-zero value would mean the nonce was never filled in.
  EXPECT_NE(Bytes(12, 0), map.nonce);
  EXPECT_EQ(0u, removal.lifetime);
  EXPECT_EQ(map.nonce, removal.nonce);
  EXPECT_EQ(map.protocol, removal.protocol);
  EXPECT_EQ(map.internalPort, removal.internalPort);
}

TEST(PcpClientTest, EachClientDrawsItsOwnNonce) {
  // A refusal ends Map() on its first answer, so each client leaves exactly one request in the
  // log.
  ScriptedGateway gateway([](const Bytes& r) { return Answer(PcpAnswer(r, 2, 30)); });
  ASSERT_TRUE(gateway.ok());
  StopFlag stop;
  for (int i = 0; i < 2; ++i) {
    MappingOutcome outcome;
    PcpClient client(gateway.Ask());
    client.Map(stop, outcome);
  }
  const std::vector<Bytes> requests = gateway.Requests();
  ASSERT_EQ(2u, requests.size());
  EXPECT_NE(ReadPcpMap(requests[0]).nonce, ReadPcpMap(requests[1]).nonce);
}

// ---- NAT-PMP -------------------------------------------------------------------------

// A gateway that answers the address request with addressResult and the map
// request through map.
GatewayScript NatPmpGateway(std::uint16_t addressResult,
                            std::function<std::vector<Reply>(const Bytes&)> map) {
  return [addressResult, map](const Bytes& r) -> std::vector<Reply> {
    if (IsNatPmpAddress(r)) return Answer(NatPmpAddressAnswer(addressResult));
    // A null map leaves the mapping request unanswered while the address request still gets its
    // answer, which is the case of a half-answering gateway.
    if (IsNatPmpMap(r) && map) return map(r);
    return {};
  };
}

const MapCase NatPmpCases[] = {
    {"success", NatPmpGateway(0, [](const Bytes& r) { return Answer(NatPmpMapAnswer(r, 0, 120)); }),
     900, true, true, 0, "success", "mapped to port 40001 for 120 s", false},
    {"not authorized",
     NatPmpGateway(0, [](const Bytes& r) { return Answer(NatPmpMapAnswer(r, 2, 0)); }), 900, true,
     false, 2, "not authorized", "refused: not authorized", false},
    {"the address answered, the mapping not", NatPmpGateway(0, nullptr), ShortBudget, true, false,
     0, "success", "no answer to the mapping request in", false},
    {"a PCP-only gateway refuses the version",
     [](const Bytes& r) {
       // A bare 24-byte PCP header with version 2 and result 1 in byte 3. The opcode is copied
       // from the request, so the address request is refused as 0x80 and the mapping request as
       // 0x81.
       Bytes answer(24, 0);
       answer[0] = 2;
       answer[1] = static_cast<std::uint8_t>(0x80 | r[1]);
       answer[3] = 1;
       return Answer(answer);
     },
     900, true, false, 1, "unsupported version", "PCP only (NAT-PMP version refused)", false},
    {"a NAT-PMP answer of the 8-byte refusal",
     [](const Bytes& r) {
       // Also result 1, but with version 0: the gateway does speak NAT-PMP, so the expected detail
       // is a plain refusal and not "PCP only".
       return Answer({0, static_cast<std::uint8_t>(0x80 | r[1]), 0, 1, 0, 0, 0, 12});
     },
     900, true, false, 1, "unsupported version", "refused: unsupported version", false},
    {"another internal port, then the real answer",
     NatPmpGateway(0,
                   [](const Bytes& r) {
                     return std::vector<Reply>{
                         {0, WithByte(NatPmpMapAnswer(r, 0, 120), 9, r[5] ^ 1)},
                         {0, NatPmpMapAnswer(r, 0, 120)}};
                   }),
     900, true, true, 0, "success", "mapped to port", false},
    {"a mapping answer from another port",
     [](const Bytes& r) -> std::vector<Reply> {
       if (IsNatPmpMap(r)) return {{1, NatPmpMapAnswer(r, 0, 120)}};
       return {{1, NatPmpAddressAnswer(0)}};
     },
     ShortBudget, false, false, -1, "", "no answer in", false},
    {"a success cut to 10 bytes",
     [](const Bytes& r) -> std::vector<Reply> {
       // The address request stays unanswered here, since an answer to it would already make the
       // outcome count as answered.
       if (!IsNatPmpMap(r)) return {};
       // Ten bytes end just before the external port at bytes 10 and 11.
       const Bytes full = NatPmpMapAnswer(r, 0, 120);
       return Answer(Bytes(full.begin(), full.begin() + 10));
     },
     ShortBudget, false, false, -1, "", "no answer in", false},
    {"a success without a port",
     [](const Bytes& r) -> std::vector<Reply> {
       if (!IsNatPmpMap(r)) return {};
       // Both bytes of the external port are cleared. A success that grants port 0 names nothing
       // reachable and must not be believed.
       return Answer(WithByte(WithByte(NatPmpMapAnswer(r, 0, 120), 10, 0), 11, 0));
     },
     ShortBudget, false, false, -1, "", "no answer in", false},
    {"garbage and our own request echoed",
     [](const Bytes& r) {
       // Sixteen bytes is the length of a genuine mapping answer; the echo keeps a request opcode,
       // without the 128 of a response.
       return std::vector<Reply>{{0, Bytes(16, 0xEE)}, {0, r}};
     },
     ShortBudget, false, false, -1, "", "no answer in", false},
    {"silence", nullptr, ShortBudget, false, false, -1, "", "no answer in", false},
};

TEST(NatPmpClientTest, OutcomeSaysWhatTheGatewayAnswered) {
  for (const MapCase& c : NatPmpCases) {
    SCOPED_TRACE(c.name);
    ScriptedGateway gateway(c.script);
    ASSERT_TRUE(gateway.ok());
    StopFlag stop;
    MappingOutcome outcome;
    {
      NatPmpClient client(gateway.Ask(c.budget));
      client.Map(stop, outcome);
    }
    EXPECT_EQ(MappingProtocol::NatPmp, outcome.protocol);
    EXPECT_TRUE(outcome.tried);
    EXPECT_EQ(c.answered, outcome.answered);
    EXPECT_EQ(c.granted, outcome.granted);
    EXPECT_EQ(c.resultCode, outcome.resultCode);
    EXPECT_TRUE(StartsWith(outcome.resultText, c.resultPrefix)) << outcome.resultText;
    EXPECT_TRUE(StartsWith(outcome.detail, c.detailPrefix)) << outcome.detail;
    EXPECT_FALSE(outcome.addressMismatch);
    if (c.granted) {
      EXPECT_EQ(InternalPort, outcome.grantedExternalPort);
      EXPECT_EQ(120u, outcome.grantedLifetimeSeconds);
      EXPECT_TRUE(outcome.epochPresent);
      EXPECT_EQ(12u, outcome.epochSeconds);
    } else {
      EXPECT_EQ(0, outcome.grantedExternalPort);
    }
    if (!c.answered) {
      EXPECT_GE(outcome.elapsedMilliseconds, c.budget - 1);
      EXPECT_EQ(IpFamily::None, outcome.externalAddress.family);
      EXPECT_EQ(c.script != nullptr, outcome.ignoredDatagrams > 0) << outcome.ignoredDatagrams;
    } else if (c.resultCode != 1) {
      // The external address comes from its own request, whatever the mapping's answer.
      EXPECT_EQ(MakeIpv4Address(0xCB007101), outcome.externalAddress);
    }
  }
}

TEST(NatPmpClientTest, BothRequestsGoOutAndDeleteAsksLifetimeZero) {
  ScriptedGateway gateway(
      NatPmpGateway(0, [](const Bytes& r) { return Answer(NatPmpMapAnswer(r, 0, Read32(r, 8))); }));
  ASSERT_TRUE(gateway.ok());
  PortMappingAsk ask = gateway.Ask();
  ask.suggestedExternalPort = 40100;
  StopFlag stop;
  MappingOutcome outcome;
  NatPmpClient client(ask);
  client.Map(stop, outcome);
  ASSERT_TRUE(outcome.granted) << outcome.detail;
  EXPECT_EQ(40100, outcome.grantedExternalPort);
  client.Delete(outcome);
  EXPECT_TRUE(outcome.deleted) << outcome.detail;

  const std::vector<Bytes> requests = gateway.Requests();
  // The address request, the mapping request and the deletion. The checks below tell them apart by
  // form, so the order of the first two does not matter.
  ASSERT_EQ(3u, requests.size());
  int addressRequests = 0;
  std::vector<Bytes> maps;
  for (const Bytes& r : requests) {
    if (IsNatPmpAddress(r)) ++addressRequests;
    if (IsNatPmpMap(r)) maps.push_back(r);
  }
  EXPECT_EQ(1, addressRequests);
  ASSERT_EQ(2u, maps.size());
  EXPECT_EQ(InternalPort, Read16(maps[0], 4));
  EXPECT_EQ(40100, Read16(maps[0], 6));
  EXPECT_EQ(CheckMappingLifetimeSeconds, Read32(maps[0], 8));
  EXPECT_EQ(InternalPort, Read16(maps[1], 4));
  EXPECT_EQ(0, Read16(maps[1], 6));  // a deletion suggests no port
  EXPECT_EQ(0u, Read32(maps[1], 8));
}

// ---- Both: the stop flag, the deletion, a closed port ------------------------------------

// A client of either protocol behind one interface, for the cases both share.
struct AnyClient {
  MappingProtocol protocol;
  // Map() and Delete() share one call because they must run on the same client object; deleteToo
  // decides whether the second follows.
  std::function<void(const PortMappingAsk&, const StopFlag&, MappingOutcome&, bool deleteToo)> run;
};

template <class Client>
AnyClient Make(MappingProtocol protocol) {
  return {protocol, [](const PortMappingAsk& ask, const StopFlag& stop, MappingOutcome& outcome,
                       bool deleteToo) {
            // Delete() relies on what Map() left in this object, such as the PCP nonce, so a
            // second client could not stand in for it.
            Client client(ask);
            client.Map(stop, outcome);
            if (deleteToo) client.Delete(outcome);
          }};
}

const AnyClient Clients[] = {Make<PcpClient>(MappingProtocol::Pcp),
                             Make<NatPmpClient>(MappingProtocol::NatPmp)};

// The two forms have different lengths, 60 and 12 bytes, so no datagram counts as both. Deletions
// are included.
bool IsMapRequest(const Bytes& r) { return ReadPcpMap(r).valid || IsNatPmpMap(r); }
std::uint32_t MapLifetime(const Bytes& r) {
  // Call this only when IsMapRequest() holds: anything that is not PCP is read as a 12-byte
  // NAT-PMP request, and the 2-byte address request would be read past its end.
  return ReadPcpMap(r).valid ? ReadPcpMap(r).lifetime : Read32(r, 8);
}
Bytes DeletionAnswer(const Bytes& r) {
  return ReadPcpMap(r).valid ? PcpAnswer(r, 0, 0) : NatPmpMapAnswer(r, 0, 0);
}

TEST(PortMappingClientTest, DeleteFollowsAMapThatTheStopFlagCutShort) {
  for (const AnyClient& client : Clients) {
    SCOPED_TRACE(MappingProtocolName(client.protocol));
    // Declared before the gateway, whose script holds a reference to it, so it is destroyed after
    // the gateway.
    StopFlag stop;
    // The gateway sees the mapping request, and then Ctrl-C comes before it
    // answers; it answers only the deletion.
    ScriptedGateway gateway([&stop](const Bytes& r) -> std::vector<Reply> {
      // The NAT-PMP address request is ignored too, otherwise the outcome would count as answered.
      if (!IsMapRequest(r)) return {};
      if (MapLifetime(r) != 0) {
        stop.Raise();
        return {};
      }
      return Answer(DeletionAnswer(r));
    });
    ASSERT_TRUE(gateway.ok());
    MappingOutcome outcome;
    // The long budget makes the early end below attributable to the flag.
    client.run(gateway.Ask(5000), stop, outcome, true);
    EXPECT_TRUE(outcome.tried);
    EXPECT_FALSE(outcome.answered);
    EXPECT_TRUE(StartsWith(outcome.detail, "stopped")) << outcome.detail;
    EXPECT_LT(outcome.elapsedMilliseconds, 5000u);
    EXPECT_TRUE(outcome.deleted) << outcome.detail;

    std::vector<Bytes> maps;
    for (const Bytes& r : gateway.Requests()) {
      if (IsMapRequest(r)) maps.push_back(r);
    }
    // At least two, because a resend may slip in. The last one must be the deletion: a mapping
    // request after it could create the mapping again.
    ASSERT_GE(maps.size(), 2u);
    EXPECT_NE(0u, MapLifetime(maps.front()));
    EXPECT_EQ(0u, MapLifetime(maps.back()));
    if (client.protocol == MappingProtocol::Pcp) {
      EXPECT_EQ(ReadPcpMap(maps.front()).nonce, ReadPcpMap(maps.back()).nonce);
    } else {
      // NAT-PMP has no nonce; the internal port is what names the mapping to delete.
      EXPECT_EQ(Read16(maps.front(), 4), Read16(maps.back(), 4));
    }
  }
}

TEST(PortMappingClientTest, NothingToDeleteWhenTheGatewayRefusedOrNothingWasSent) {
  for (const AnyClient& client : Clients) {
    SCOPED_TRACE(MappingProtocolName(client.protocol));
    ScriptedGateway gateway([](const Bytes& r) -> std::vector<Reply> {
      if (ReadPcpMap(r).valid) return Answer(PcpAnswer(r, 2, 30));
      if (IsNatPmpMap(r)) return Answer(NatPmpMapAnswer(r, 2, 0));
      if (IsNatPmpAddress(r)) return Answer(NatPmpAddressAnswer(0));
      return {};
    });
    ASSERT_TRUE(gateway.ok());
    StopFlag stop;
    MappingOutcome outcome;
    client.run(gateway.Ask(), stop, outcome, true);
    EXPECT_EQ(2, outcome.resultCode);
    // True although no deletion was sent: it says that no mapping is left behind, not that a
    // request was confirmed.
    EXPECT_TRUE(outcome.deleted);
    for (const Bytes& r : gateway.Requests()) {
      if (IsMapRequest(r)) {
        EXPECT_NE(0u, MapLifetime(r)) << "a deletion went out";
      }
    }
  }
  // Delete() without Map(): nothing was ever made.
  PortMappingAsk ask;
  ask.clientAddress = MakeIpv4Address(Loopback);
  MappingOutcome outcome;
  PcpClient pcp(ask);
  pcp.Delete(outcome);
  EXPECT_TRUE(outcome.deleted);
  // Clears the true left by the PCP client, which would otherwise satisfy the NAT-PMP check by
  // itself.
  outcome = MappingOutcome{};
  NatPmpClient natPmp(ask);
  natPmp.Delete(outcome);
  EXPECT_TRUE(outcome.deleted);
}

TEST(PortMappingClientTest, SilenceIsAskedAgainOnTheSchedule) {
  for (const AnyClient& client : Clients) {
    SCOPED_TRACE(MappingProtocolName(client.protocol));
    ScriptedGateway gateway(nullptr);
    ASSERT_TRUE(gateway.ok());
    StopFlag stop;
    MappingOutcome outcome;
    // No deletion here, as its requests would be added to the count below.
    client.run(gateway.Ask(600), stop, outcome, false);
    EXPECT_GE(outcome.elapsedMilliseconds, 599u);
    // The prefix stops after the first digit, so an end a few milliseconds past 600 still matches.
    EXPECT_TRUE(StartsWith(outcome.detail, "no answer in 6")) << outcome.detail;
    // Rounds at 0, 250 and 500 ms: PCP's one request, NAT-PMP's two, each time.
    const std::size_t perRound = client.protocol == MappingProtocol::Pcp ? 1 : 2;
    // Three requests for PCP and six for NAT-PMP.
    EXPECT_EQ(3 * perRound, gateway.Requests().size());
  }
}

TEST(PortMappingClientTest, AnUnansweredDeletionIsNotConfirmed) {
  // Grants the mapping, then never answers again.
  ScriptedGateway gateway([](const Bytes& r) -> std::vector<Reply> {
    if (ReadPcpMap(r).valid && ReadPcpMap(r).lifetime != 0) return Answer(PcpAnswer(r, 0, 120));
    return {};
  });
  ASSERT_TRUE(gateway.ok());
  StopFlag stop;
  MappingOutcome outcome;
  PcpClient client(gateway.Ask());
  client.Map(stop, outcome);
  // Without a granted mapping Delete() could have nothing to ask for, and the checks below would
  // test nothing.
  ASSERT_TRUE(outcome.granted);
  // The flag does not cut the deletion short: it is the cleanup after Ctrl-C.
  stop.Raise();
  client.Delete(outcome);
  EXPECT_FALSE(outcome.deleted);
  EXPECT_NE(std::string::npos, Text(outcome.detail).find("deletion not confirmed"))
      << outcome.detail;
  int deletions = 0;
  // The mapping request has a nonzero lifetime and adds 0, so the sum counts the deletions alone.
  for (const Bytes& r : gateway.Requests()) deletions += ReadPcpMap(r).lifetime == 0 ? 1 : 0;
  EXPECT_GE(deletions, 2) << "the deletion is resent until the budget ends";
}

TEST(PortMappingClientTest, AClosedPortEndsMapAtOnce) {
  if (RunningUnderWine()) {
    GTEST_SKIP() << "Wine passes no ICMP port unreachable on to an unconnected UDP socket";
  }
  // A port where nothing listens: bound, read back, closed.
  IpEndpoint closed{};
  {
    const SocketHandle socket = BindUdpEndpoint(IpEndpoint{MakeIpv4Address(Loopback), 0});
    ASSERT_NE(NoSocket, socket);
    // The port was chosen by the system, so it has to be read back while the socket is still open.
    ASSERT_TRUE(GetBoundIpEndpoint(socket, closed));
    CloseSocket(socket);
  }
  for (const AnyClient& client : Clients) {
    SCOPED_TRACE(MappingProtocolName(client.protocol));
    PortMappingAsk ask;
    ask.gateway = closed;
    ask.clientAddress = MakeIpv4Address(Loopback);
    ask.internalPort = InternalPort;
    ask.budgetMilliseconds = 5000;
    StopFlag stop;
    MappingOutcome outcome;
    client.run(ask, stop, outcome, true);
    EXPECT_TRUE(outcome.tried);
    EXPECT_FALSE(outcome.answered);
    EXPECT_EQ("port unreachable (nothing listens on " + std::to_string(closed.port) + ")",
              Text(outcome.detail));
    EXPECT_LT(outcome.elapsedMilliseconds, 5000u) << "ended early, not at the budget";
    // Unlike an unanswered deletion, this counts as deleted: nothing listens on that port that
    // could have made a mapping.
    EXPECT_TRUE(outcome.deleted);
  }
}

}  // namespace
}  // namespace natprobe
