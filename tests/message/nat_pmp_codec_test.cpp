// NAT-PMP: the requests byte for byte, the answers as a table of what a client
// accepts and what it reads from them, the truncation sweep, the match of an
// answer to its request, and the epoch check it shares with PCP.
#include "message/nat_pmp_codec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "message/mapping_epoch.h"

namespace natprobe {
namespace {

using Bytes = std::vector<std::uint8_t>;

const Bytes MapUdpRequest = {
    0x00, 0x01, 0x00, 0x00,  // version 0, map UDP, reserved
    0x13, 0x88, 0x13, 0x88,  // internal port 5000, suggested external port 5000
    0x00, 0x00, 0x1C, 0x20,  // lifetime 7200 s
};

const Bytes ExternalAddressAnswer = {
    0x00, 0x80, 0x00, 0x00,  // version 0, opcode 128, success
    0x00, 0x00, 0x0E, 0x10,  // epoch 3600 s
    203,  0,    113,  7,     // external address 203.0.113.7
};

const Bytes MapUdpAnswer = {
    0x00, 0x81, 0x00, 0x00,  // version 0, opcode 129, success
    0x00, 0x00, 0x0E, 0x10,  // epoch 3600 s
    0x13, 0x88, 0x9C, 0x40,  // internal port 5000, external port 40000
    0x00, 0x00, 0x1C, 0x20,  // lifetime 7200 s
};

TEST(NatPmpRequest, GoldenBytes) {
  std::uint8_t out[16];
  ASSERT_EQ(2u, SerializeNatPmpExternalAddressRequest(out, sizeof out));
  EXPECT_EQ((Bytes{0x00, 0x00}), Bytes(out, out + 2));

  NatPmpMapRequest request;
  request.opcode = NatPmpOpcode::MapUdp;
  request.internalPort = 5000;
  request.suggestedExternalPort = 5000;
  request.lifetimeSeconds = 7200;
  std::uint8_t map[NatPmpMapRequestSize];
  ASSERT_EQ(12u, SerializeNatPmpMapRequest(request, map, sizeof map));
  EXPECT_EQ(MapUdpRequest, Bytes(map, map + 12));

  request.opcode = NatPmpOpcode::MapTcp;
  ASSERT_EQ(12u, SerializeNatPmpMapRequest(request, map, sizeof map));
  EXPECT_EQ(0x02, map[1]);
}

TEST(NatPmpRequest, RefusesWhatCannotBeWritten) {
  std::uint8_t out[16];
  EXPECT_EQ(0u, SerializeNatPmpExternalAddressRequest(out, 1));
  NatPmpMapRequest request;
  EXPECT_EQ(0u, SerializeNatPmpMapRequest(request, out, 11));
  request.opcode = NatPmpOpcode::ExternalAddress;  // not a mapping opcode
  EXPECT_EQ(0u, SerializeNatPmpMapRequest(request, out, sizeof out));
}

Bytes With(Bytes bytes, std::size_t at, std::uint8_t value) {
  bytes[at] = value;
  return bytes;
}

Bytes Prefix(const Bytes& bytes, std::size_t n) { return Bytes(bytes.begin(), bytes.begin() + n); }

struct DecodeCase {
  const char* name;
  Bytes answer;
  NatPmpOpcode asked;
  NatPmpDecodeResult result;
  std::uint16_t resultCode = 0;
  bool epochPresent = false;
  std::uint32_t epoch = 0;
  std::uint32_t externalAddress = 0;  // host order
  std::uint16_t internalPort = 0;
  std::uint16_t externalPort = 0;
  std::uint32_t lifetime = 0;
};

const DecodeCase DecodeCases[] = {
    {"external address", ExternalAddressAnswer, NatPmpOpcode::ExternalAddress,
     NatPmpDecodeResult::Accepted, 0, true, 3600, 0xCB007107},
    {"UDP mapping granted", MapUdpAnswer, NatPmpOpcode::MapUdp, NatPmpDecodeResult::Accepted, 0,
     true, 3600, 0, 5000, 40000, 7200},
    {"TCP mapping granted", With(MapUdpAnswer, 1, 0x82), NatPmpOpcode::MapTcp,
     NatPmpDecodeResult::Accepted, 0, true, 3600, 0, 5000, 40000, 7200},
    // An error leaves the port and the lifetime undefined: they are not read.
    {"mapping refused (network failure)", With(MapUdpAnswer, 3, 3), NatPmpOpcode::MapUdp,
     NatPmpDecodeResult::Accepted, 3, true, 3600, 0, 5000, 0, 0},
    {"address refused: its address is not read", With(ExternalAddressAnswer, 3, 3),
     NatPmpOpcode::ExternalAddress, NatPmpDecodeResult::Accepted, 3, true, 3600},
    {"unsupported version, 8 bytes",
     {0x00, 0x81, 0x00, 0x01, 0x00, 0x00, 0x00, 0x05},
     NatPmpOpcode::MapUdp,
     NatPmpDecodeResult::Accepted,
     1,
     true,
     5},
    {"unsupported opcode, request echoed",
     {0x00, 0x81, 0x00, 0x05, 0x13, 0x88, 0x13, 0x88, 0x00, 0x00, 0x1C, 0x20},
     NatPmpOpcode::MapUdp,
     NatPmpDecodeResult::Accepted,
     5,
     true,
     0x13881388,
     0,
     0x0000},
    {"error of four bytes: no epoch",
     {0x00, 0x80, 0x00, 0x02},
     NatPmpOpcode::ExternalAddress,
     NatPmpDecodeResult::Accepted,
     2},
    {"three bytes",
     {0x00, 0x80, 0x00},
     NatPmpOpcode::ExternalAddress,
     NatPmpDecodeResult::NotNatPmp},
    {"seventeen bytes",
     [] {
       Bytes b = MapUdpAnswer;
       b.push_back(0);
       return b;
     }(),
     NatPmpOpcode::MapUdp, NatPmpDecodeResult::NotNatPmp},
    {"PCP's version", With(MapUdpAnswer, 0, 2), NatPmpOpcode::MapUdp,
     NatPmpDecodeResult::WrongVersion},
    {"our request reflected", With(MapUdpAnswer, 1, 0x01), NatPmpOpcode::MapUdp,
     NatPmpDecodeResult::NotResponse},
    {"TCP answer to a UDP request", With(MapUdpAnswer, 1, 0x82), NatPmpOpcode::MapUdp,
     NatPmpDecodeResult::WrongOpcode},
    {"address answer to a mapping request", ExternalAddressAnswer, NatPmpOpcode::MapUdp,
     NatPmpDecodeResult::WrongOpcode},
    {"success of the address size for a mapping", Prefix(MapUdpAnswer, 12), NatPmpOpcode::MapUdp,
     NatPmpDecodeResult::WrongLength},
    {"address success with four bytes more",
     [] {
       Bytes b = ExternalAddressAnswer;
       b.resize(16);
       return b;
     }(),
     NatPmpOpcode::ExternalAddress, NatPmpDecodeResult::WrongLength},
};

TEST(NatPmpResponse, DecodeTable) {
  for (const DecodeCase& c : DecodeCases) {
    SCOPED_TRACE(c.name);
    const Bytes exact(c.answer);
    NatPmpResponse response;
    ASSERT_EQ(c.result, DeserializeNatPmpResponse(exact.data(), exact.size(), c.asked, response));
    if (c.result != NatPmpDecodeResult::Accepted) continue;
    EXPECT_EQ(c.resultCode, response.resultCode);
    EXPECT_EQ(c.epochPresent, response.epochPresent != 0);
    EXPECT_EQ(c.epoch, response.epochSeconds);
    EXPECT_EQ(c.externalAddress, Ipv4HostOrder(response.externalAddress));
    EXPECT_EQ(c.internalPort, response.internalPort);
    EXPECT_EQ(c.externalPort, response.externalPort);
    EXPECT_EQ(c.lifetime, response.lifetimeSeconds);
  }
}

// A successful answer cut anywhere is never taken for a grant.
TEST(NatPmpResponse, TruncatedSuccessIsNeverAccepted) {
  for (const auto& [full, opcode] :
       {std::pair{MapUdpAnswer, NatPmpOpcode::MapUdp},
        std::pair{ExternalAddressAnswer, NatPmpOpcode::ExternalAddress}}) {
    for (std::size_t n = 0; n < full.size(); ++n) {
      SCOPED_TRACE(n);
      const Bytes exact = Prefix(full, n);
      NatPmpResponse response;
      EXPECT_NE(NatPmpDecodeResult::Accepted,
                DeserializeNatPmpResponse(exact.data(), exact.size(), opcode, response));
    }
  }
}

TEST(NatPmpResponse, AcceptedAnswersReEncodeToTheirBytes) {
  for (const DecodeCase& c : DecodeCases) {
    if (c.result != NatPmpDecodeResult::Accepted || c.resultCode != 0) continue;
    SCOPED_TRACE(c.name);
    NatPmpResponse response;
    ASSERT_EQ(NatPmpDecodeResult::Accepted,
              DeserializeNatPmpResponse(c.answer.data(), c.answer.size(), c.asked, response));
    std::uint8_t out[NatPmpLargestResponseSize];
    const std::size_t size = SerializeNatPmpResponse(response, out, sizeof out);
    EXPECT_EQ(c.answer, Bytes(out, out + size));
    EXPECT_EQ(0u, SerializeNatPmpResponse(response, out, size - 1));
  }
}

TEST(NatPmpResponse, AnswersItsMapRequest) {
  NatPmpMapRequest create;
  create.opcode = NatPmpOpcode::MapUdp;
  create.internalPort = 5000;
  create.lifetimeSeconds = 7200;
  NatPmpMapRequest remove = create;
  remove.lifetimeSeconds = 0;

  NatPmpResponse granted{};
  granted.length = 16;
  granted.opcode = 0x81;
  granted.internalPort = 5000;
  granted.externalPort = 40000;
  granted.lifetimeSeconds = 7200;
  NatPmpResponse otherPort = granted;
  otherPort.internalPort = 5001;
  NatPmpResponse deleted = granted;
  deleted.externalPort = 0;
  deleted.lifetimeSeconds = 0;
  NatPmpResponse refused = deleted;
  refused.resultCode = 2;
  NatPmpResponse shortRefusal{};
  shortRefusal.length = 8;
  shortRefusal.opcode = 0x81;
  shortRefusal.resultCode = 1;
  NatPmpResponse tcp = granted;
  tcp.opcode = 0x82;

  struct Case {
    const char* name;
    const NatPmpMapRequest& request;
    const NatPmpResponse& response;
    bool answers;
  };
  const Case cases[] = {
      {"grant", create, granted, true},
      {"another internal port", create, otherPort, false},
      {"a grant without lifetime", create, deleted, false},
      {"deletion confirmed", remove, deleted, true},
      {"deletion answered with a live mapping", remove, granted, false},
      {"refusal of the port", create, refused, true},
      {"8-byte refusal", create, shortRefusal, true},
      {"TCP answer", create, tcp, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.answers, NatPmpAnswersMapRequest(c.request, c.response));
  }
}

TEST(NatPmpResponse, ResultCodesInWords) {
  std::set<std::string> texts;
  for (std::uint16_t code = 0; code <= 5; ++code) {
    const std::string text = NatPmpResultText(code);
    EXPECT_NE("unknown result code", text) << code;
    texts.insert(text);
  }
  EXPECT_EQ(6u, texts.size());
  EXPECT_STREQ("unknown result code", NatPmpResultText(6));
}

TEST(MappingEpoch, LostStateTable) {
  struct Case {
    const char* name;
    MappingEpochSample earlier, later;
    bool lost;
  };
  const Case cases[] = {
      {"both advanced 60 s", {1000, 50}, {1060, 110}, false},
      {"epoch back to near zero (reboot)", {1000, 50}, {3, 110}, true},
      {"epoch one second back (rounding)", {1000, 50}, {999, 50}, false},
      {"epoch two seconds back", {1000, 50}, {998, 50}, true},
      {"server far behind the client", {1000, 0}, {1010, 100}, true},
      {"server far ahead of the client", {1000, 0}, {1100, 10}, true},
      {"drift within 2 s + 1/16", {1000, 0}, {2000, 1060}, false},
      {"drift past 2 s + 1/16", {1000, 0}, {2000, 1070}, true},
      {"client clock ran back", {1000, 100}, {0, 50}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.lost, EpochShowsLostState(c.earlier, c.later));
  }
}

}  // namespace
}  // namespace natprobe
