// The natprobe command run in-process against a reflector on loopback: its text
// and JSON output, its exit codes and error lines, the progress line and the demo.
#include "cli.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "demo.h"
#include "net/socket_layer.h"
#include "reflector.h"

namespace natprobe::cli {
namespace {

struct CliResult {
  int code;
  std::string out;
  std::string err;
};

CliResult RunCli(std::vector<std::string> arguments, bool stderrIsTerminal = false) {
  arguments.insert(arguments.begin(), "natprobe");
  std::vector<const char*> argv;
  for (const std::string& argument : arguments) argv.push_back(argument.c_str());
  std::ostringstream out;
  std::ostringstream err;
  const CliEnvironment environment{out, err, stderrIsTerminal};
  const int code = RunCommandLine(static_cast<int>(argv.size()), argv.data(), environment);
  return {code, out.str(), err.str()};
}

nlohmann::json ParseJson(const CliResult& result) {
  // One JSON object and nothing else on stdout.
  nlohmann::json parsed = nlohmann::json::parse(result.out, nullptr, false);
  EXPECT_FALSE(parsed.is_discarded()) << result.out;
  EXPECT_TRUE(parsed.is_object());
  return parsed;
}

std::string Endpoint(const nlohmann::json& endpoint) {
  if (endpoint.is_null()) return "null";
  return endpoint.at("address").get<std::string>() + ":" +
         std::to_string(endpoint.at("port").get<int>());
}

// Whether 127.0.0.2 can be served beside 127.0.0.1 here. Wine binds a given
// address as the wildcard, so the Windows build under Wine runs without an
// alternate address; a native build must always have one.
bool AlternateLoopbackUsable() {
  if (LoopbackAddressesAreDistinct()) return true;
#ifdef NATPROBE_CLI_REQUIRE_ALTERNATE
  ADD_FAILURE() << "cannot bind 127.0.0.2 beside 127.0.0.1";
#endif
  return false;
}

#define SKIP_WITHOUT_ALTERNATE()                                          \
  if (!AlternateLoopbackUsable())                                         \
  GTEST_SKIP() << "127.0.0.2 cannot be bound apart from 127.0.0.1 here, " \
                  "so the reflector has no alternate address"

// A reflector on free ports of 127.0.0.1 (and 127.0.0.2 where it can be bound,
// unless withAlternate is false), serving on its own thread for the life of the object.
class ServedReflector {
 public:
  explicit ServedReflector(bool withAlternate = true) {
    ReflectorConfig config;
    const bool alternate = withAlternate && LoopbackAddressesAreDistinct();
    config.alternateAddress = alternate ? DefaultAlternateAddress : 0;
    config.ports[0] = 0;
    config.ports[1] = 0;
    opened_ = OpenReflector(reflector_, config);
    if (opened_) thread_ = std::thread([this] { RunReflector(reflector_, stop_); });
  }
  ~ServedReflector() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    CloseReflector(reflector_);
  }
  bool Opened() const { return opened_; }
  const char* Error() const { return reflector_.error; }
  std::string Server(int portGroup) const {
    return "127.0.0.1:" + std::to_string(ReflectorListeningPort(reflector_, portGroup));
  }
  std::uint16_t Port(int portGroup) const { return ReflectorListeningPort(reflector_, portGroup); }

 private:
  Reflector reflector_;
  bool opened_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A server that answers every binding request from the one socket it has, whatever
// CHANGE-REQUEST asks for, while it claims an alternate address: the kind of
// server that cannot support a classification.
class ChangeIgnoringServer {
 public:
  ChangeIgnoringServer() {
    EnsureSocketLayer();
    socket_ = BindUdpSocket(0, 0x7F000001);
    GetBoundEndpoint(socket_, local_);
    layout_.portCount = 1;
    layout_.hasAlternate = true;
    const std::uint16_t port = local_.port;
    layout_.endpoints[0] = {port, 0x7F000001};
    layout_.endpoints[1] = {static_cast<std::uint16_t>(port + 1), 0x7F000001};
    layout_.endpoints[2] = {port, 0x7F000002};
    layout_.endpoints[3] = {static_cast<std::uint16_t>(port + 1), 0x7F000002};
    thread_ = std::thread([this] { Serve(); });
  }
  ~ChangeIgnoringServer() {
    stop_.store(true);
    thread_.join();
    CloseSocket(socket_);
  }
  std::string Server() const { return "127.0.0.1:" + std::to_string(local_.port); }

 private:
  void Serve() {
    // Bounded: at most 200 datagrams or until stopped.
    for (int served = 0; served < 200 && !stop_.load();) {
      bool readable = false;
      if (WaitReadable(&socket_, &readable, 1, 50000) <= 0) continue;
      std::uint8_t datagram[DatagramBufferSize];
      EndpointAddress from{};
      const int count = ReceiveDatagram(socket_, datagram, from);
      if (count <= 0) continue;
      ++served;
      std::uint8_t response[DatagramBufferSize];
      const ReflectorReply reply = HandleReflectorDatagram(
          layout_, 0, from, datagram, static_cast<std::size_t>(count), response);
      if (reply.verdict == ReflectorAnswered) {
        SendToDestination(socket_, response, reply.length, from);  // never from another socket
      }
    }
  }

  SocketHandle socket_ = NoSocket;
  EndpointAddress local_{};
  ReflectorLayout layout_{};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A bound socket nobody reads: requests to it are never answered.
class SilentPort {
 public:
  SilentPort() {
    EnsureSocketLayer();
    socket_ = BindUdpSocket(0, 0x7F000001);
    GetBoundEndpoint(socket_, local_);
  }
  ~SilentPort() { CloseSocket(socket_); }
  std::string Server() const { return "127.0.0.1:" + std::to_string(local_.port); }

 private:
  SocketHandle socket_ = NoSocket;
  EndpointAddress local_{};
};

TEST(CliNat, JsonInBothFormatsAgainstTheReflector) {
  SKIP_WITHOUT_ALTERNATE();
  ServedReflector reflector;
  ASSERT_TRUE(reflector.Opened()) << reflector.Error();
  struct Case {
    const char* name;
    std::vector<std::string> formatFlag;
    int portGroup;
  };
  const Case cases[] = {{"classic", {}, 0}, {"extended", {"--extended"}, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> arguments{"nat", reflector.Server(c.portGroup), "--json"};
    arguments.insert(arguments.end(), c.formatFlag.begin(), c.formatFlag.end());
    // On a "terminal" the progress line goes to stderr and is wiped at the end;
    // stdout stays pure JSON.
    const CliResult result = RunCli(arguments, true);
    EXPECT_EQ(0, result.code) << result.err;
    const nlohmann::json report = ParseJson(result);
    EXPECT_EQ("nat", report["command"]);
    EXPECT_EQ(c.name, report["format"]);
    EXPECT_EQ(reflector.Server(c.portGroup), Endpoint(report["server"]));
    // On loopback the mapped address is this host's own and every test comes back.
    EXPECT_EQ(2, report["natType"]["code"]);
    EXPECT_EQ("open-internet", report["natType"]["key"]);
    EXPECT_EQ("127.0.0.1", report["publicEndpoint"]["address"]);
    EXPECT_EQ(report["localSockets"]["primary"]["port"], report["publicEndpoint"]["port"]);
    EXPECT_EQ("127.0.0.2:" + std::to_string(reflector.Port(c.portGroup) + 1),
              Endpoint(report["changedAddress"]));
    EXPECT_TRUE(report["mappedIsLocal"]);
    EXPECT_TRUE(report["sameMapping"]);
    EXPECT_TRUE(report["serverSupportsClassification"]);
    EXPECT_FALSE(report["lowerBound"]);
    EXPECT_FALSE(report["changeRequestIgnored"]);
    EXPECT_TRUE(report["warnings"].empty()) << report["warnings"].dump();

    std::vector<int> ids;
    for (const nlohmann::json& test : report["tests"]) {
      SCOPED_TRACE(test.dump());
      ids.push_back(test["id"]);
      EXPECT_TRUE(test["answered"]);
      EXPECT_GE(test["requestsSent"].get<int>(), 1);
      EXPECT_EQ(0, test["wrongSourceAnswers"]);
    }
    EXPECT_EQ((std::vector<int>{1, 10, 2, 3, 11}), ids);
    const nlohmann::json& tests = report["tests"];
    // Each change test was answered from the address and port it asked for.
    EXPECT_EQ("127.0.0.2:" + std::to_string(reflector.Port(c.portGroup)),
              Endpoint(tests[2]["answeredFrom"]));
    EXPECT_EQ("127.0.0.1:" + std::to_string(reflector.Port(c.portGroup) + 1),
              Endpoint(tests[3]["answeredFrom"]));
    EXPECT_EQ("secondary", tests[2]["socket"]);

    EXPECT_NE(std::string::npos, result.err.find("cycle ")) << result.err;
    EXPECT_NE(std::string::npos, result.err.find(" of 7, ")) << result.err;
    // Wiped: the last thing written is a carriage return after blanks.
    ASSERT_FALSE(result.err.empty());
    EXPECT_EQ('\r', result.err.back());
    EXPECT_EQ(std::string::npos, result.err.find('\n')) << "no error line expected";
  }
}

TEST(CliNat, TextShowsTypeEndpointAndOneLinePerTest) {
  SKIP_WITHOUT_ALTERNATE();
  ServedReflector reflector;
  ASSERT_TRUE(reflector.Opened()) << reflector.Error();
  const CliResult result = RunCli({"nat", reflector.Server(0)});
  EXPECT_EQ(0, result.code);
  EXPECT_EQ("", result.err) << "no progress line when stderr is not a terminal";
  EXPECT_EQ(0u, result.out.rfind("NAT type: Open Internet\n", 0)) << result.out;
  EXPECT_NE(std::string::npos, result.out.find("Public endpoint: 127.0.0.1:"));
  EXPECT_NE(std::string::npos, result.out.find("other address 127.0.0.2:"));
  for (const char* test : {"test 1 ", "test 10", "test 2 ", "test 3 ", "test 11"}) {
    EXPECT_NE(std::string::npos, result.out.find(std::string("[+] ") + test)) << test;
  }
  EXPECT_EQ(std::string::npos, result.out.find("[-] test"));
  EXPECT_EQ(std::string::npos, result.out.find("Warning"));
}

TEST(CliNat, SaysWhenTheServerCannotSupportTheClassification) {
  // Without an alternate address the reflector sends no CHANGED-ADDRESS and
  // cannot answer change-IP: the result is only a lower bound.
  ServedReflector single(false);
  ASSERT_TRUE(single.Opened()) << single.Error();
  const CliResult lower = RunCli({"nat", single.Server(0), "--json", "--quiet"}, true);
  EXPECT_EQ(0, lower.code);
  EXPECT_EQ("", lower.err) << "--quiet draws no progress line";
  const nlohmann::json lowerReport = ParseJson(lower);
  EXPECT_TRUE(lowerReport["lowerBound"]);
  EXPECT_FALSE(lowerReport["serverSupportsClassification"]);
  EXPECT_TRUE(lowerReport["changedAddress"].is_null());
  EXPECT_EQ(0, lowerReport["tests"][1]["requestsSent"]) << "test 10 has nowhere to go";
  ASSERT_EQ(1u, lowerReport["warnings"].size());
  EXPECT_EQ("no-changed-address", lowerReport["warnings"][0]["key"]);

  // A server that answers change tests from where they were sent.
  ChangeIgnoringServer ignoring;
  const CliResult ignored = RunCli({"nat", ignoring.Server()});
  EXPECT_EQ(0, ignored.code);
  EXPECT_NE(std::string::npos, ignored.out.find("ignores CHANGE-REQUEST")) << ignored.out;
  const CliResult ignoredJson = RunCli({"nat", ignoring.Server(), "--json"});
  const nlohmann::json ignoredReport = ParseJson(ignoredJson);
  EXPECT_TRUE(ignoredReport["changeRequestIgnored"]);
  EXPECT_FALSE(ignoredReport["serverSupportsClassification"]);
  EXPECT_GE(ignoredReport["tests"][2]["wrongSourceAnswers"].get<int>(), 1);
  bool warned = false;
  for (const nlohmann::json& warning : ignoredReport["warnings"]) {
    warned = warned || warning["key"] == "change-request-ignored";
  }
  EXPECT_TRUE(warned) << ignoredReport["warnings"].dump();
}

TEST(CliNat, ALowerBoundIsSaidInTheHeadline) {
  // A server without a second address sends no CHANGED-ADDRESS and cannot answer
  // change-IP. On loopback that reads as a symmetric UDP firewall, which it is
  // not: the headline itself, not only a warning below it, must say that the
  // type is a lower bound.
  ServedReflector single(false);
  ASSERT_TRUE(single.Opened()) << single.Error();
  const CliResult text = RunCli({"nat", single.Server(0)});
  EXPECT_EQ(0, text.code);
  const std::string headline = text.out.substr(0, text.out.find('\n'));
  EXPECT_EQ(0u, headline.rfind("NAT type: Symmetric UDP firewall", 0)) << text.out;
  EXPECT_NE(std::string::npos, headline.find("lower bound")) << headline;

  const nlohmann::json report = ParseJson(RunCli({"nat", single.Server(0), "--json"}));
  const nlohmann::json& type = report["natType"];
  EXPECT_EQ("symmetric-firewall", type["key"]);
  EXPECT_EQ(true, type.value("lowerBound", false)) << type.dump();
  EXPECT_NE(std::string::npos, type.value("headline", std::string()).find("lower bound"))
      << type.dump();
}

TEST(CliNat, SilentServerIsUdpBlockedAndStillExitsZero) {
  SilentPort silent;
  const CliResult result = RunCli({"nat", silent.Server(), "--json"});
  EXPECT_EQ(0, result.code);
  const nlohmann::json report = ParseJson(result);
  EXPECT_EQ("udp-blocked", report["natType"]["key"]);
  EXPECT_TRUE(report["publicEndpoint"].is_null());
  EXPECT_EQ(7, report["tests"][0]["requestsSent"]);
  EXPECT_EQ(0, report["tests"][1]["requestsSent"]);
  EXPECT_EQ("no-answer", report["warnings"][0]["key"]);
}

TEST(CliMapped, TextAndJsonAgainstTheReflector) {
  ServedReflector reflector;
  ASSERT_TRUE(reflector.Opened()) << reflector.Error();
  const CliResult json =
      RunCli({"mapped", reflector.Server(1), "--extended", "--json", "--local", "127.0.0.1"});
  EXPECT_EQ(0, json.code) << json.err;
  const nlohmann::json report = ParseJson(json);
  EXPECT_EQ("mapped", report["command"]);
  EXPECT_EQ("extended", report["format"]);
  EXPECT_TRUE(report["bound"]);
  EXPECT_TRUE(report["answered"]);
  EXPECT_EQ("127.0.0.1", report["localEndpoint"]["address"]);
  EXPECT_EQ(Endpoint(report["localEndpoint"]), Endpoint(report["publicEndpoint"]));
  const int port = report["localEndpoint"]["port"];
  EXPECT_GE(port, 16384) << "port 0 asks for a random one";
  EXPECT_LE(port, 32767);
  EXPECT_EQ(reflector.Server(1), Endpoint(report["answeredFrom"]));

  const CliResult text = RunCli({"mapped", reflector.Server(0), "-l", "127.0.0.1:0"});
  EXPECT_EQ(0, text.code) << text.err;
  EXPECT_EQ(0u, text.out.rfind("Public endpoint: 127.0.0.1:", 0)) << text.out;
  EXPECT_NE(std::string::npos, text.out.find("classic format; answered by " + reflector.Server(0)));
}

TEST(CliMapped, NoAnswerOrNoBindExitsOne) {
  SilentPort silent;
  const CliResult quiet = RunCli({"mapped", silent.Server(), "--json"});
  EXPECT_EQ(1, quiet.code);
  EXPECT_EQ("natprobe: no answer from " + silent.Server() + " within 3 seconds\n", quiet.err);
  const nlohmann::json report = ParseJson(quiet);
  EXPECT_FALSE(report["answered"]);
  EXPECT_TRUE(report["publicEndpoint"].is_null());

  // The silent socket holds its port, so the query cannot bind there and sends nothing.
  const std::string taken = silent.Server();
  const CliResult unbound = RunCli({"mapped", silent.Server(), "--local", taken});
  EXPECT_EQ(1, unbound.code);
  EXPECT_EQ("natprobe: cannot bind the local endpoint " + taken + "\n", unbound.err);
}

TEST(CliUsage, BadInputGetsOneLineAndExitTwo) {
  // None of these reaches a name lookup: each fails on its form alone.
  struct Case {
    std::vector<std::string> arguments;
    std::string errorLine;
  };
  const std::string shorthand =
      "is not a valid IPv4 address: write all four parts in decimal, a.b.c.d (shorthand, octal "
      "and hex forms are not taken)\n";
  const std::string leadingZero =
      "a part with a leading zero is read as octal by other tools; write it without\n";
  const Case cases[] = {
      {{"nat", "127.0.0.1:99999"}, "natprobe: server port 99999 is out of range (1024-65534)\n"},
      {{"nat", "127.0.0.1:1023"}, "natprobe: server port 1023 is out of range (1024-65534)\n"},
      {{"nat", "127.0.0.1:65535"}, "natprobe: server port 65535 is out of range (1024-65534)\n"},
      {{"nat", "127.0.0.1:34x"}, "natprobe: server port '34x' is not a decimal number\n"},
      {{"nat", "127.0.0.1:"}, "natprobe: server port '' is not a decimal number\n"},
      {{"mapped", ":3478"}, "natprobe: server ':3478' has no host part\n"},
      {{"nat", "300.1.1.1"},
       "natprobe: server address '300.1.1.1' is not a valid IPv4 address: each part must be "
       "0-255\n"},
      // Forms the library reads as 127.0.0.1 (so that, taken, they would stay on
      // loopback): the command takes none of them.
      {{"mapped", "127.1"}, "natprobe: server address '127.1' " + shorthand},
      {{"mapped", "127.0.1:3478"}, "natprobe: server address '127.0.1' " + shorthand},
      {{"nat", "0x7f000001"}, "natprobe: server address '0x7f000001' " + shorthand},
      {{"nat", "2130706433"}, "natprobe: server address '2130706433' " + shorthand},
      {{"mapped", "0x7f.0.0.1"}, "natprobe: server address '0x7f.0.0.1' " + shorthand},
      {{"mapped", "0177.0.0.1"},
       "natprobe: server address '0177.0.0.1' is not a valid IPv4 address: " + leadingZero},
      {{"mapped", "127.0.0.01"},
       "natprobe: server address '127.0.0.01' is not a valid IPv4 address: " + leadingZero},
      {{"mapped", "127.0.0.1", "--local", "1.2.3"},
       "natprobe: local address '1.2.3' is not a dotted IPv4 address (a.b.c.d[:port])\n"},
      {{"mapped", "127.0.0.1", "--local", "0x7f.0.0.1"},
       "natprobe: local address '0x7f.0.0.1' is not a dotted IPv4 address (a.b.c.d[:port])\n"},
      {{"mapped", "127.0.0.1", "--local", "010.0.0.1:0"},
       "natprobe: local address '010.0.0.1' is not a valid IPv4 address: " + leadingZero},
      {{"mapped", "127.0.0.1", "--local", "127.0.0.256"},
       "natprobe: local address '127.0.0.256' is not a valid IPv4 address: each part must be "
       "0-255\n"},
      {{"mapped", "127.0.0.1", "--local", "localhost"},
       "natprobe: local address 'localhost' is not a dotted IPv4 address (a.b.c.d[:port])\n"},
      {{"mapped", "127.0.0.1", "--local", "127.0.0.1:70000"},
       "natprobe: local port 70000 is out of range (0-65535)\n"},
      {{"mapped", "127.0.0.1", "--local", "127.0.0.1:-1"},
       "natprobe: local port '-1' is not a decimal number\n"},
      {{"nat"}, "natprobe: SERVER is required (see natprobe nat --help)\n"},
      {{}, "natprobe: A subcommand is required (see natprobe --help)\n"},
      {{"nat", "127.0.0.1", "--bogus"},
       "natprobe: The following argument was not expected: --bogus (see natprobe nat --help)\n"},
  };
  for (const Case& c : cases) {
    const CliResult result = RunCli(c.arguments);
    SCOPED_TRACE(c.errorLine);
    EXPECT_EQ(2, result.code);
    EXPECT_EQ(c.errorLine, result.err);
    EXPECT_EQ("", result.out);
  }
}

TEST(CliUsage, HelpForTheCommandAndEachSubcommand) {
  const std::vector<std::vector<std::string>> helps = {
      {"--help"}, {"nat", "--help"}, {"mapped", "--help"}, {"demo", "--help"}};
  for (const std::vector<std::string>& arguments : helps) {
    SCOPED_TRACE(arguments.front() + " " + arguments.back());
    const CliResult result = RunCli(arguments);
    EXPECT_EQ(0, result.code);
    EXPECT_EQ("", result.err);
    EXPECT_NE(std::string::npos, result.out.find("Example")) << result.out;
    EXPECT_NE(std::string::npos, result.out.find("Exit codes:"));
    EXPECT_NE(std::string::npos, result.out.find("2  usage error"));
  }
  EXPECT_NE(std::string::npos, RunCli({"nat", "--help"}).out.find("--extended"));
  EXPECT_NE(std::string::npos, RunCli({"mapped", "--help"}).out.find("--local"));
}

TEST(CliDemo, RunsEveryOperationAgainstItsOwnReflector) {
  const CliResult result = RunCli({"demo"});
  EXPECT_EQ(0, result.code) << result.out << result.err;
  EXPECT_EQ("", result.err);
  for (const char* line :
       {"NAT probe, classic format", "NAT probe, extended format",
        "Mapped-address query, classic format", "Mapped-address query, extended format",
        "Exchange on the caller's socket, classic format",
        "Exchange on the caller's socket, extended format", "All 6 operations got their answer."}) {
    EXPECT_NE(std::string::npos, result.out.find(line)) << line;
  }
  EXPECT_NE(std::string::npos, result.out.find("MAPPED-ADDRESS 127.0.0.1:"));
  if (AlternateLoopbackUsable()) {
    EXPECT_EQ(std::string::npos, result.out.find("[-]")) << "every test answered\n" << result.out;
  } else {
    EXPECT_NE(std::string::npos, result.out.find("only lower bounds")) << result.out;
  }
}

}  // namespace
}  // namespace natprobe::cli
