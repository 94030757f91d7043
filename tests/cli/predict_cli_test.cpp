// natprobe predict: reports the command itself wrote (behavior --json against
// a reflector on loopback), changed to describe other paths, and wrapped as a
// check report; and the reports it refuses.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "cli_run.h"
#include "reflector/reflector.h"

namespace natprobe::cli::testing {
namespace {

using Json = nlohmann::json;

std::string WriteFile(const std::string& name, const std::string& content) {
  const std::string path = ::testing::TempDir() + "predict_" + name;
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

// A behaviour report of this host (no translator on loopback), written once.
const Json& OwnReport() {
  static const Json report = [] {
    Reflector reflector;
    ReflectorConfig config;
    config.alternateAddress = 0;  // enough for the findings predict reads
    config.ports[0] = 0;
    config.portCount = 1;
    EXPECT_TRUE(OpenReflector(reflector, config)) << reflector.error;
    std::atomic<bool> stop{false};
    std::thread thread([&] { RunReflector(reflector, stop); });
    const CliResult result =
        RunCli({"behavior", "127.0.0.1:" + std::to_string(ReflectorListeningPort(reflector, 0)),
                "--json", "-q"});
    stop = true;
    thread.join();
    CloseReflector(reflector);
    EXPECT_EQ(result.code, 0) << result.err;
    Json parsed = Json::parse(result.out);
    // Without an alternate address the filtering tests cannot run; loopback
    // lets anyone in, which is what the cases below start from.
    EXPECT_EQ(parsed["findings"]["filtering"], "cannot-tell");
    parsed["findings"]["filtering"] = "endpoint-independent";
    return parsed;
  }();
  return report;
}

Json Path(const char* mapping, const char* filtering, const char* publicAddress) {
  Json report = OwnReport();
  report["findings"]["natPresent"] = "yes";
  report["findings"]["mapping"] = mapping;
  report["findings"]["filtering"] = filtering;
  report["findings"]["publicAddress"] = publicAddress;
  report["findings"]["portPreservation"] = "no";
  return report;
}

Json AsCheck(const Json& behavior, bool workingMapping) {
  return Json{{"verdict", {{"workingMapping", workingMapping ? Json("pcp") : Json(nullptr)}}},
              {"localAddresses", {"192.0.2.2"}},
              {"behavior", behavior}};
}

TEST(CliPredict, CombinesTwoReports) {
  ASSERT_EQ(OwnReport()["findings"]["mapping"], "none");
  const Json portRestricted =
      Path("endpoint-independent", "address-and-port-dependent", "203.0.113.1");
  const Json symmetric =
      Path("address-and-port-dependent", "address-and-port-dependent", "198.51.100.7");
  Json blocked = OwnReport();
  blocked["findings"]["udp"] = "blocked";
  struct Case {
    const char* what;
    Json a, b;
    const char* forecast;
  } const cases[] = {
      {"this host (open) and a symmetric NAT", OwnReport(), symmetric, "direct"},
      {"two port-restricted cones", portRestricted,
       Path("endpoint-independent", "address-and-port-dependent", "198.51.100.9"), "direct"},
      {"port-restricted and symmetric", portRestricted, symmetric, "relay-needed"},
      {"a check report with a working mapping", AsCheck(portRestricted, true), symmetric,
       "via-port-mapping"},
      {"a check report without one", AsCheck(portRestricted, false), symmetric, "relay-needed"},
      {"UDP blocked", blocked, OwnReport(), "relay-needed"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string a = WriteFile(std::to_string(n) + "a.json", c.a.dump());
    const std::string b = WriteFile(std::to_string(n++) + "b.json", c.b.dump());
    const CliResult json = RunCli({"predict", a, b, "--json"});
    ASSERT_EQ(json.code, 0) << c.what << ": " << json.err;
    const Json parsed = ParseJson(json);
    EXPECT_EQ(parsed["forecast"], c.forecast) << c.what;
    EXPECT_FALSE(parsed["reasons"].empty()) << c.what;
    const CliResult text = RunCli({"predict", a, b});
    EXPECT_NE(text.out.find(std::string("(") + c.forecast + ")"), std::string::npos)
        << c.what << ": " << text.out;
  }
}

TEST(CliPredict, RefusesWhatIsNotAReport) {
  const std::string good = WriteFile("good.json", OwnReport().dump());
  struct Case {
    const char* what;
    std::string path;
    const char* says;
  } const cases[] = {
      {"missing", ::testing::TempDir() + "predict_missing.json", "cannot read"},
      {"not JSON", WriteFile("garbage.json", "{ not json"), "is not JSON"},
      {"JSON of something else", WriteFile("other.json", R"({"command":"nat"})"),
       "is not a report"},
      {"findings of the wrong type", WriteFile("wrong.json", R"({"findings":[1,2]})"),
       "is not a report"},
  };
  for (const Case& c : cases) {
    const CliResult result = RunCli({"predict", good, c.path});
    EXPECT_EQ(result.code, 2) << c.what;
    EXPECT_NE(result.err.find(c.says), std::string::npos) << c.what << ": " << result.err;
  }
  EXPECT_EQ(RunCli({"predict", good}).code, 2);
}

}  // namespace
}  // namespace natprobe::cli::testing
