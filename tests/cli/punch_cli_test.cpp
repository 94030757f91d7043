// natprobe punch on loopback: two hosts meet at an in-process reflector's
// rendezvous and prove the direct path; one alone, a server without the
// rendezvous, and the command lines it must refuse.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cli_run.h"
#include "demo.h"
#include "message/rendezvous_codec.h"
#include "reflector/reflector.h"

namespace natprobe::cli {
namespace {

using testing::CliResult;
using testing::Endpoint;
using testing::ParseJson;
using testing::RunCli;

// A reflector on 127.0.0.1 (one port, a free one, and the one above it), with
// 127.0.0.2 as its alternate address when asked and loopback has both,
// serving until destroyed.
class RendezvousServer {
 public:
  explicit RendezvousServer(bool rendezvous, bool alternate = false)
      : reflector_(std::make_unique<Reflector>()) {
    ReflectorConfig config;
    alternate_ = alternate && LoopbackAddressesAreDistinct();
    config.alternateAddress = alternate_ ? DefaultAlternateAddress : 0;
    config.ports[0] = 0;
    config.portCount = 1;
    config.rendezvous = rendezvous;
    opened_ = OpenReflector(*reflector_, config);
    if (opened_) thread_ = std::thread([this] { RunReflector(*reflector_, stop_); });
  }
  ~RendezvousServer() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    CloseReflector(*reflector_);
  }
  bool Opened() const { return opened_; }
  bool HasAlternate() const { return alternate_; }
  std::uint64_t RendezvousAnswers() const {
    return reflector_->rendezvous ? reflector_->rendezvous->Counters().answered : 0;
  }
  std::string Server() const {
    return "127.0.0.1:" + std::to_string(ReflectorListeningPort(*reflector_, 0));
  }

 private:
  std::unique_ptr<Reflector> reflector_;
  bool opened_ = false;
  bool alternate_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string FreshCode() {
  char code[CodeTextSize];
  EXPECT_TRUE(MakeRendezvousCode(code));
  return code;
}

// The maker's command line in a thread of its own and the taker's here, at
// once, as two hosts run them: the maker's result, then the taker's.
std::pair<CliResult, CliResult> RunMakerAndTaker(const std::vector<std::string>& makerArguments,
                                                 const std::vector<std::string>& takerArguments) {
  CliResult maker{};
  std::thread makerThread([&] { maker = RunCli(makerArguments); });
  const CliResult taker = RunCli(takerArguments);
  makerThread.join();
  return {maker, taker};
}

// Both at once, the maker with a code made here: each proves the path to the
// other's socket, and each names the other's socket as its pair's remote end.
TEST(CliPunch, TwoHostsOnLoopbackProveTheDirectPath) {
  const RendezvousServer server(true);
  ASSERT_TRUE(server.Opened());
  const std::string code = FreshCode();
  // The taker types the code as a person might: lower case, no dash.
  std::string typed;
  for (const char c : code)
    if (c != '-') typed += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto [maker, taker] = RunMakerAndTaker(
      {"punch", server.Server(), "--code", code, "--maker", "--json", "--wait", "20",
       "--no-port-mapping"},
      {"punch", server.Server(), "--code", typed, "--json", "--wait", "20", "--no-port-mapping"});

  ASSERT_EQ(maker.code, 0) << maker.err << maker.out;
  ASSERT_EQ(taker.code, 0) << taker.err << taker.out;
  const nlohmann::json m = ParseJson(maker);
  const nlohmann::json t = ParseJson(taker);
  EXPECT_EQ(m.at("command"), "punch");
  EXPECT_EQ(m.at("role"), "maker");
  EXPECT_EQ(t.at("role"), "taker");
  for (const nlohmann::json* side : {&m, &t}) {
    const nlohmann::json& report = *side;
    SCOPED_TRACE(report.dump());
    EXPECT_EQ(report.at("outcome"), "direct");
    ASSERT_FALSE(report.at("peer").is_null());
    EXPECT_FALSE(report.at("peer").at("candidates").empty());
    const nlohmann::json& pair = report.at("pair");
    EXPECT_EQ(pair.at("local").at("address"), "127.0.0.1");
    EXPECT_EQ(pair.at("remote").at("address"), "127.0.0.1");
    EXPECT_GE(report.at("checks").at("answered").get<int>(), 1);
    EXPECT_LE(pair.at("first_success_ms").get<int>(), 5000);
    // The server saw this host where the socket is: loopback has no translator.
    EXPECT_EQ(Endpoint(report.at("mapped")),
              "127.0.0.1:" + std::to_string(report.at("local").at("port").get<int>()));
  }
  EXPECT_EQ(Endpoint(m.at("pair").at("remote")), Endpoint(t.at("mapped")));
  EXPECT_EQ(Endpoint(t.at("pair").at("remote")), Endpoint(m.at("mapped")));
  EXPECT_EQ(maker.err.find("Code:"), std::string::npos) << "a code given is not shown again";
}

// Before the meeting each host measures, from its punch socket, the public
// port toward the server and its other address and ports (OTHER-ADDRESS
// names 127.0.0.2): loopback preserves the port everywhere. The maker reports
// in JSON, the taker in text; neither asks a gateway for anything.
TEST(CliPunch, BothHostsReportThePortAllocation) {
  const RendezvousServer server(true, true);
  ASSERT_TRUE(server.Opened());
  const std::string code = FreshCode();
  const auto [maker, taker] = RunMakerAndTaker(
      {"punch", server.Server(), "--code", code, "--maker", "--json", "--wait", "20",
       "--no-port-mapping"},
      {"punch", server.Server(), "--code", code, "--wait", "20", "--no-port-mapping"});
  ASSERT_EQ(maker.code, 0) << maker.err << maker.out;
  ASSERT_EQ(taker.code, 0) << taker.err << taker.out;

  const nlohmann::json m = ParseJson(maker);
  SCOPED_TRACE(m.dump());
  EXPECT_EQ(m.at("port_mapping").at("skipped"), "--no-port-mapping");
  EXPECT_TRUE(m.at("port_mapping").at("protocols").empty());
  const nlohmann::json& allocation = m.at("port_allocation");
  // Where 127.0.0.2 is not an address of its own (Wine), the server names no
  // other address and one destination says nothing.
  EXPECT_EQ(allocation.at("kind"), server.HasAlternate() ? "preserved" : "unknown");
  const std::string port = std::to_string(m.at("local").at("port").get<int>());
  const int serverPort = std::stoi(server.Server().substr(server.Server().find(':') + 1));
  std::vector<std::string> destinations;
  for (const nlohmann::json& observation : allocation.at("observations")) {
    destinations.push_back(Endpoint(observation.at("destination")));
    EXPECT_EQ(Endpoint(observation.at("mapped")), "127.0.0.1:" + port);
  }
  const std::string alternatePort = std::to_string(serverPort + 1);
  if (server.HasAlternate()) {
    EXPECT_EQ(Endpoint(allocation.at("other_address")), "127.0.0.2:" + alternatePort);
    EXPECT_EQ(destinations, (std::vector<std::string>{server.Server(), "127.0.0.1:" + alternatePort,
                                                      "127.0.0.2:" + std::to_string(serverPort),
                                                      "127.0.0.2:" + alternatePort}));
  }
  // The prediction of a preserving path is the socket's own port: not listed twice.
  for (const nlohmann::json& candidate : m.at("candidates"))
    EXPECT_NE(candidate.at("kind"), "predicted");

  EXPECT_NE(taker.out.find("  port mapping: skipped (--no-port-mapping)\n"), std::string::npos)
      << taker.out;
  const char* line = server.HasAlternate() ? "  port allocation: preserved\n"
                                           : "  port allocation: unknown (only one destination "
                                             "answered)\n";
  EXPECT_NE(taker.out.find(line), std::string::npos) << taker.out;
}

// Nobody else comes: the maker (who made and showed its code) and a taker
// both end after --wait with exit 3 and say so.
TEST(CliPunch, AloneItEndsAfterTheWaitWithNoPath) {
  const RendezvousServer server(true);
  ASSERT_TRUE(server.Opened());
  const std::string code = FreshCode();
  struct Case {
    std::vector<std::string> arguments;
    const char* role;
  };
  const Case cases[] = {
      {{"punch", server.Server(), "--json", "--wait", "0.5", "--no-port-mapping"}, "maker"},
      {{"punch", server.Server(), "--code", code, "--json", "--wait", "0.5", "--no-port-mapping"},
       "taker"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.role);
    const CliResult result = RunCli(c.arguments);
    EXPECT_EQ(result.code, 3) << result.err;
    const nlohmann::json report = ParseJson(result);
    EXPECT_EQ(report.at("role"), c.role);
    EXPECT_EQ(report.at("outcome"), "no-peer");
    EXPECT_TRUE(report.at("peer").is_null());
    EXPECT_TRUE(report.at("pair").is_null());
    EXPECT_GE(report.at("rendezvous").at("answers").get<int>(), 1);
    EXPECT_GE(report.at("meeting_ms").get<int>(), 500);
    // Without an alternate address the server names no OTHER-ADDRESS: one
    // destination says nothing of the allocation.
    EXPECT_EQ(report.at("port_allocation").at("kind"), "unknown");
    EXPECT_EQ(report.at("port_allocation").at("observations").size(), 1u);
    const bool shown = result.err.find("Code: ") != std::string::npos;
    EXPECT_EQ(shown, std::string(c.role) == "maker") << result.err;
  }
  // The text form says why (another code: the taker's place of the first is
  // held by the socket that took it).
  const CliResult text = RunCli(
      {"punch", server.Server(), "--code", FreshCode(), "--wait", "0.2", "--no-port-mapping"});
  EXPECT_EQ(text.code, 3);
  EXPECT_NE(text.out.find("did not come within --wait"), std::string::npos) << text.out;
}

#ifndef _WIN32
// Ctrl-C while waiting for the other host, once the server has answered:
// exit code 130, and the text says it was stopped, not that --wait ran out.
// Raised in this process, where the command's handler takes it.
TEST(CliPunch, CtrlCWhileWaitingSaysItWasStopped) {
  const RendezvousServer server(true);
  ASSERT_TRUE(server.Opened());
  std::thread interrupter([&] {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (server.RendezvousAnswers() == 0 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::raise(SIGINT);
  });
  const CliResult result = RunCli(
      {"punch", server.Server(), "--code", FreshCode(), "--wait", "20", "--no-port-mapping"});
  interrupter.join();
  EXPECT_EQ(result.code, 130) << result.err;
  EXPECT_NE(result.out.find("  the other:  had not come when stopped\n"
                            "  stopped before the other host came\n"),
            std::string::npos)
      << result.out;
  EXPECT_EQ(result.out.find("--wait"), std::string::npos) << result.out;
  EXPECT_NE(result.err.find("stopped (Ctrl-C)"), std::string::npos) << result.err;
}
#endif

// A reflector without --rendezvous answers nothing of the method: the server
// is as good as unreachable (exit 1), not a peer that never came.
TEST(CliPunch, AServerWithoutTheRendezvousIsUnreachable) {
  const RendezvousServer server(false);
  ASSERT_TRUE(server.Opened());
  const CliResult result = RunCli({"punch", server.Server(), "--wait", "0.3", "--no-port-mapping"});
  EXPECT_EQ(result.code, 1) << result.out;
  EXPECT_NE(result.err.find("gave no rendezvous answer"), std::string::npos) << result.err;
  EXPECT_TRUE(result.out.empty());
}

TEST(CliPunch, UsageErrorsExitTwo) {
  struct Case {
    std::vector<std::string> arguments;
    const char* errorLine;
  };
  const Case cases[] = {
      {{"punch", "127.0.0.1", "--code", "7KQ2M-X9D4"},
       "natprobe: --code '7KQ2M-X9D4' is not a code (ten letters and digits, such as "
       "7KQ2M-X9D4F)\n"},
      {{"punch", "127.0.0.1", "--code", "7KQ2M-X9D4U"},
       "natprobe: --code '7KQ2M-X9D4U' is not a code (ten letters and digits, such as "
       "7KQ2M-X9D4F)\n"},
      {{"punch", "127.0.0.1", "--maker"},
       "natprobe: --maker needs --code (without one the command is the maker)\n"},
      {{"punch", "127.0.0.1", "--wait", "abc"},
       "natprobe: --wait 'abc' is not a time in seconds from 0.1 to 600\n"},
      {{"punch", "127.0.0.1", "--timeout", "61"},
       "natprobe: --timeout '61' is not a time in seconds from 0.1 to 60\n"},
      {{"punch", "127.0.0.1", "--local", "[::1]:0"},
       "natprobe: --local '[::1]:0' is not of the server's family\n"},
      {{"punch"}, "natprobe: SERVER is required (see natprobe punch --help)\n"},
  };
  for (const Case& c : cases) {
    const CliResult result = RunCli(c.arguments);
    SCOPED_TRACE(c.errorLine);
    EXPECT_EQ(result.code, 2);
    EXPECT_EQ(result.err, c.errorLine);
    EXPECT_TRUE(result.out.empty());
  }
}

}  // namespace
}  // namespace natprobe::cli
