// Runs the natprobe command in-process, as main() would, and reads its JSON.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "cli.h"

namespace natprobe::cli::testing {

struct CliResult {
  int code;
  std::string out;
  std::string err;
};

inline CliResult RunCli(std::vector<std::string> arguments, bool stderrIsTerminal = false) {
  arguments.insert(arguments.begin(), "natprobe");
  std::vector<const char*> argv;
  for (const std::string& argument : arguments) argv.push_back(argument.c_str());
  std::ostringstream out;
  std::ostringstream err;
  const CliEnvironment environment{out, err, stderrIsTerminal};
  const int code = RunCommandLine(static_cast<int>(argv.size()), argv.data(), environment);
  return {code, out.str(), err.str()};
}

inline nlohmann::json ParseJson(const CliResult& result) {
  // One JSON object and nothing else on stdout.
  nlohmann::json parsed = nlohmann::json::parse(result.out, nullptr, false);
  EXPECT_FALSE(parsed.is_discarded()) << result.out;
  EXPECT_TRUE(parsed.is_object());
  return parsed;
}

// "a.b.c.d:port" or "[v6]:port" of a JSON endpoint, "null" for none.
inline std::string Endpoint(const nlohmann::json& endpoint) {
  if (endpoint.is_null()) return "null";
  const std::string address = endpoint.at("address").get<std::string>();
  const bool v6 = address.find(':') != std::string::npos;
  return (v6 ? "[" + address + "]" : address) + ":" +
         std::to_string(endpoint.at("port").get<int>());
}

}  // namespace natprobe::cli::testing
