// natprobe check run in-process on loopback: against the reflector (no
// translator: reachable directly), over TCP too, against a silent server,
// stopped by Ctrl-C, and its usage errors. No step may send anywhere but
// loopback here: every run either leaves port mapping out or names a loopback
// gateway and SSDP responder.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "cli_run.h"
#include "demo.h"
#include "net/socket_layer.h"
#include "reflector/reflector.h"
#include "scripted_gateway.h"

namespace natprobe::cli {
namespace {

using testing::CliResult;
using testing::ParseJson;
using testing::RunCli;
using testing::ScriptedGateway;

class ServedReflector {
 public:
  ServedReflector() {
    ReflectorConfig config;
    alternate_ = LoopbackAddressesAreDistinct();
    config.alternateAddress = alternate_ ? DefaultAlternateAddress : 0;
    config.ports[0] = 0;
    config.portCount = 1;
    config.tcp.enabled = true;  // off in the library's defaults
    opened_ = OpenReflector(reflector_, config);
    if (opened_) thread_ = std::thread([this] { RunReflector(reflector_, stop_); });
  }
  ~ServedReflector() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    CloseReflector(reflector_);
  }
  bool Opened() const { return opened_; }
  bool HasAlternate() const { return alternate_; }
  std::uint16_t Port() const { return ReflectorListeningPort(reflector_, 0); }
  std::string Server() const { return "127.0.0.1:" + std::to_string(Port()); }

 private:
  Reflector reflector_;
  bool opened_ = false;
  bool alternate_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A UDP socket on 127.0.0.1 that never answers.
class SilentServer {
 public:
  SilentServer() {
    EnsureSocketLayer();
    socket_ = BindUdpSocket(0, 0x7F000001);
    EndpointAddress local{};
    if (socket_ != NoSocket && GetBoundEndpoint(socket_, local)) port_ = local.port;
  }
  ~SilentServer() { CloseSocket(socket_); }
  bool Opened() const { return port_ != 0; }
  SocketHandle Socket() const { return socket_; }
  std::string Server() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  SocketHandle socket_ = NoSocket;
  std::uint16_t port_ = 0;
};

// The keys of the contract, each present (null where not known).
void ExpectDocumentShape(const nlohmann::json& report) {
  for (const char* key : {"server", "elapsedMs", "budgetMs", "stopped", "verdict", "translators",
                          "portMapping", "hops", "tcp", "localAddresses", "behavior"}) {
    EXPECT_TRUE(report.contains(key)) << key << "\n" << report.dump(2);
  }
  const nlohmann::json& verdict = report.at("verdict");
  for (const char* key : {"reachable", "peers", "udp", "tcp", "workingMapping", "summary",
                          "reasons", "wouldChange"}) {
    EXPECT_TRUE(verdict.contains(key)) << key;
  }
  EXPECT_FALSE(verdict.at("summary").get<std::string>().empty());
  const nlohmann::json& translators = report.at("translators");
  for (const char* key : {"carrierGradeNat", "doubleNat"}) {
    const std::string value = translators.at(key).get<std::string>();
    EXPECT_TRUE(value == "no sign" || value == "likely" || value == "certain") << value;
  }
  EXPECT_TRUE(report.at("localAddresses").is_array());
}

TEST(CliCheck, TheReflectorOnLoopbackIsReachableDirectly) {
  ServedReflector reflector;
  ASSERT_TRUE(reflector.Opened());
#ifndef NATPROBE_CLI_REQUIRE_ALTERNATE
  if (!reflector.HasAlternate()) GTEST_SKIP() << "127.0.0.2 cannot be bound apart here";
#endif
  const CliResult result = RunCli({"check", reflector.Server(), "--json", "--no-port-mapping"});
  EXPECT_EQ(result.code, 0) << result.err;
  const nlohmann::json report = ParseJson(result);
  ExpectDocumentShape(report);
  EXPECT_EQ(report.at("server"), reflector.Server());
  EXPECT_EQ(report.at("stopped"), false);
  EXPECT_LT(report.at("elapsedMs").get<int>(), report.at("budgetMs").get<int>());
  const nlohmann::json& verdict = report.at("verdict");
  EXPECT_EQ(verdict.at("reachable"), "yes") << report.dump(2);
  EXPECT_EQ(verdict.at("peers"), "any");
  EXPECT_EQ(verdict.at("udp"), true);
  EXPECT_TRUE(verdict.at("workingMapping").is_null());
  EXPECT_EQ(report.at("portMapping").at("skipped"), true);
  // Not asked, and UDP answered: no TCP probe.
  EXPECT_TRUE(report.at("tcp").is_null());
  // The behaviour document embedded whole, as `natprobe behavior --json` prints it.
  const nlohmann::json& behavior = report.at("behavior");
  EXPECT_EQ(behavior.at("command"), "behavior");
  EXPECT_EQ(behavior.at("findings").at("mapping"), "none");
  EXPECT_EQ(behavior.at("findings").at("filtering"), "endpoint-independent");

  // The text says the same in a paragraph.
  const CliResult text = RunCli({"check", reflector.Server(), "--no-port-mapping"});
  EXPECT_EQ(text.code, 0) << text.err;
  EXPECT_FALSE(text.out.empty());
}

// On a terminal the progress line names the steps as they end, then is wiped.
TEST(CliCheck, TheProgressLineNamesTheStepsAsTheyEnd) {
  ServedReflector reflector;
  ASSERT_TRUE(reflector.Opened());
  const CliResult result =
      RunCli({"check", reflector.Server(), "--no-port-mapping", "--no-hops"}, true);
  EXPECT_EQ(result.code, 0) << result.err;
  EXPECT_NE(result.err.find("natprobe: check, done: behaviour"), std::string::npos) << result.err;
  EXPECT_EQ(result.err.back(), '\r');
  EXPECT_EQ(result.err.find('\n'), std::string::npos);
  const CliResult quiet =
      RunCli({"check", reflector.Server(), "--no-port-mapping", "--no-hops", "--quiet"}, true);
  EXPECT_EQ(quiet.err, "");
}

// --tcp asks at once, on the server's port unless --tcp-port names another;
// the reflector answers over TCP on the port it serves over UDP. --no-hairpin
// reaches the discovery, --no-hops the hop probe.
TEST(CliCheck, TcpIsAskedWhenToldAndOnTheServersPort) {
  ServedReflector reflector;
  ASSERT_TRUE(reflector.Opened());
  const CliResult result = RunCli({"check", reflector.Server(), "--json", "--no-port-mapping",
                                   "--no-hops", "--tcp", "--no-hairpin"});
  EXPECT_EQ(result.code, 0) << result.err;
  const nlohmann::json report = ParseJson(result);
  const nlohmann::json& tcp = report.at("tcp");
  ASSERT_TRUE(tcp.is_object()) << report.dump(2);
  EXPECT_EQ(tcp.at("asked"), true);
  EXPECT_EQ(tcp.at("end"), "answered");
  EXPECT_EQ(tcp.at("server"), reflector.Server());
  EXPECT_EQ(report.at("verdict").at("tcp"), true);
  EXPECT_TRUE(report.at("hops").is_null());
  EXPECT_EQ(report.at("behavior").at("findings").at("hairpinning"), "not-tested");
}

// A server that never answers: the check still ends by itself, exit code 0,
// and tries TCP because UDP got nothing (here refused: nothing listens).
TEST(CliCheck, ASilentServerEndsWithoutAVerdictOfReach) {
  SilentServer silent;
  ASSERT_TRUE(silent.Opened());
  const CliResult result =
      RunCli({"check", silent.Server(), "--json", "--no-port-mapping", "--no-hops"});
  EXPECT_EQ(result.code, 0) << result.err;
  const nlohmann::json report = ParseJson(result);
  ExpectDocumentShape(report);
  const std::string reachable = report.at("verdict").at("reachable").get<std::string>();
  EXPECT_TRUE(reachable == "unknown" || reachable == "no") << reachable;
  EXPECT_EQ(report.at("verdict").at("udp"), false);
  const nlohmann::json& tcp = report.at("tcp");
  ASSERT_TRUE(tcp.is_object()) << report.dump(2);
  EXPECT_EQ(tcp.at("asked"), false);
  EXPECT_NE(tcp.at("end"), "answered");
  EXPECT_EQ(report.at("behavior").at("findings").at("udp"), "blocked");
}

#ifndef _WIN32
// Ctrl-C once the first request is seen: exit code 130, the report written
// with "stopped", and no step started after it (the TCP probe that silence
// would otherwise bring). Raised in this process, where the command's handler
// takes it.
TEST(CliCheck, CtrlCStopsTheCheckAndStillReports) {
  SilentServer silent;
  ASSERT_TRUE(silent.Opened());
  std::thread interrupter([&] {
    bool readable = false;
    const SocketHandle socket = silent.Socket();
    if (WaitReadable(&socket, &readable, 1, 10000000u) == 1) std::raise(SIGINT);
  });
  const CliResult result = RunCli(
      {"check", silent.Server(), "--json", "--no-port-mapping", "--no-hops", "--timeout", "10"});
  interrupter.join();
  EXPECT_EQ(result.code, 130) << result.err;
  const nlohmann::json report = ParseJson(result);
  EXPECT_EQ(report.at("stopped"), true);
  EXPECT_TRUE(report.at("tcp").is_null()) << report.dump(2);
  EXPECT_EQ(report.at("verdict").at("reachable"), "unknown");
  EXPECT_NE(result.err.find("stopped"), std::string::npos) << result.err;
}
#endif

// Every creation request the gateway saw was followed by a deletion of the
// same internal port, by the same protocol, before the command returned.
void ExpectEveryMappingDeleted(const std::vector<ScriptedGateway::Request>& requests) {
  for (const ScriptedGateway::Request& made : requests) {
    if (made.lifetimeSeconds == 0) continue;
    bool deleted = false;
    for (const ScriptedGateway::Request& later : requests) {
      deleted = deleted || (later.pcp == made.pcp && later.internalPort == made.internalPort &&
                            later.lifetimeSeconds == 0);
    }
    EXPECT_TRUE(deleted) << (made.pcp ? "PCP" : "NAT-PMP") << " port " << made.internalPort;
  }
}

// A gateway on loopback that grants each mapping its own port: PCP and NAT-PMP
// each map a socket of their own, the proof reaches it through the reflector,
// and both mappings are deleted. UPnP's M-SEARCH goes to a silent socket.
TEST(CliCheck, AScriptedGatewayGrantsBothMappingsWhichAreProvenAndDeleted) {
  ServedReflector reflector;
  ASSERT_TRUE(reflector.Opened());
  ScriptedGateway gateway;
  ASSERT_NE(gateway.Port(), 0);
  SilentServer ssdp;
  ASSERT_TRUE(ssdp.Opened());
  const CliResult result =
      RunCli({"check", reflector.Server(), "--json", "--no-hops", "--gateway",
              "127.0.0.1:" + std::to_string(gateway.Port()), "--ssdp", ssdp.Server()});
  EXPECT_EQ(result.code, 0) << result.err;
  const nlohmann::json report = ParseJson(result);
  ExpectDocumentShape(report);
  const nlohmann::json& mapping = report.at("portMapping");
  EXPECT_EQ(mapping.at("skipped"), false);
  EXPECT_EQ(mapping.at("gateway"), "127.0.0.1");
  EXPECT_EQ(mapping.at("clientAddress"), "127.0.0.1");
  for (const char* key : {"pcp", "natpmp"}) {
    SCOPED_TRACE(key);
    const nlohmann::json& protocol = mapping.at("protocols").at(key);
    EXPECT_EQ(protocol.at("granted"), true) << protocol.dump(2);
    EXPECT_EQ(protocol.at("askedPort"), protocol.at("internalPort"));
    EXPECT_EQ(protocol.at("grantedPort"), protocol.at("internalPort"));
    EXPECT_EQ(protocol.at("externalAddress"), "127.0.0.1");
    EXPECT_EQ(protocol.at("reachesOutside"), true);
    EXPECT_EQ(protocol.at("proof").at("end"), "reached");
    EXPECT_EQ(protocol.at("deleted"), true);
  }
  const nlohmann::json& upnp = mapping.at("protocols").at("upnp");
  EXPECT_EQ(upnp.at("granted"), false);
  EXPECT_EQ(upnp.at("answered"), false);
  const std::vector<ScriptedGateway::Request> requests = gateway.Requests();
  EXPECT_FALSE(requests.empty());
  ExpectEveryMappingDeleted(requests);
}

#ifndef _WIN32
// Ctrl-C as the gateway takes the first mapping request: whatever the client
// had seen of the answer, the mapping is deleted before the command ends.
TEST(CliCheck, CtrlCDuringPortMappingStillDeletesTheMappings) {
  ServedReflector reflector;
  ASSERT_TRUE(reflector.Opened());
  std::atomic<bool> raised{false};
  ScriptedGateway gateway([&] {
    if (!raised.exchange(true)) std::raise(SIGINT);
  });
  ASSERT_NE(gateway.Port(), 0);
  SilentServer ssdp;
  ASSERT_TRUE(ssdp.Opened());
  const CliResult result =
      RunCli({"check", reflector.Server(), "--json", "--no-hops", "--gateway",
              "127.0.0.1:" + std::to_string(gateway.Port()), "--ssdp", ssdp.Server()});
  EXPECT_EQ(result.code, 130) << result.err;
  EXPECT_TRUE(raised.load());
  EXPECT_EQ(ParseJson(result).at("stopped"), true);
  ExpectEveryMappingDeleted(gateway.Requests());
}
#endif

TEST(CliCheck, UsageErrors) {
  const struct {
    std::vector<std::string> arguments;
    const char* error;  // a part of the one line on stderr
  } cases[] = {
      {{"check"}, "SERVER is required"},
      {{"check", "1.2.3"}, "server '1.2.3'"},
      {{"check", "127.0.0.1", "-4", "-6"}, "-4 and -6 exclude each other"},
      {{"check", "[::1]:3478", "-4"}, "not of the family"},
      {{"check", "127.0.0.1", "--timeout", "0"}, "--timeout '0'"},
      {{"check", "127.0.0.1", "--tcp-port", "0"}, "--tcp-port '0'"},
      {{"check", "127.0.0.1", "--tcp-port", "70000"}, "--tcp-port '70000'"},
      {{"check", "127.0.0.1", "--gateway", "router.example"}, "--gateway 'router.example'"},
      {{"check", "127.0.0.1", "--gateway", "[::1]"}, "--gateway '[::1]'"},
      {{"check", "127.0.0.1", "--ssdp", "127.0.0.1"}, "--ssdp '127.0.0.1'"},
      {{"check", "127.0.0.1", "--local", "localhost"}, "--local 'localhost'"},
      {{"check", "127.0.0.1", "--local", "[::1]"}, "not of the server's family"},
      {{"check", "127.0.0.1", "--no-such-option"}, "unknown option '--no-such-option'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.back());
    const CliResult result = RunCli(c.arguments);
    EXPECT_EQ(result.code, 2) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find(c.error), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
  }
}

}  // namespace
}  // namespace natprobe::cli
