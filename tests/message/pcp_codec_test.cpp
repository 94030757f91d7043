// PCP: MAP and ANNOUNCE requests byte for byte, the answers as a table (the
// header rules, MAP's part, the options), the truncation sweep, the match of
// an answer to its request by nonce, and the result codes in words.
#include "message/pcp_codec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace natprobe {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes Nonce = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C};

const Bytes MapRequest = Cat({
    {0x02, 0x01, 0x00, 0x00},                                     // version 2, R = 0, MAP, reserved
    {0x00, 0x00, 0x1C, 0x20},                                     // requested lifetime 7200 s
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 168, 1, 20},  // client ::ffff:192.168.1.20
    Nonce,                                                        // mapping nonce
    {0x11, 0x00, 0x00, 0x00},                                     // UDP, reserved
    {0x13, 0x88, 0x00, 0x00},  // internal port 5000, no suggested external port
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0},  // no suggested address (IPv4)
});

const Bytes AnswerHeader = {
    0x02, 0x81, 0x00, 0x00,                          // version 2, R = 1, MAP, reserved, SUCCESS
    0x00, 0x00, 0x1C, 0x20,                          // lifetime 7200 s
    0x00, 0x00, 0x04, 0xD2,                          // epoch 1234 s
    0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0,  // reserved
};

const Bytes MapPart = Cat({
    Nonce,
    {0x11, 0x00, 0x00, 0x00},                                    // UDP, reserved
    {0x13, 0x88, 0x9C, 0x40},                                    // internal 5000, external 40000
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 203, 0, 113, 7},  // ::ffff:203.0.113.7
});

const Bytes MapAnswer = Cat({AnswerHeader, MapPart});

PcpRequest MakeMapRequest() {
  PcpRequest request;
  request.opcode = PcpOpcode::Map;
  request.lifetimeSeconds = 7200;
  request.clientAddress = MakeIpv4Address(0xC0A80114);
  std::memcpy(request.nonce, Nonce.data(), PcpNonceSize);
  request.protocol = PcpProtocolUdp;
  request.internalPort = 5000;
  return request;
}

Bytes Written(const PcpRequest& request) {
  std::uint8_t out[PcpMaxMessageSize];
  const std::size_t size = SerializePcpRequest(request, out, sizeof out);
  return Bytes(out, out + size);
}

TEST(PcpRequest, GoldenBytes) {
  const PcpRequest map = MakeMapRequest();
  EXPECT_EQ(MapRequest, Written(map));

  PcpRequest preferFailure = map;
  preferFailure.preferFailure = true;
  EXPECT_EQ(Cat({MapRequest, {0x02, 0x00, 0x00, 0x00}}), Written(preferFailure));

  PcpRequest announce = map;
  announce.opcode = PcpOpcode::Announce;
  announce.lifetimeSeconds = 0;
  const Bytes announceBytes = Written(announce);
  EXPECT_EQ(Cat({{0x02, 0x00, 0x00, 0x00, 0, 0, 0, 0},
                 Bytes(MapRequest.begin() + 8, MapRequest.begin() + 24)}),
            announceBytes);
}

TEST(PcpRequest, SuggestionsAndIpv6) {
  PcpRequest request = MakeMapRequest();
  request.clientAddress = IpAddress{IpFamily::V6, {0x20, 0x01, 0x0D, 0xB8}};
  request.suggestedExternalPort = 40000;
  Bytes bytes = Written(request);
  ASSERT_EQ(60u, bytes.size());
  EXPECT_EQ(Bytes(request.clientAddress.bytes, request.clientAddress.bytes + 16),
            Bytes(bytes.begin() + 8, bytes.begin() + 24));
  EXPECT_EQ(0x9C, bytes[24 + 18]);
  EXPECT_EQ(Bytes(16, 0), Bytes(bytes.begin() + 44, bytes.end()));  // "::", no preference

  request.suggestedExternalAddress = MakeIpv4Address(0xCB007107);
  bytes = Written(request);
  EXPECT_EQ((Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 203, 0, 113, 7}),
            Bytes(bytes.begin() + 44, bytes.end()));
}

TEST(PcpRequest, RefusesWhatCannotBeWritten) {
  std::uint8_t out[PcpMaxMessageSize];
  PcpRequest request = MakeMapRequest();
  EXPECT_EQ(0u, SerializePcpRequest(request, out, 59));
  request.opcode = PcpOpcode::Peer;
  EXPECT_EQ(0u, SerializePcpRequest(request, out, sizeof out));
}

Bytes With(Bytes bytes, std::size_t at, std::uint8_t value) {
  bytes[at] = value;
  return bytes;
}

Bytes Option(std::uint8_t code, Bytes data) {
  Bytes out = {code, 0, static_cast<std::uint8_t>(data.size() >> 8),
               static_cast<std::uint8_t>(data.size())};
  out.insert(out.end(), data.begin(), data.end());
  while (out.size() % 4 != 0) out.push_back(0);
  return out;
}

const Bytes ThirdParty =
    Option(pcp_option::ThirdParty, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 168, 1, 30});
const Bytes Filter = Option(pcp_option::Filter, Bytes(20, 0));

struct DecodeCase {
  const char* name;
  Bytes answer;
  PcpDecodeResult result;
  std::uint8_t resultCode = 0;
  bool mapPresent = false;
  std::uint8_t skipped = 0;
  std::uint8_t filters = 0;
  bool thirdParty = false;
};

const DecodeCase DecodeCases[] = {
    {"MAP granted", MapAnswer, PcpDecodeResult::Accepted, 0, true},
    {"ANNOUNCE answered", With(AnswerHeader, 1, 0x80), PcpDecodeResult::Accepted},
    {"ADDRESS_MISMATCH, header only", With(AnswerHeader, 3, 12), PcpDecodeResult::Accepted, 12},
    {"NO_RESOURCES with MAP's part", With(MapAnswer, 3, 8), PcpDecodeResult::Accepted, 8, true},
    {"deletion confirmed (lifetime 0, nothing assigned)",
     [] {
       Bytes b = MapAnswer;
       std::memset(b.data() + 4, 0, 4);
       std::memset(b.data() + 24 + 18, 0, 2 + 16);
       return b;
     }(),
     PcpDecodeResult::Accepted, 0, true},
    {"unknown optional option skipped", Cat({MapAnswer, Option(200, {1, 2, 3, 4, 5})}),
     PcpDecodeResult::Accepted, 0, true, 1},
    {"THIRD_PARTY and two FILTERs", Cat({MapAnswer, ThirdParty, Filter, Filter}),
     PcpDecodeResult::Accepted, 0, true, 0, 2, true},
    {"PREFER_FAILURE", Cat({MapAnswer, Option(pcp_option::PreferFailure, {})}),
     PcpDecodeResult::Accepted, 0, true},
    {"NAT-PMP's unsupported version",
     {0x00, 0x81, 0x00, 0x01, 0x00, 0x00, 0x00, 0x09},
     PcpDecodeResult::NatPmpOnly,
     1},
    {"23 bytes", Bytes(MapAnswer.begin(), MapAnswer.begin() + 23), PcpDecodeResult::NotPcp},
    {"not a multiple of 4", Cat({MapAnswer, {0, 0}}), PcpDecodeResult::NotPcp},
    {"over 1100 bytes", Cat({MapAnswer, Option(200, Bytes(1040, 0))}), PcpDecodeResult::NotPcp},
    {"version 1 server", With(With(AnswerHeader, 0, 1), 3, 1), PcpDecodeResult::WrongVersion, 1},
    {"R bit clear: a request", With(MapAnswer, 1, 0x01), PcpDecodeResult::NotResponse},
    {"MAP success without its part", AnswerHeader, PcpDecodeResult::BadOpcodeData},
    {"MAP error with half its part", Cat({With(AnswerHeader, 3, 8), Bytes(16, 0)}),
     PcpDecodeResult::BadOpcodeData},
    {"MAP granted on port 0", With(With(MapAnswer, 24 + 18, 0), 24 + 19, 0),
     PcpDecodeResult::BadOpcodeData},
    {"MAP granted on no address",
     [] {
       Bytes b = MapAnswer;
       std::memset(b.data() + 24 + 20, 0, 16);
       return b;
     }(),
     PcpDecodeResult::BadOpcodeData},
    {"PEER success: never asked", With(MapAnswer, 1, 0x82), PcpDecodeResult::BadOpcodeData},
    {"unknown mandatory option", Cat({MapAnswer, Option(99, {})}),
     PcpDecodeResult::UnknownMandatoryOption},
    {"option runs past the end", Cat({MapAnswer, {200, 0, 0, 8, 1, 2, 3, 4}}),
     PcpDecodeResult::BadOption},
    {"PREFER_FAILURE with data", Cat({MapAnswer, Option(pcp_option::PreferFailure, {1})}),
     PcpDecodeResult::BadOption},
    {"THIRD_PARTY twice", Cat({MapAnswer, ThirdParty, ThirdParty}), PcpDecodeResult::BadOption},
    {"FILTER of 16 bytes", Cat({MapAnswer, Option(pcp_option::Filter, Bytes(16, 0))}),
     PcpDecodeResult::BadOption},
    {"THIRD_PARTY on ANNOUNCE", Cat({With(AnswerHeader, 1, 0x80), ThirdParty}),
     PcpDecodeResult::BadOption},
};

TEST(PcpResponse, DecodeTable) {
  for (const DecodeCase& c : DecodeCases) {
    SCOPED_TRACE(c.name);
    const Bytes exact(c.answer);
    PcpResponse response;
    ASSERT_EQ(c.result, DeserializePcpResponse(exact.data(), exact.size(), response));
    if (c.result != PcpDecodeResult::Accepted && c.result != PcpDecodeResult::NatPmpOnly &&
        c.result != PcpDecodeResult::WrongVersion) {
      continue;
    }
    EXPECT_EQ(c.resultCode, response.resultCode);
    EXPECT_EQ(c.mapPresent, response.mapPresent != 0);
    EXPECT_EQ(c.skipped, response.skippedOptions);
    EXPECT_EQ(c.filters, response.filterCount);
    EXPECT_EQ(c.thirdParty, response.thirdPartyPresent != 0);
  }
}

TEST(PcpResponse, MapFieldsAndAddresses) {
  PcpResponse response;
  ASSERT_EQ(PcpDecodeResult::Accepted,
            DeserializePcpResponse(MapAnswer.data(), MapAnswer.size(), response));
  EXPECT_EQ(2, response.version);
  EXPECT_EQ(1, response.opcode);
  EXPECT_EQ(7200u, response.lifetimeSeconds);
  EXPECT_EQ(1234u, response.epochSeconds);
  EXPECT_EQ(0, std::memcmp(Nonce.data(), response.nonce, PcpNonceSize));
  EXPECT_EQ(PcpProtocolUdp, response.protocol);
  EXPECT_EQ(5000, response.internalPort);
  EXPECT_EQ(40000, response.assignedExternalPort);
  EXPECT_EQ(MakeIpv4Address(0xCB007107), response.assignedExternalAddress);

  Bytes v6 = MapAnswer;
  v6[24 + 20] = 0x20;
  v6[24 + 21] = 0x01;
  v6[24 + 30] = 0;  // no longer IPv4-mapped
  ASSERT_EQ(PcpDecodeResult::Accepted, DeserializePcpResponse(v6.data(), v6.size(), response));
  EXPECT_EQ(IpFamily::V6, response.assignedExternalAddress.family);
  EXPECT_EQ(0x20, response.assignedExternalAddress.bytes[0]);

  const Bytes withThirdParty = Cat({MapAnswer, ThirdParty});
  ASSERT_EQ(PcpDecodeResult::Accepted,
            DeserializePcpResponse(withThirdParty.data(), withThirdParty.size(), response));
  EXPECT_EQ(MakeIpv4Address(0xC0A8011E), response.thirdParty);
}

// A grant cut anywhere, with or without options, is never accepted as one.
TEST(PcpResponse, TruncatedGrantIsNeverAccepted) {
  for (const Bytes& full : {MapAnswer, Cat({MapAnswer, ThirdParty, Filter})}) {
    for (std::size_t n = 0; n < full.size(); ++n) {
      SCOPED_TRACE(n);
      const Bytes exact(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
      PcpResponse response;
      const PcpDecodeResult result = DeserializePcpResponse(exact.data(), exact.size(), response);
      // Cut exactly between two options, it is a shorter valid answer.
      if (n == MapAnswer.size() || n == MapAnswer.size() + ThirdParty.size()) {
        EXPECT_EQ(PcpDecodeResult::Accepted, result);
      } else {
        EXPECT_NE(PcpDecodeResult::Accepted, result);
      }
    }
  }
}

TEST(PcpResponse, AcceptedAnswersReEncodeToTheirBytes) {
  for (const DecodeCase& c : DecodeCases) {
    if (c.result != PcpDecodeResult::Accepted || c.skipped != 0) continue;
    SCOPED_TRACE(c.name);
    PcpResponse response;
    ASSERT_EQ(PcpDecodeResult::Accepted,
              DeserializePcpResponse(c.answer.data(), c.answer.size(), response));
    std::uint8_t out[PcpMaxMessageSize];
    const std::size_t size = SerializePcpResponse(response, out, sizeof out);
    EXPECT_EQ(c.answer, Bytes(out, out + size));
    EXPECT_EQ(0u, SerializePcpResponse(response, out, size - 4));
  }
}

TEST(PcpResponse, MatchesItsRequest) {
  const PcpRequest request = MakeMapRequest();
  PcpResponse granted;
  ASSERT_EQ(PcpDecodeResult::Accepted,
            DeserializePcpResponse(MapAnswer.data(), MapAnswer.size(), granted));
  PcpResponse otherNonce = granted;
  otherNonce.nonce[11] ^= 1;
  PcpResponse tcp = granted;
  tcp.protocol = PcpProtocolTcp;
  PcpResponse otherPort = granted;
  otherPort.internalPort = 5001;
  PcpResponse announce = granted;
  announce.opcode = 0;
  PcpResponse headerOnlyError = granted;
  headerOnlyError.mapPresent = 0;
  std::memset(headerOnlyError.nonce, 0, PcpNonceSize);
  headerOnlyError.resultCode = 12;

  struct Case {
    const char* name;
    const PcpResponse& response;
    PcpMatch match;
  };
  const Case cases[] = {
      {"grant", granted, PcpMatch::Matches},
      {"another nonce", otherNonce, PcpMatch::WrongNonce},
      {"another protocol", tcp, PcpMatch::WrongProtocol},
      {"another internal port", otherPort, PcpMatch::WrongInternalPort},
      {"another opcode", announce, PcpMatch::WrongOpcode},
      {"error without MAP's part", headerOnlyError, PcpMatch::Matches},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.match, MatchPcpResponse(request, c.response));
  }
}

TEST(PcpResponse, ResultCodesInWords) {
  std::set<std::string> names, texts;
  for (std::uint8_t code = 0; code <= 13; ++code) {
    EXPECT_STRNE("UNKNOWN", PcpResultName(code)) << int{code};
    EXPECT_STRNE("unknown result code", PcpResultText(code)) << int{code};
    names.insert(PcpResultName(code));
    texts.insert(PcpResultText(code));
  }
  EXPECT_EQ(14u, names.size());
  EXPECT_EQ(14u, texts.size());
  EXPECT_STREQ("ADDRESS_MISMATCH", PcpResultName(12));
  EXPECT_STREQ("UNKNOWN", PcpResultName(14));
  EXPECT_STREQ("unknown result code", PcpResultText(255));
}

}  // namespace
}  // namespace natprobe
