// `natprobe mapped` in the modern format against a scripted RFC 8489 server on
// 127.0.0.1 and ::1: which address attribute it believes, what it does with
// forged, misdirected and broken answers and with an error response, the
// requests it sends and their schedule.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "cli_run.h"
#include "modern_responder.h"

namespace natprobe::cli::testing {
namespace {

constexpr std::uint16_t SuccessType = 0x0101;
constexpr std::uint16_t ErrorType = 0x0111;
constexpr std::uint16_t MappedAddress = 0x0001;
constexpr std::uint16_t XorMappedAddress = 0x0020;
constexpr std::uint16_t Software = 0x8022;

IpEndpoint Elsewhere(IpFamily family) {
  // A documentation address: what a forger or a broken translator would name.
  IpAddress address{};
  if (family == IpFamily::V4) {
    address = MakeIpv4Address(0xC0000263);  // 192.0.2.99
  } else {
    address.family = IpFamily::V6;
    const std::uint8_t doc[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x99};
    std::memcpy(address.bytes, doc, sizeof doc);
  }
  return IpEndpoint{address, 4242};
}

std::string Text(const IpEndpoint& endpoint) {
  char text[IpEndpointTextSize];
  FormatIpEndpoint(endpoint, text);
  return text;
}

const char* FamilyName(IpFamily family) { return family == IpFamily::V6 ? "ipv6" : "ipv4"; }

struct Scripted {
  const char* name;
  // Builds the replies to request number index, which came from arrival.from.
  std::vector<Reply> (*replies)(int index, const Arrival& arrival, const ModernRequest& request);
  int code;
  const char* mappedAttribute;  // expected in the JSON, or nullptr
  bool mappedIsSender;          // the public endpoint is where the request came from
  int minimumIgnored;
  const char* stderrPart;  // a part of the error line, or nullptr for none
};

std::vector<Reply> XorOnly(int, const Arrival& arrival, const ModernRequest& request) {
  return {{0, ModernBuilder(SuccessType, request.id)
                  .Address(XorMappedAddress, arrival.from, true)
                  .Text(Software, "scripted")
                  .Finish()}};
}

std::vector<Reply> MappedOnly(int, const Arrival& arrival, const ModernRequest& request) {
  return {{0, ModernBuilder(SuccessType, request.id)
                  .Address(MappedAddress, arrival.from, false)
                  .Finish(false)}};
}

// MAPPED-ADDRESS as a translator that rewrites payloads would leave it; the
// XORed form survives, and is the one to believe.
std::vector<Reply> BothDisagree(int, const Arrival& arrival, const ModernRequest& request) {
  return {{0, ModernBuilder(SuccessType, request.id)
                  .Address(MappedAddress, Elsewhere(arrival.from.address.family), false)
                  .Address(XorMappedAddress, arrival.from, true)
                  .Finish()}};
}

// First an answer with another transaction ID, then one from the server's
// second socket with the right ID: both name a forged endpoint. Then the real one.
std::vector<Reply> ForgedFirst(int, const Arrival& arrival, const ModernRequest& request) {
  std::uint8_t otherId[IdSize];
  std::memcpy(otherId, request.id, IdSize);
  otherId[IdSize - 1] ^= 0x01;
  const IpEndpoint forged = Elsewhere(arrival.from.address.family);
  return {
      {0, ModernBuilder(SuccessType, otherId).Address(XorMappedAddress, forged, true).Finish()},
      {1, ModernBuilder(SuccessType, request.id).Address(XorMappedAddress, forged, true).Finish()},
      {0, ModernBuilder(SuccessType, request.id)
              .Address(XorMappedAddress, arrival.from, true)
              .Finish()}};
}

// Datagrams longer than any answer, from the server's second socket, 40 for
// each of the first two requests (no more than a socket's buffer holds at once),
// then the answer to the third: each is dropped unread, and however many come
// they do not end the wait as if the socket had failed.
std::vector<Reply> OversizedFirst(int index, const Arrival& arrival, const ModernRequest& request) {
  if (index < 2) return std::vector<Reply>(40, Reply{1, Bytes(DatagramBufferSize + 1, 0x01)});
  return {{0, ModernBuilder(SuccessType, request.id)
                  .Address(XorMappedAddress, arrival.from, true)
                  .Finish()}};
}

std::vector<Reply> ErrorAnswer(int, const Arrival&, const ModernRequest& request) {
  Bytes unknown;
  Put16(unknown, 0x7F01);
  return {{0, ModernBuilder(ErrorType, request.id)
                  .ErrorCode(420, "Unknown Attribute")
                  .Attribute(0x000A, unknown)
                  .Finish()}};
}

// A success response with a comprehension-required attribute nobody knows:
// RFC 8489 has the client discard it and fail the transaction.
std::vector<Reply> UnknownRequired(int, const Arrival& arrival, const ModernRequest& request) {
  return {{0, ModernBuilder(SuccessType, request.id)
                  .Address(XorMappedAddress, arrival.from, true)
                  .Attribute(0x7F01, Bytes{1, 2, 3, 4})
                  .Finish()}};
}

// Every answer has a FINGERPRINT that does not match: none can be trusted.
std::vector<Reply> BadFingerprint(int, const Arrival& arrival, const ModernRequest& request) {
  return {{0, ModernBuilder(SuccessType, request.id)
                  .Address(XorMappedAddress, arrival.from, true)
                  .Finish(true, true)}};
}

class MappedModern : public ::testing::TestWithParam<IpFamily> {};

TEST_P(MappedModern, BelievesOnlyTheRightAnswer) {
  const IpFamily family = GetParam();
  const Scripted cases[] = {
      {"XOR-MAPPED-ADDRESS only", XorOnly, 0, "XOR-MAPPED-ADDRESS", true, 0, nullptr},
      {"MAPPED-ADDRESS only, no FINGERPRINT", MappedOnly, 0, "MAPPED-ADDRESS", true, 0, nullptr},
      {"both, disagreeing", BothDisagree, 0, "XOR-MAPPED-ADDRESS", true, 0, nullptr},
      {"forged and misdirected first", ForgedFirst, 0, "XOR-MAPPED-ADDRESS", true, 2, nullptr},
      {"oversized datagrams first", OversizedFirst, 0, "XOR-MAPPED-ADDRESS", true, 1, nullptr},
      {"error response", ErrorAnswer, 1, nullptr, false, 0,
       "answered with an error response: error 420 (server says: \"Unknown Attribute\")"},
      {"unknown comprehension-required attribute", UnknownRequired, 1, nullptr, false, 0,
       "comprehension-required attributes"},
  };
  for (const Scripted& c : cases) {
    SCOPED_TRACE(c.name);
    ModernResponder server(family, [&c](int index, const Arrival& arrival) {
      const ModernRequest request = ReadModernRequest(arrival.bytes);
      if (!request.wellFormed) return std::vector<Reply>{};
      return c.replies(index, arrival, request);
    });
    ASSERT_TRUE(server.Opened());
    const CliResult result = RunCli({"mapped", server.Server(), "--json"});
    EXPECT_EQ(c.code, result.code) << result.err;
    const nlohmann::json report = ParseJson(result);
    EXPECT_EQ("modern", report["format"]);
    EXPECT_EQ(FamilyName(family), report["family"]);
    EXPECT_EQ(server.Server(), Endpoint(report["server"]));
    EXPECT_TRUE(report["answered"]);
    EXPECT_EQ(server.Server(), Endpoint(report["answeredFrom"]));
    EXPECT_GE(report["ignoredDatagrams"].get<int>(), c.minimumIgnored);
    if (c.mappedAttribute != nullptr) {
      EXPECT_EQ(c.mappedAttribute, report["mappedAttribute"]);
    } else {
      EXPECT_TRUE(report["mappedAttribute"].is_null());
      EXPECT_TRUE(report["publicEndpoint"].is_null());
    }
    const std::vector<Arrival> arrivals = server.Arrivals();
    ASSERT_FALSE(arrivals.empty());
    if (c.mappedIsSender) {
      EXPECT_EQ(Text(arrivals.front().from), Endpoint(report["publicEndpoint"]));
      // The local socket is the wildcard of the server's family; loopback
      // keeps its port.
      EXPECT_EQ(report["localEndpoint"]["port"], report["publicEndpoint"]["port"]);
      EXPECT_EQ("", result.err);
    }
    if (c.stderrPart != nullptr) {
      EXPECT_NE(std::string::npos, result.err.find(c.stderrPart)) << result.err;
    }
    if (std::string(c.name) == "error response") {
      EXPECT_EQ(420, report["errorResponse"]["code"]);
      EXPECT_EQ("Unknown Attribute", report["errorResponse"]["reason"]);
      EXPECT_EQ(nlohmann::json::array({0x7F01}), report["errorResponse"]["unknownAttributes"]);
    }
    if (std::string(c.name) == "XOR-MAPPED-ADDRESS only") {
      EXPECT_EQ("scripted", report["software"]);
    }
  }
}

TEST_P(MappedModern, SendsFreshRequestsWithFingerprintOnSchedule) {
  const IpFamily family = GetParam();
  // The first request goes unanswered; the next try is answered.
  ModernResponder server(family, [](int index, const Arrival& arrival) {
    const ModernRequest request = ReadModernRequest(arrival.bytes);
    if (index == 0 || !request.wellFormed) return std::vector<Reply>{};
    return XorOnly(index, arrival, request);
  });
  ASSERT_TRUE(server.Opened());
  const CliResult result = RunCli({"mapped", server.Server(), "--json"});
  EXPECT_EQ(0, result.code) << result.err;
  const nlohmann::json report = ParseJson(result);
  // Two, or more on a host so loaded that the answer took a try's 25 ms.
  EXPECT_GE(report["requestsSent"], 2);
  const std::vector<Arrival> arrivals = server.Arrivals();
  ASSERT_GE(arrivals.size(), 2u);
  EXPECT_EQ(report["requestsSent"], arrivals.size());
  for (const Arrival& arrival : arrivals) {
    const ModernRequest request = ReadModernRequest(arrival.bytes);
    EXPECT_TRUE(request.wellFormed);
    EXPECT_TRUE(request.fingerprintValid) << "FINGERPRINT last and right";
  }
  // Each try is a transaction of its own, 25 ms after the one before.
  EXPECT_NE(0, std::memcmp(ReadModernRequest(arrivals[0].bytes).id,
                           ReadModernRequest(arrivals[1].bytes).id, IdSize));
  EXPECT_GE(arrivals[1].at - arrivals[0].at, std::chrono::milliseconds(20));

  // Each run draws a new transaction ID.
  ModernResponder second(family, [](int index, const Arrival& arrival) {
    return XorOnly(index, arrival, ReadModernRequest(arrival.bytes));
  });
  ASSERT_TRUE(second.Opened());
  EXPECT_EQ(0, RunCli({"mapped", second.Server()}).code);
  ASSERT_EQ(1u, second.Arrivals().size());
  const ModernRequest first = ReadModernRequest(arrivals[0].bytes);
  const ModernRequest next = ReadModernRequest(second.Arrivals()[0].bytes);
  EXPECT_NE(0, std::memcmp(first.id, next.id, IdSize));
}

TEST_P(MappedModern, AnAnswerWithABadFingerprintIsNoAnswer) {
  ModernResponder server(GetParam(), [](int index, const Arrival& arrival) {
    return BadFingerprint(index, arrival, ReadModernRequest(arrival.bytes));
  });
  ASSERT_TRUE(server.Opened());
  const CliResult result = RunCli({"mapped", server.Server(), "--json"});
  EXPECT_EQ(1, result.code);
  EXPECT_EQ("natprobe: no answer from " + server.Server() + " within 3 seconds\n", result.err);
  const nlohmann::json report = ParseJson(result);
  EXPECT_FALSE(report["answered"]);
  EXPECT_TRUE(report["reachable"]);
  // Every 25 ms, 24 tries, each answered with a bad FINGERPRINT.
  EXPECT_EQ(24, report["requestsSent"]);
  EXPECT_EQ(24, report["ignoredDatagrams"]);
}

TEST_P(MappedModern, TheLocalOptionTakesTheServersFamily) {
  const IpFamily family = GetParam();
  ModernResponder server(family, [](int index, const Arrival& arrival) {
    return XorOnly(index, arrival, ReadModernRequest(arrival.bytes));
  });
  ASSERT_TRUE(server.Opened());
  const std::string local = family == IpFamily::V6 ? "[::1]:0" : "127.0.0.1:0";
  const CliResult result = RunCli({"mapped", server.Server(), "--local", local, "--json"});
  EXPECT_EQ(0, result.code) << result.err;
  const nlohmann::json report = ParseJson(result);
  // On loopback the public endpoint is the local socket itself.
  EXPECT_EQ(Endpoint(report["localEndpoint"]), Endpoint(report["publicEndpoint"]));
  const int port = report["localEndpoint"]["port"];
  EXPECT_GE(port, 16384) << "port 0 asks for a random one";
  EXPECT_LE(port, 32767);

  const CliResult text = RunCli({"mapped", server.Server(), "--local", local});
  EXPECT_EQ(0, text.code) << text.err;
  EXPECT_NE(std::string::npos, text.out.find(std::string("modern format, ") +
                                             (family == IpFamily::V6 ? "IPv6" : "IPv4") +
                                             "; answered by " + server.Server()))
      << text.out;
  EXPECT_NE(std::string::npos, text.out.find("(XOR-MAPPED-ADDRESS)")) << text.out;
  EXPECT_NE(std::string::npos, text.out.find("Software:        server says: \"scripted\""))
      << text.out;
}

INSTANTIATE_TEST_SUITE_P(BothFamilies, MappedModern, ::testing::Values(IpFamily::V4, IpFamily::V6),
                         [](const ::testing::TestParamInfo<IpFamily>& param) {
                           return std::string(param.param == IpFamily::V6 ? "Ipv6" : "Ipv4");
                         });

}  // namespace
}  // namespace natprobe::cli::testing
