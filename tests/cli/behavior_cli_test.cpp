// natprobe behavior run in-process against the reflector on loopback, where there
// is no translator: every finding in text and JSON from the same run, the
// server that cannot tell (no alternate address), a silent server, usage errors.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli.h"
#include "client/behavior_plan.h"
#include "demo.h"
#include "net/socket_layer.h"
#include "reflector/reflector.h"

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

class ServedReflector {
 public:
  explicit ServedReflector(bool withAlternate) {
    ReflectorConfig config;
    alternate_ = withAlternate && LoopbackAddressesAreDistinct();
    config.alternateAddress = alternate_ ? DefaultAlternateAddress : 0;
    config.ports[0] = 0;
    config.portCount = 1;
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
  std::string Server() const {
    return "127.0.0.1:" + std::to_string(ReflectorListeningPort(reflector_, 0));
  }

 private:
  Reflector reflector_;
  bool opened_ = false;
  bool alternate_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

nlohmann::json Json(const CliResult& result) {
  nlohmann::json parsed = nlohmann::json::parse(result.out, nullptr, false);
  EXPECT_FALSE(parsed.is_discarded()) << result.out;
  return parsed;
}

TEST(CliBehavior, LoopbackHasNoTranslatorAndEveryTestIsAnswered) {
  ServedReflector reflector(true);
  ASSERT_TRUE(reflector.Opened());
#ifndef NATPROBE_CLI_REQUIRE_ALTERNATE
  if (!reflector.HasAlternate()) GTEST_SKIP() << "127.0.0.2 cannot be bound apart here";
#endif
  ASSERT_TRUE(reflector.HasAlternate());
  for (const char* verb : {"behavior", "behaviour"}) {
    const CliResult json = RunCli({verb, reflector.Server(), "--json"});
    EXPECT_EQ(json.code, 0) << json.err;
    const nlohmann::json report = Json(json);
    const nlohmann::json& findings = report.at("findings");
    EXPECT_EQ(findings.at("udp"), "open");
    EXPECT_EQ(findings.at("natPresent"), "no");
    EXPECT_EQ(findings.at("mapping"), "none");
    EXPECT_EQ(findings.at("filtering"), "endpoint-independent");
    EXPECT_EQ(findings.at("hairpinning"), "yes");
    EXPECT_EQ(findings.at("publicAddress"), "127.0.0.1");
    EXPECT_EQ(findings.at("classicType"), "open-internet");
    EXPECT_EQ(report.at("serverSupportsAllTests"), true);
    EXPECT_EQ(report.at("otherAddress").at("address"), "127.0.0.2");
    EXPECT_EQ(report.at("tests").size(), static_cast<std::size_t>(BehaviorTestCount));
    // The change test was answered from the other address and port, as asked.
    const nlohmann::json& filtering2 = report.at("tests").at(BehaviorFiltering2);
    EXPECT_EQ(filtering2.at("state"), "answered");
    EXPECT_EQ(filtering2.at("answeredFrom"), report.at("otherAddress"));
  }
  // The text: one line per finding and one per test.
  const CliResult text = RunCli({"behavior", reflector.Server()});
  EXPECT_EQ(text.code, 0);
  for (const char* line : {"  UDP:", "  NAT:", "  Mapping:", "  Filtering:", "  Hairpinning:",
                           "  Port preservation:", "  Public endpoints:", "  Classic type:"}) {
    EXPECT_NE(text.out.find(line), std::string::npos) << line << "\n" << text.out;
  }
  for (const BehaviorTestPlan& plan : BehaviorPlan) {
    EXPECT_NE(text.out.find(std::string("] ") + plan.name + " "), std::string::npos)
        << plan.name << "\n"
        << text.out;
  }
}

// --no-hairpin: nothing goes to the own endpoint, hairpinning is not tested,
// and the rest of loopback's findings are as they are without it.
TEST(CliBehavior, NoHairpinSkipsTheHairpinTestAlone) {
  ServedReflector reflector(true);
  ASSERT_TRUE(reflector.Opened());
  const CliResult json = RunCli({"behavior", reflector.Server(), "--no-hairpin", "--json"});
  EXPECT_EQ(json.code, 0) << json.err;
  const nlohmann::json report = Json(json);
  const nlohmann::json& findings = report.at("findings");
  EXPECT_EQ(findings.at("hairpinning"), "not-tested");
  EXPECT_EQ(findings.at("udp"), "open");
  EXPECT_EQ(findings.at("natPresent"), "no");
  EXPECT_EQ(findings.at("mapping"), "none");
  if (reflector.HasAlternate()) {
    EXPECT_EQ(findings.at("filtering"), "endpoint-independent");
    EXPECT_EQ(findings.at("classicType"), "open-internet");
  }
  const nlohmann::json& hairpin = report.at("tests").at(BehaviorHairpin);
  EXPECT_EQ(hairpin.at("key"), "hairpin");
  EXPECT_EQ(hairpin.at("state"), "not-run");
  EXPECT_EQ(hairpin.at("requestsSent"), 0);
  const CliResult text = RunCli({"behavior", reflector.Server(), "--no-hairpin"});
  EXPECT_EQ(text.code, 0);
  EXPECT_NE(text.out.find("  Hairpinning:       not tested (skipped)\n"), std::string::npos)
      << text.out;
}

TEST(CliBehavior, AServerWithOneAddressCannotTellAndSaysSo) {
  ServedReflector single(false);
  ASSERT_TRUE(single.Opened());
  const CliResult result = RunCli({"behavior", single.Server(), "--json"});
  EXPECT_EQ(result.code, 0);
  const nlohmann::json report = Json(result);
  EXPECT_EQ(report.at("findings").at("udp"), "open");
  EXPECT_EQ(report.at("findings").at("filtering"), "cannot-tell");
  EXPECT_EQ(report.at("findings").at("classicType"), "unknown");
  EXPECT_EQ(report.at("serverLimit"), "no-other-address");
  EXPECT_FALSE(report.at("warnings").empty());
  const CliResult text = RunCli({"behavior", single.Server()});
  EXPECT_NE(text.out.find("the server cannot tell"), std::string::npos) << text.out;
}

TEST(CliBehavior, ASilentServerIsBlockedUdpAndExitsZero) {
  EnsureSocketLayer();
  const SocketHandle silent = BindUdpSocket(0, 0x7F000001);
  ASSERT_NE(silent, NoSocket);
  EndpointAddress local{};
  ASSERT_TRUE(GetBoundEndpoint(silent, local));
  const CliResult result =
      RunCli({"behavior", "127.0.0.1:" + std::to_string(local.port), "--json", "--timeout", "10"});
  CloseSocket(silent);
  EXPECT_EQ(result.code, 0);
  const nlohmann::json report = Json(result);
  EXPECT_EQ(report.at("findings").at("udp"), "blocked");
  EXPECT_EQ(report.at("findings").at("classicType"), "udp-blocked");
  // Blocked is decided after the first exchange and its grace, not by running out
  // of time: said by the report itself, so that a loaded machine's clock cannot
  // fail it (the budget is far beyond the decision's second).
  EXPECT_FALSE(report.at("budgetReached").get<bool>()) << report.dump();
}

// A local endpoint that another socket holds stops the run before anything is
// sent: one error line, and no report of tests that were never run.
TEST(CliBehavior, ATakenLocalPortFailsFirstAndOnce) {
  EnsureSocketLayer();
  const SocketHandle holder = BindUdpSocket(0, 0x7F000001);
  ASSERT_NE(holder, NoSocket);
  EndpointAddress held{};
  ASSERT_TRUE(GetBoundEndpoint(holder, held));
  const std::string taken = "127.0.0.1:" + std::to_string(held.port);
  // The server is the holder itself: nothing may reach it either way.
  const CliResult text = RunCli({"behavior", taken, "--local", taken});
  const CliResult json = RunCli({"behavior", taken, "--local", taken, "--json"});
  CloseSocket(holder);
  EXPECT_EQ(text.code, 1);
  EXPECT_EQ(text.out, "");
  EXPECT_EQ(text.err, "natprobe: cannot bind the local endpoint " + taken + "\n");
  EXPECT_EQ(json.code, 1);
  EXPECT_EQ(json.err, text.err);
  const nlohmann::json report = Json(json);
  EXPECT_EQ(report.at("bound"), false);
  EXPECT_EQ(report.at("requestedLocal").at("port"), held.port);
  EXPECT_TRUE(report.at("findings").is_null());
}

// On a terminal the progress line follows the lifetime test: the idle time
// reached and the bounds so far, not the count of the tests decided before it.
TEST(CliBehavior, TheProgressLineFollowsTheLifetimeTest) {
  ServedReflector reflector(false);
  ASSERT_TRUE(reflector.Opened());
  const CliResult result = RunCli({"behavior", reflector.Server(), "--lifetime=2"}, true);
  EXPECT_EQ(result.code, 0) << result.err;
  EXPECT_NE(result.err.find("natprobe: lifetime test, idle "), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("of 2 s, more than 1 s so far"), std::string::npos) << result.err;
  // Wiped at the end: the last drawing is blanks between carriage returns.
  EXPECT_EQ(result.err.back(), '\r');
  EXPECT_EQ(result.err.find('\n'), std::string::npos);
}

TEST(CliBehavior, UsageErrors) {
  const struct {
    std::vector<std::string> arguments;
    int code;
  } cases[] = {
      {{"behavior", "1.2.3"}, 2},
      {{"behavior", "127.0.0.1:0"}, 2},
      {{"behavior", "[::1]:3478", "-4"}, 2},
      {{"behavior", "127.0.0.1", "-4", "-6"}, 2},
      {{"behavior", "127.0.0.1", "--timeout", "0"}, 2},
      {{"behavior", "127.0.0.1", "--local", "localhost"}, 2},
      {{"behavior", "127.0.0.1", "--local", "[::1]"}, 2},
  };
  for (const auto& c : cases) {
    const CliResult result = RunCli(c.arguments);
    EXPECT_EQ(result.code, c.code) << c.arguments[1] << " " << result.err;
    EXPECT_EQ(result.out, "");
  }
}

}  // namespace
}  // namespace natprobe::cli
