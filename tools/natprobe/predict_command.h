// natprobe predict A.json B.json: from two hosts' reports (`natprobe behavior
// --json` or `natprobe check --json`), what a direct path between them will
// come to, and why.
#pragma once

#include <string>

#include "cli.h"

namespace CLI {
class App;
}

namespace natprobe::cli {

struct PredictOptions {
  std::string first;
  std::string second;
  bool json = false;
};

CLI::App* AddPredictCommand(CLI::App& app, PredictOptions& options);
int RunPredict(const CliEnvironment& environment, const PredictOptions& options);

}  // namespace natprobe::cli
