// The natprobe command run in-process against a reflector on loopback: its text
// and JSON output, its exit codes and error lines, the progress line and the demo.
#include "cli.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli_run.h"
#include "demo.h"
#include "message/message_format.h"
#include "net/ip_text.h"
#include "net/socket_layer.h"
#include "reflector/reflector.h"

namespace natprobe::cli {
namespace {

using testing::CliResult;
using testing::Endpoint;
using testing::ParseJson;
using testing::RunCli;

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
  explicit ServedReflector(bool withAlternate = true, bool withIpv6 = false) {
    ReflectorConfig config;
    const bool alternate = withAlternate && LoopbackAddressesAreDistinct();
    config.alternateAddress = alternate ? DefaultAlternateAddress : 0;
    if (withIpv6) {
      config.primary6 = IpAddress{IpFamily::V6, {}};
      config.primary6.bytes[15] = 1;  // ::1
    }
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
  std::string Server6(int portGroup) const {
    return "[::1]:" + std::to_string(ReflectorListeningPort6(reflector_, portGroup));
  }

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

// A reflector on one socket of 127.0.0.1 that answers only the formats it is
// given and stays silent to the others, as a server of another kind would; it
// may also leave the first few requests of one format unanswered, as a server
// that is slow to start or a lossy path would.
class FormatChoosingServer {
 public:
  explicit FormatChoosingServer(std::vector<MessageFormat> answered,
                                MessageFormat slowFormat = MessageFormat::Modern, int dropped = 0)
      : answered_(std::move(answered)), slowFormat_(slowFormat), dropped_(dropped) {
    EnsureSocketLayer();
    socket_ = BindUdpSocket(0, 0x7F000001);
    GetBoundEndpoint(socket_, local_);
    layout_.portCount = 1;
    layout_.endpoints[0] = {local_.port, 0x7F000001};
    thread_ = std::thread([this] { Serve(); });
  }
  ~FormatChoosingServer() {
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
      const auto length = static_cast<std::size_t>(count);
      const MessageFormat format = DetectMessageFormat(datagram, length);
      if (std::find(answered_.begin(), answered_.end(), format) == answered_.end()) continue;
      if (format == slowFormat_ && dropped_ > 0) {
        --dropped_;
        continue;
      }
      std::uint8_t response[DatagramBufferSize];
      const ReflectorReply reply =
          HandleReflectorDatagram(layout_, 0, from, datagram, length, response);
      if (reply.verdict == ReflectorAnswered)
        SendToDestination(socket_, response, reply.length, from);
    }
  }

  std::vector<MessageFormat> answered_;
  MessageFormat slowFormat_;
  int dropped_;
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
  const Case cases[] = {{"classic", {}, 0},
                        {"extended", {"--extended"}, 1},
                        {"extended", {"--format", "extended"}, 1}};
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
    EXPECT_EQ("ipv4", report["family"]);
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
  EXPECT_EQ(0, result.code) << result.err;
  EXPECT_EQ("", result.err);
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
  EXPECT_NE(std::string::npos,
            text.out.find("modern format, IPv4; answered by " + reflector.Server(0)));
  EXPECT_NE(std::string::npos, text.out.find("(XOR-MAPPED-ADDRESS)")) << text.out;

  const CliResult classic =
      RunCli({"mapped", reflector.Server(0), "--format", "classic", "--json", "-4"});
  EXPECT_EQ(0, classic.code) << classic.err;
  const nlohmann::json classicReport = ParseJson(classic);
  EXPECT_EQ("classic", classicReport["format"]);
  EXPECT_EQ("ipv4", classicReport["family"]);
  EXPECT_EQ("MAPPED-ADDRESS", classicReport["mappedAttribute"]);
  EXPECT_EQ(classicReport["localEndpoint"]["port"], classicReport["publicEndpoint"]["port"]);
}

TEST(CliMapped, ModernOverIpv6AgainstTheReflector) {
  ServedReflector reflector(false, true);
  ASSERT_TRUE(reflector.Opened()) << reflector.Error();
  for (const std::vector<std::string>& local :
       {std::vector<std::string>{}, std::vector<std::string>{"--local", "[::1]:0"}}) {
    std::vector<std::string> arguments{"mapped", reflector.Server6(0), "--json"};
    arguments.insert(arguments.end(), local.begin(), local.end());
    const CliResult result = RunCli(arguments);
    EXPECT_EQ(0, result.code) << result.err;
    const nlohmann::json report = ParseJson(result);
    EXPECT_EQ("modern", report["format"]);
    EXPECT_EQ("ipv6", report["family"]);
    EXPECT_EQ("XOR-MAPPED-ADDRESS", report["mappedAttribute"]);
    EXPECT_EQ(reflector.Server6(0), Endpoint(report["answeredFrom"]));
    EXPECT_EQ("::1", report["publicEndpoint"]["address"]);
    EXPECT_EQ(report["localEndpoint"]["port"], report["publicEndpoint"]["port"]);
    EXPECT_EQ(local.empty() ? "::" : "::1", report["localEndpoint"]["address"]);
  }
}

// A UDP port of the loopback address of family on which nothing listens: bound
// to learn a free port, then closed.
std::string ClosedPort(IpFamily family) {
  EnsureSocketLayer();
  IpAddress loopback = MakeIpv4Address(0x7F000001);
  if (family == IpFamily::V6) {
    loopback = IpAddress{IpFamily::V6, {}};
    loopback.bytes[15] = 1;
  }
  const SocketHandle socket = BindUdpEndpoint(IpEndpoint{loopback, 0});
  IpEndpoint bound{};
  GetBoundIpEndpoint(socket, bound);
  CloseSocket(socket);
  char text[IpEndpointTextSize];
  FormatIpEndpoint(bound, text);
  return text;
}

// Whether the platform passes an ICMP port unreachable on to the socket: Linux
// and Windows do, Wine does not.
bool PortUnreachableIsReported() {
  const std::string closed = ClosedPort(IpFamily::V4);
  const IpEndpoint target{
      MakeIpv4Address(0x7F000001),
      static_cast<std::uint16_t>(std::stoi(closed.substr(closed.find(':') + 1)))};
  const SocketHandle socket = BindUdpEndpoint(IpEndpoint{MakeIpv4Address(0x7F000001), 0});
  EnableErrorReports(socket);
  const std::uint8_t byte = 0;
  SendWithReport(socket, &byte, 1, target);
  bool readable = false;
  bool reported = false;
  if (WaitReadable(&socket, &readable, 1, 500000) > 0) {
    std::uint8_t buffer[DatagramBufferSize];
    reported = ReceiveWithReport(socket, buffer).outcome == NetOutcome::PortUnreachable;
  }
  CloseSocket(socket);
  return reported;
}

TEST(CliReachability, AClosedPortCannotBeReachedAndIsNotUdpBlocked) {
  if (!PortUnreachableIsReported()) {
#ifdef NATPROBE_CLI_REQUIRE_ERROR_REPORTS
    FAIL() << "the platform did not report a closed port on 127.0.0.1";
#else
    GTEST_SKIP() << "this platform (Wine) does not pass ICMP port unreachable on to the socket, "
                    "so a closed port looks like a silent one";
#endif
  }
  struct Case {
    std::vector<std::string> arguments;
    IpFamily family;
  };
  const Case cases[] = {
      {{"nat"}, IpFamily::V4},      {{"nat", "--format", "extended"}, IpFamily::V4},
      {{"mapped"}, IpFamily::V4},   {{"mapped", "--format", "classic"}, IpFamily::V4},
      {{"mapped"}, IpFamily::V6},   {{"behavior"}, IpFamily::V4},
      {{"behavior"}, IpFamily::V6},
  };
  for (const Case& c : cases) {
    const std::string server = ClosedPort(c.family);
    std::vector<std::string> arguments = c.arguments;
    arguments.insert(arguments.begin() + 1, server);
    SCOPED_TRACE(arguments[0] + " " + server + (arguments.size() > 2 ? " " + arguments[3] : ""));
    const CliResult text = RunCli(arguments);
    EXPECT_EQ(1, text.code);
    EXPECT_EQ("natprobe: server " + server +
                  " cannot be reached: port unreachable (nothing listens on that port)\n",
              text.err);
    EXPECT_EQ(std::string::npos, text.out.find("NAT type")) << text.out;

    arguments.push_back("--json");
    const CliResult json = RunCli(arguments);
    EXPECT_EQ(1, json.code);
    const nlohmann::json report = ParseJson(json);
    EXPECT_FALSE(report["reachable"]);
    EXPECT_EQ("port-unreachable", report["unreachable"]["key"]);
    EXPECT_EQ(server, Endpoint(report["server"]));
    EXPECT_TRUE(report["publicEndpoint"].is_null());
    if (arguments[0] == "nat") {
      EXPECT_TRUE(report["natType"].is_null());
    }
  }
}

// A server that answers, but not in the format asked for, is neither silent nor
// blocked: the command says which formats it answers and what to use instead.
TEST(CliFormats, AServerOfAnotherFormatIsNamedNotCalledBlocked) {
  struct Case {
    std::vector<std::string> arguments;  // the server is put after the subcommand
    std::vector<MessageFormat> serverSpeaks;
    std::vector<std::string> otherFormats;  // as the JSON names them
    std::string advice;                     // the error line, after the server's text
  };
  const Case cases[] = {
      {{"nat", "-x"},
       {MessageFormat::Classic, MessageFormat::Modern},
       {"modern", "classic"},
       " answers the modern and classic formats, not the extended one; use -f classic"},
      {{"nat"},
       {MessageFormat::Modern},
       {"modern"},
       " answers the modern format, not the classic one; the NAT probe needs the classic or "
       "extended format (natprobe mapped and natprobe behavior speak the modern one)"},
      {{"mapped"},
       {MessageFormat::Classic},
       {"classic"},
       " answers the classic format, not the modern one; use -f classic"},
      {{"mapped", "-f", "extended"},
       {MessageFormat::Modern},
       {"modern"},
       " answers the modern format, not the extended one; use -f modern"},
      {{"behavior"},
       {MessageFormat::Classic, MessageFormat::Extended},
       {"classic", "extended"},
       " answers the classic and extended formats, not the modern one; behaviour discovery "
       "needs an RFC 5780 server of the modern format (natprobe nat -f classic classifies the "
       "NAT with it)"},
  };
  for (const Case& c : cases) {
    FormatChoosingServer server(c.serverSpeaks);
    std::vector<std::string> arguments = c.arguments;
    arguments.insert(arguments.begin() + 1, server.Server());
    arguments.push_back("--json");
    SCOPED_TRACE(c.arguments.size() > 1 ? c.arguments[0] + " " + c.arguments[1] : c.arguments[0]);
    const CliResult result = RunCli(arguments);
    EXPECT_EQ(1, result.code);
    EXPECT_EQ("natprobe: server " + server.Server() + c.advice + "\n", result.err);
    const nlohmann::json report = ParseJson(result);
    EXPECT_EQ(c.otherFormats, report["otherFormatsAnswered"].get<std::vector<std::string>>());
    EXPECT_FALSE(report["answered"]);
    EXPECT_TRUE(report["publicEndpoint"].is_null());
  }
}

// A server of the chosen format that leaves nat's first check unanswered (its
// two requests), while the other formats are answered at once, is still a
// server of the chosen format: the probe runs and finds the NAT type.
TEST(CliFormats, ASlowStartInTheChosenFormatIsNotAnotherFormat) {
  FormatChoosingServer server(
      {MessageFormat::Classic, MessageFormat::Extended, MessageFormat::Modern},
      MessageFormat::Classic, 2);
  const CliResult result = RunCli({"nat", server.Server(), "--json"});
  EXPECT_EQ(0, result.code) << result.err;
  EXPECT_EQ("", result.err);
  const nlohmann::json report = ParseJson(result);
  EXPECT_TRUE(report["natType"].is_object()) << result.out;
  EXPECT_TRUE(report["publicEndpoint"].is_object()) << result.out;
}

// A bound socket that never answers is the other case: the requests left and
// nothing came back, which is what UDP blocked means (CliNat above), and for
// mapped "no answer" (CliMapped below), never "cannot be reached".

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
      // The format option, and the family rules of each format.
      {{"mapped", "127.0.0.1", "--format", "rfc8489"},
       "natprobe: --format 'rfc8489' is not modern, classic or extended\n"},
      {{"nat", "127.0.0.1", "-f", "bogus"},
       "natprobe: --format 'bogus' is not classic or extended\n"},
      {{"mapped", "127.0.0.1", "--extended", "--format", "classic"},
       "natprobe: --extended and --format classic disagree\n"},
      {{"nat", "127.0.0.1", "--format", "modern"},
       "natprobe: natprobe nat runs the classic classification: --format classic or extended (the "
       "modern format is for natprobe mapped)\n"},
      {{"nat", "::1"},
       "natprobe: server '::1' is an IPv6 address, but the classic format carries only IPv4 "
       "addresses\n"},
      {{"nat", "[::1]:4000", "-x"},
       "natprobe: server '::1' is an IPv6 address, but the extended format carries only IPv4 "
       "addresses\n"},
      {{"nat", "localhost", "-6"},
       "natprobe: -6: the classic format carries only IPv4 addresses, and so does the NAT probe\n"},
      {{"mapped", "[::1]:3478", "--format", "classic"},
       "natprobe: server '::1' is an IPv6 address, but the classic format carries only IPv4 "
       "addresses (IPv6 needs --format modern)\n"},
      {{"mapped", "localhost", "-6", "--format", "extended"},
       "natprobe: -6: the extended format carries only IPv4 addresses (IPv6 needs --format "
       "modern)\n"},
      {{"mapped", "127.0.0.1", "--local", "::1", "-f", "classic"},
       "natprobe: local address '::1' is an IPv6 address, but the classic format carries only "
       "IPv4 addresses (IPv6 needs --format modern)\n"},
      {{"mapped", "127.0.0.1", "-6"},
       "natprobe: server '127.0.0.1' is an IPv4 address, but -6 asks for IPv6\n"},
      {{"mapped", "::1", "-4"},
       "natprobe: server '::1' is an IPv6 address, but -4 asks for IPv4\n"},
      {{"mapped", "127.0.0.1", "--local", "[::1]:0"},
       "natprobe: server '127.0.0.1' is an IPv4 address, but the local address is IPv6\n"},
      {{"mapped", "[::1]:3478", "--local", "127.0.0.1", "-6"},
       "natprobe: local address '127.0.0.1' is an IPv4 address, but -6 asks for IPv6\n"},
      {{"mapped", "127.0.0.1", "-4", "-6"}, "natprobe: -4 and -6 exclude each other\n"},
      // IPv6 forms that are not an address, or whose port is wrong.
      {{"mapped", "[::1"},
       "natprobe: server '[::1' is not an IPv6 address (write [address]:port for a port; no "
       "zone)\n"},
      {{"mapped", "[fe80::1%eth0]:3478"},
       "natprobe: server '[fe80::1%eth0]:3478' is not an IPv6 address (write [address]:port for a "
       "port; no zone)\n"},
      {{"mapped", "2001:db8::g"},
       "natprobe: server '2001:db8::g' is not an IPv6 address (write [address]:port for a port; "
       "no zone)\n"},
      {{"mapped", "[]:3478"}, "natprobe: server '[]:3478' has no host part\n"},
      {{"mapped", "[::1]:80"}, "natprobe: server port 80 is out of range (1024-65534)\n"},
      {{"mapped", "[::1]:34x"}, "natprobe: server port '34x' is not a decimal number\n"},
      {{"mapped", "[::1]", "--local", "[::1]:70000"},
       "natprobe: local port 70000 is out of range (0-65535)\n"},
      {{"mapped", "[::1]", "--local", "[::1"}, "natprobe: local address '[::1' has no ']'\n"},
      {{"mapped", "[::1]", "--local", "[127.0.0.1]:0"},
       "natprobe: local address '127.0.0.1' is not an IPv6 address\n"},
      {{"nat"}, "natprobe: SERVER is required (see natprobe nat --help)\n"},
      // What the parser finds wrong, in words that name the mistake and the
      // right form rather than the parser's own.
      {{},
       "natprobe: a subcommand is required: nat, mapped, behavior, check, predict, punch or demo "
       "(see "
       "natprobe "
       "--help)\n"},
      {{"nosuch"},
       "natprobe: 'nosuch' is not a subcommand: use nat, mapped, behavior, check, predict, punch "
       "or demo (see natprobe --help)\n"},
      {{"nosuch", "127.0.0.1"},
       "natprobe: 'nosuch' is not a subcommand: use nat, mapped, "
       "behavior, check, predict, punch or demo (see natprobe --help)\n"},
      {{"nat", "127.0.0.1", "--bogus"},
       "natprobe: unknown option '--bogus' (see natprobe nat --help)\n"},
      {{"behavior", "--bogus=1", "127.0.0.1"},
       "natprobe: unknown option '--bogus=1' (see natprobe behavior --help)\n"},
      {{"nat", "127.0.0.1", "127.0.0.2", "127.0.0.3"},
       "natprobe: unexpected argument '127.0.0.2' (one SERVER only) (see natprobe nat --help)\n"},
      {{"demo", "extra"}, "natprobe: unexpected argument 'extra' (see natprobe demo --help)\n"},
      {{"nat", "127.0.0.1", "-f"}, "natprobe: --format needs a value (see natprobe nat --help)\n"},
      {{"mapped", "127.0.0.1", "--local"},
       "natprobe: --local needs a value (see natprobe mapped --help)\n"},
      {{"behavior", "127.0.0.1", "--timeout"},
       "natprobe: --timeout needs a value (see natprobe behavior --help)\n"},
      {{"behavior", "127.0.0.1", "--timeout", "abc"},
       "natprobe: --timeout 'abc' is not a time in seconds from 0.1 to 60 (such as 5 or 0.5)\n"},
      {{"behaviour", "127.0.0.1", "-t", "0"},
       "natprobe: --timeout '0' is not a time in seconds from 0.1 to 60 (such as 5 or 0.5)\n"},
      {{"behavior", "127.0.0.1", "--timeout", "60.5"},
       "natprobe: --timeout '60.5' is not a time in seconds from 0.1 to 60 (such as 5 or 0.5)\n"},
      {{"behavior", "127.0.0.1", "--timeout", "1e1"},
       "natprobe: --timeout '1e1' is not a time in seconds from 0.1 to 60 (such as 5 or 0.5)\n"},
      {{"behavior", "127.0.0.1", "--lifetime=abc"},
       "natprobe: --lifetime 'abc' is not a whole number of seconds from 1 to 3600 (such as "
       "--lifetime=120; --lifetime alone tries up to 60)\n"},
      {{"behavior", "127.0.0.1", "--lifetime=0"},
       "natprobe: --lifetime '0' is not a whole number of seconds from 1 to 3600 (such as "
       "--lifetime=120; --lifetime alone tries up to 60)\n"},
      {{"behavior", "127.0.0.1", "--lifetime=3601"},
       "natprobe: --lifetime '3601' is not a whole number of seconds from 1 to 3600 (such as "
       "--lifetime=120; --lifetime alone tries up to 60)\n"},
      {{"behavior", "127.0.0.1", "--lifetime=1.5"},
       "natprobe: --lifetime '1.5' is not a whole number of seconds from 1 to 3600 (such as "
       "--lifetime=120; --lifetime alone tries up to 60)\n"},
      {{"behavior", "127.0.0.1", "-4", "-6"}, "natprobe: -4 and -6 exclude each other\n"},
      {{"mapped", "127.0.0.1", "--local", "127.0.0.1", "--local", "127.0.0.2"},
       "natprobe: --local is given more than once (see natprobe mapped --help)\n"},
      {{"behavior", "127.0.0.1", "-t", "1", "--timeout", "2"},
       "natprobe: --timeout is given more than once (see natprobe behavior --help)\n"},
      {{"--bogus"},
       "natprobe: unknown option '--bogus': the options follow the subcommand (nat, "
       "mapped, behavior, check, predict, punch or demo; see natprobe --help)\n"},
      {{"-x", "nat", "127.0.0.1"},
       "natprobe: unknown option '-x': the options follow the subcommand (nat, mapped, behavior, "
       "check, predict, punch or demo; see natprobe --help)\n"},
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
  const std::vector<std::vector<std::string>> helps = {{"--help"},
                                                       {"nat", "--help"},
                                                       {"mapped", "--help"},
                                                       {"behavior", "--help"},
                                                       {"behaviour", "--help"},
                                                       {"demo", "--help"}};
  // The parser's own notation, which means nothing to a reader of the help:
  // value types, ranges and option relations it would print by itself.
  const char* const parserWords[] = {" TEXT",     "FLOAT",  " INT",      "UINT",   " in [",
                                     "Excludes:", "Needs:", "Requires:", "[Option"};
  for (const std::vector<std::string>& arguments : helps) {
    SCOPED_TRACE(arguments.front() + " " + arguments.back());
    const CliResult result = RunCli(arguments);
    EXPECT_EQ(0, result.code);
    EXPECT_EQ("", result.err);
    EXPECT_NE(std::string::npos, result.out.find("Example")) << result.out;
    EXPECT_NE(std::string::npos, result.out.find("Exit codes:"));
    EXPECT_NE(std::string::npos, result.out.find("2  usage error"));
    for (const char* word : parserWords) {
      EXPECT_EQ(std::string::npos, result.out.find(word)) << word << "\n" << result.out;
    }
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
