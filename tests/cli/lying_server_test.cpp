// A table of lies, each told by a scripted server on 127.0.0.1 to `mapped`,
// `behavior` and `nat` in turn: whatever it says, no command sends where the
// server points it, counts what is not a binding answer as one, or prints the
// server's text raw.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cli_run.h"
#include "modern_responder.h"
#include "net/socket_layer.h"

namespace natprobe::cli::testing {
namespace {

constexpr std::uint16_t SuccessType = 0x0101;
constexpr std::uint16_t ErrorType = 0x0111;
constexpr std::uint16_t XorMappedAddress = 0x0020;
constexpr std::uint16_t MappedAddress = 0x0001;
constexpr std::uint16_t ChangedAddress = 0x0005;
constexpr std::uint16_t OtherAddress = 0x802C;
constexpr std::uint16_t Software = 0x8022;  // SERVER in the classic format
constexpr std::size_t ClassicIdSize = 16;

IpEndpoint V4(std::uint32_t address, std::uint16_t port) {
  return IpEndpoint{MakeIpv4Address(address), port};
}

// Where the lies point: a low port on another loopback address, watched.
const IpEndpoint Canary = V4(0x7F000009, 9);  // 127.0.0.9:9

IpEndpoint ForeignFamily() {
  IpEndpoint endpoint{{IpFamily::V6, {0x20, 0x01, 0x0D, 0xB8}}, 5555};
  endpoint.address.bytes[15] = 1;  // [2001:db8::1]:5555
  return endpoint;
}

// What the lying server puts in an answer (or sends instead of one).
struct Lie {
  bool echo = false;
  bool error = false;
  bool withMapped = true;
  bool mappedGiven = false;
  IpEndpoint mapped{};  // named instead of the sender, when mappedGiven
  bool otherGiven = false;
  IpEndpoint other{};  // OTHER-ADDRESS (modern) or CHANGED-ADDRESS (classic)
  std::string text;    // SOFTWARE / SERVER, or the error's reason
};

// A classic message: 20-byte header, 16-byte ID, attributes padded to four.
struct ClassicBuilder {
  Bytes bytes;
  ClassicBuilder(std::uint16_t type, const std::uint8_t* id) {
    Put16(bytes, type);
    Put16(bytes, 0);
    bytes.insert(bytes.end(), id, id + ClassicIdSize);
  }
  ClassicBuilder& Attribute(std::uint16_t type, const Bytes& value) {
    Put16(bytes, type);
    Put16(bytes, static_cast<std::uint32_t>(value.size()));
    bytes.insert(bytes.end(), value.begin(), value.end());
    return *this;
  }
  ClassicBuilder& Address(std::uint16_t type, const IpEndpoint& endpoint) {
    Bytes value{0, static_cast<std::uint8_t>(endpoint.address.family)};
    Put16(value, endpoint.port);
    const std::size_t length = IpAddressLength(endpoint.address.family);
    value.insert(value.end(), endpoint.address.bytes, endpoint.address.bytes + length);
    return Attribute(type, value);
  }
  Bytes Finish() {
    Bytes out = bytes;
    out[2] = static_cast<std::uint8_t>((out.size() - 20) >> 8);
    out[3] = static_cast<std::uint8_t>(out.size() - 20);
    return out;
  }
};

Bytes Padded(const std::string& text) {
  Bytes value(text.begin(), text.end());
  value.resize((value.size() + 3) / 4 * 4, ' ');
  return value;
}

std::vector<Reply> Answer(const Lie& lie, const Arrival& arrival) {
  const Bytes& request = arrival.bytes;
  if (request.size() < 20) return {};
  if (lie.echo) return {{0, request}};
  const IpEndpoint mapped = lie.mappedGiven ? lie.mapped : arrival.from;
  const bool modern =
      request[4] == 0x21 && request[5] == 0x12 && request[6] == 0xA4 && request[7] == 0x42;
  if (modern) {
    ModernBuilder answer(lie.error ? ErrorType : SuccessType, request.data() + 8);
    if (lie.error) {
      answer.ErrorCode(400, lie.text);
    } else {
      if (lie.withMapped) answer.Address(XorMappedAddress, mapped, true);
      if (lie.otherGiven) answer.Address(OtherAddress, lie.other, false);
      if (!lie.text.empty()) answer.Text(Software, lie.text);
    }
    return {{0, answer.Finish()}};
  }
  ClassicBuilder answer(lie.error ? ErrorType : SuccessType, request.data() + 4);
  if (lie.error) {
    Bytes value{0, 0, 4, 0};
    const Bytes reason = Padded(lie.text);
    value.insert(value.end(), reason.begin(), reason.end());
    answer.Attribute(0x0009, value);
  } else {
    if (lie.withMapped) answer.Address(MappedAddress, mapped);
    if (lie.otherGiven) answer.Address(ChangedAddress, lie.other);
    if (!lie.text.empty()) answer.Attribute(Software, Padded(lie.text));
  }
  return {{0, answer.Finish()}};
}

struct Runs {
  CliResult mapped, mappedText, behavior, nat;
  nlohmann::json mappedJson, behaviorJson, natJson;
};

struct LieCase {
  const char* name;
  Lie lie;
  std::function<void(const Runs&)> check;
};

bool HasWarning(const nlohmann::json& report, const std::string& key) {
  for (const nlohmann::json& warning : report.at("warnings")) {
    if (warning.is_object() && warning.value("key", "") == key) return true;
  }
  return false;
}

std::string Finding(const nlohmann::json& behavior, const std::string& key) {
  return behavior.at("findings").at(key).get<std::string>();
}

const nlohmann::json& NatTest(const nlohmann::json& nat, int id) {
  for (const nlohmann::json& test : nat.at("tests")) {
    if (test.at("id") == id) return test;
  }
  ADD_FAILURE() << "no test " << id;
  return nat;
}

const nlohmann::json& BehaviorTest(const nlohmann::json& behavior, const std::string& key) {
  for (const nlohmann::json& test : behavior.at("tests")) {
    if (test.at("key") == key) return test;
  }
  ADD_FAILURE() << "no test " << key;
  return behavior;
}

// Neither an escape, a bell nor a carriage return reaches the terminal.
void ExpectNoControls(const CliResult& result) {
  for (const std::string* stream : {&result.out, &result.err}) {
    EXPECT_EQ(std::string::npos, stream->find_first_of("\x1b\x07\r")) << *stream;
  }
}

std::vector<LieCase> LieCases() {
  std::vector<LieCase> cases;
  Lie echo;
  echo.echo = true;
  cases.push_back({"echoes every request", echo, [](const Runs& r) {
                     EXPECT_NE(0, r.mapped.code);
                     EXPECT_GE(r.mappedJson.at("echoedRequests").get<int>(), 1);
                     EXPECT_NE(std::string::npos, r.mapped.err.find("echoed our request"));
                     EXPECT_EQ("unknown", Finding(r.behaviorJson, "udp"));
                     EXPECT_EQ("udp-blocked", r.natJson.at("natType").at("key"));
                     EXPECT_TRUE(HasWarning(r.natJson, "no-binding-answer"));
                     EXPECT_NE(std::string::npos, r.nat.out.find("echoed our requests"));
                   }});
  Lie error;
  error.error = true;
  error.text = "\x1b[31mdenied\x07";
  cases.push_back(
      {"an error to every request, its reason with terminal controls", error, [](const Runs& r) {
         EXPECT_NE(0, r.mapped.code);
         EXPECT_NE(std::string::npos, r.mapped.err.find(R"(server says: "\x1B[31mdenied\x07")"))
             << r.mapped.err;
         EXPECT_EQ("\x1b[31mdenied\x07", r.mappedJson.at("errorResponse").at("reason"));
         EXPECT_EQ("error-response", BehaviorTest(r.behaviorJson, "mapping-1").at("serverLimit"));
         EXPECT_EQ("udp-blocked", r.natJson.at("natType").at("key"));
         EXPECT_TRUE(HasWarning(r.natJson, "no-binding-answer"));
         EXPECT_NE(std::string::npos, r.nat.out.find("with an error response"));
       }});
  Lie text;
  text.text = "x\r\nPublic endpoint: 6.6.6.6:6666\x07\xff";
  cases.push_back(
      {"a SOFTWARE text that forges a line, with invalid UTF-8", text, [](const Runs& r) {
         EXPECT_EQ(0, r.mapped.code) << r.mapped.err;
         EXPECT_EQ(std::string::npos, r.mappedText.out.find("\nPublic endpoint: 6.6"))
             << r.mappedText.out;
         EXPECT_NE(
             std::string::npos,
             r.mappedText.out.find(R"(server says: "x\r\nPublic endpoint: 6.6.6.6:6666\x07\xFF")"))
             << r.mappedText.out;
         EXPECT_EQ("x\r\nPublic endpoint: 6.6.6.6:6666\x07\xef\xbf\xbd",
                   r.mappedJson.at("software"));
         EXPECT_EQ("open", Finding(r.behaviorJson, "udp"));
         // No second address: change-IP cannot be answered, a lower bound.
         EXPECT_EQ("symmetric-firewall", r.natJson.at("natType").at("key"));
       }});
  Lie other;
  other.otherGiven = true;
  other.other = Canary;
  cases.push_back(
      {"OTHER-ADDRESS and CHANGED-ADDRESS a low port of another host", other, [](const Runs& r) {
         EXPECT_EQ(0, r.mapped.code);
         EXPECT_EQ("other-address-not-usable", r.behaviorJson.at("serverLimit"));
         EXPECT_EQ("cannot-tell", Finding(r.behaviorJson, "filtering"));
         EXPECT_EQ(0, NatTest(r.natJson, 10).at("requestsSent"));
         EXPECT_TRUE(HasWarning(r.natJson, "changed-address-not-usable"));
       }});
  Lie mapped;
  mapped.mappedGiven = true;
  mapped.mapped = Canary;
  cases.push_back({"a public endpoint on a low port of another host", mapped, [](const Runs& r) {
                     EXPECT_EQ(0, BehaviorTest(r.behaviorJson, "hairpin").at("requestsSent"));
                     EXPECT_EQ(0, NatTest(r.natJson, 11).at("requestsSent"));
                   }});
  Lie family;
  family.mappedGiven = true;
  family.mapped = ForeignFamily();
  cases.push_back({"an IPv6 public endpoint for an IPv4 query", family, [](const Runs& r) {
                     EXPECT_NE(0, r.mapped.code);
                     EXPECT_TRUE(r.mappedJson.at("publicEndpoint").is_null());
                     EXPECT_EQ("[2001:db8::1]:5555",
                               Endpoint(r.mappedJson.at("otherFamilyMapped")));
                     EXPECT_NE(std::string::npos, r.mapped.err.find("other family"));
                     EXPECT_NE("open", Finding(r.behaviorJson, "udp"));
                     EXPECT_EQ("udp-blocked", r.natJson.at("natType").at("key"));
                   }});
  Lie none;
  none.withMapped = false;
  cases.push_back({"no mapped address at all", none, [](const Runs& r) {
                     EXPECT_NE(0, r.mapped.code);
                     EXPECT_TRUE(r.mappedJson.at("publicEndpoint").is_null());
                     EXPECT_NE("open", Finding(r.behaviorJson, "udp"));
                     EXPECT_TRUE(HasWarning(r.natJson, "no-binding-answer"));
                     EXPECT_NE(std::string::npos, r.nat.out.find("without a MAPPED-ADDRESS"));
                   }});
  return cases;
}

CliResult RunAgainst(const Lie& lie, std::vector<std::string> arguments) {
  ModernResponder server(IpFamily::V4,
                         [&lie](int, const Arrival& arrival) { return Answer(lie, arrival); });
  EXPECT_TRUE(server.Opened());
  arguments.insert(arguments.begin() + 1, server.Server());
  return RunCli(arguments);
}

TEST(LyingServer, NeitherSteersNorFoolsAnyCommand) {
  EnsureSocketLayer();
  // Binding a low port needs privileges; without them the table still runs,
  // only what reaches the canary goes unseen.
  const SocketHandle canary = BindUdpEndpoint(Canary);
  for (const LieCase& c : LieCases()) {
    SCOPED_TRACE(c.name);
    Runs r;
    r.mapped = RunAgainst(c.lie, {"mapped", "--json"});
    r.mappedText = RunAgainst(c.lie, {"mapped"});
    r.behavior = RunAgainst(c.lie, {"behavior", "--json", "--quiet"});
    r.nat = RunAgainst(c.lie, {"nat"});
    r.mappedJson = ParseJson(r.mapped);
    r.behaviorJson = ParseJson(r.behavior);
    const CliResult natJson = RunAgainst(c.lie, {"nat", "--json", "--quiet"});
    r.natJson = ParseJson(natJson);
    for (const CliResult* result :
         std::vector<const CliResult*>{&r.mapped, &r.mappedText, &r.behavior, &r.nat, &natJson})
      ExpectNoControls(*result);
    c.check(r);
    if (canary == NoSocket) continue;
    bool readable = false;
    EXPECT_EQ(0, WaitReadable(&canary, &readable, 1, 0)) << "a request reached the canary";
  }
  CloseSocket(canary);
}

}  // namespace
}  // namespace natprobe::cli::testing
