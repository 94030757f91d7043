#include "predict_command.h"

#include <CLI/CLI.hpp>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "check/punch_prediction.h"
#include "net/ip_text.h"

namespace natprobe::cli {
namespace {

using Json = nlohmann::ordered_json;

// The JSON reports natprobe writes are small; anything this large is not one.
constexpr std::streamsize MaxReportBytes = 4 * 1024 * 1024;

std::string Text(const Json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

Tri ReadTri(const std::string& value) {
  return value == "yes" ? Tri::Yes : value == "no" ? Tri::No : Tri::Unknown;
}

PeerMapping ReadMapping(const std::string& value) {
  if (value == "none") return PeerMapping::None;
  if (value == "endpoint-independent") return PeerMapping::EndpointIndependent;
  if (value == "address-dependent") return PeerMapping::AddressDependent;
  if (value == "address-and-port-dependent") return PeerMapping::AddressAndPortDependent;
  return PeerMapping::Unknown;
}

PeerFiltering ReadFiltering(const std::string& value) {
  if (value == "endpoint-independent") return PeerFiltering::EndpointIndependent;
  if (value == "address-dependent") return PeerFiltering::AddressDependent;
  if (value == "address-and-port-dependent") return PeerFiltering::AddressAndPortDependent;
  return PeerFiltering::Unknown;
}

PortAllocation ReadAllocation(const std::string& value) {
  if (value == "preserved") return PortAllocation::Preserved;
  if (value == "sequential") return PortAllocation::Sequential;
  if (value == "random") return PortAllocation::Random;
  return PortAllocation::Unknown;
}

// Reads one report into profile; an empty string, or why it is not one.
std::string ReadProfile(const std::string& path, PeerProfile& profile) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return "cannot read " + path;
  std::ostringstream content;
  content << file.rdbuf();
  if (content.tellp() > MaxReportBytes) return path + " is too large for a natprobe report";
  const Json document = Json::parse(content.str(), nullptr, false);
  if (document.is_discarded() || !document.is_object()) return path + " is not JSON";
  // A check report holds the behaviour report whole under "behavior".
  const bool isCheck = document.contains("verdict") && document.contains("behavior");
  const Json& behavior = isCheck ? document["behavior"] : document;
  if (!behavior.is_object() || !behavior.contains("findings") ||
      !behavior["findings"].is_object()) {
    return path + " is not a report of natprobe behavior --json or natprobe check --json";
  }
  const Json& findings = behavior["findings"];
  const std::string udp = Text(findings, "udp");
  profile.udp = udp == "open" ? Tri::Yes : udp == "blocked" ? Tri::No : Tri::Unknown;
  profile.mapping = ReadMapping(Text(findings, "mapping"));
  profile.filtering = ReadFiltering(Text(findings, "filtering"));
  profile.hairpinning = ReadTri(Text(findings, "hairpinning"));
  profile.portPreservation = ReadTri(Text(findings, "portPreservation"));
  profile.allocation = ReadAllocation(Text(findings, "portAllocation"));
  const std::string address = Text(findings, "publicAddress");
  if (!address.empty() && !ParseIpLiteral(address.c_str(), profile.publicAddress)) {
    profile.publicAddress = IpAddress{};
  }
  if (isCheck) {
    const Json& verdict = document["verdict"];
    profile.portMappingWorks = verdict.is_object() && verdict.contains("workingMapping") &&
                               verdict["workingMapping"].is_string();
    const auto locals = document.find("localAddresses");
    if (locals != document.end() && locals->is_array()) {
      for (const Json& local : *locals) {
        if (profile.localAddressCount == MaxPeerLocalAddresses || !local.is_string()) continue;
        IpAddress parsed{};
        if (ParseIpLiteral(local.get<std::string>().c_str(), parsed)) {
          profile.localAddresses[profile.localAddressCount++] = parsed;
        }
      }
    }
  }
  return {};
}

const char* ForecastText(PunchForecast forecast) {
  switch (forecast) {
    case PunchForecast::Direct:
      return "a direct path: both hosts sending at once will open it";
    case PunchForecast::DirectWithPrediction:
      return "a direct path only if the predicted ports are right";
    case PunchForecast::ViaPortMapping:
      return "a direct path only through a port mapping";
    case PunchForecast::RelayNeeded:
      return "no direct path: a relay is needed";
    case PunchForecast::Unknown:
      return "cannot tell from these reports";
  }
  return "cannot tell from these reports";
}

}  // namespace

CLI::App* AddPredictCommand(CLI::App& app, PredictOptions& options) {
  CLI::App* command = app.add_subcommand(
      "predict", "Say from two hosts' reports whether a direct UDP path between them will work");
  command->add_option("A", options.first, "The first host's report (behavior or check --json)")
      ->type_name("")
      ->required();
  command->add_option("B", options.second, "The second host's report")->type_name("")->required();
  command->add_flag("-j,--json", options.json, "Write one JSON object instead of text");
  command->footer(
      "Reads two reports written by natprobe behavior --json or natprobe check --json, one\n"
      "on each host, and combines them: mapping and filtering on both sides, hairpinning\n"
      "and local addresses for two hosts behind one translator, a port mapping that\n"
      "works. Nothing is sent.\n\n"
      "Example:\n"
      "  natprobe predict home.json office.json   the forecast for these two hosts\n\n"
      "Exit codes: 0 the forecast was made (whatever it is), 2 a report could not be read.");
  return command;
}

int RunPredict(const CliEnvironment& environment, const PredictOptions& options) {
  PeerProfile profiles[2];
  const std::string* paths[2] = {&options.first, &options.second};
  for (int i = 0; i < 2; ++i) {
    const std::string why = ReadProfile(*paths[i], profiles[i]);
    if (!why.empty()) {
      environment.err << "natprobe: " << why << "\n";
      return ExitUsage;
    }
  }
  const PunchPrediction prediction = PredictPunch(profiles[0], profiles[1]);
  if (options.json) {
    Json reasons = Json::array();
    for (int i = 0; i < prediction.reasonCount; ++i) reasons.push_back(prediction.reasons[i]);
    const Json document{{"command", "predict"},
                        {"reports", {options.first, options.second}},
                        {"forecast", PunchForecastKey(prediction.forecast)},
                        {"summary", ForecastText(prediction.forecast)},
                        {"reasons", reasons}};
    environment.out << document.dump(2) << "\n";
  } else {
    environment.out << "Forecast: " << ForecastText(prediction.forecast) << " ("
                    << PunchForecastKey(prediction.forecast) << ")\n";
    environment.out << "  A: " << options.first << "\n  B: " << options.second << "\n";
    for (int i = 0; i < prediction.reasonCount; ++i) {
      environment.out << "  - " << prediction.reasons[i] << "\n";
    }
  }
  environment.out.flush();
  return ExitDone;
}

}  // namespace natprobe::cli
