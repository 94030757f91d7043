// Turns what the behaviour discovery learnt into the command's two outputs,
// from one list of findings so that the text and the JSON cannot drift: one
// line per finding (mapping, filtering, ...) and one per test of BehaviorPlan.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "client/behavior_machine.h"

namespace natprobe::cli {

struct BehaviorFinding {
  const char* key;    // stable JSON name, e.g. "mapping"
  const char* label;  // e.g. "Mapping"
  std::string value;  // stable value, e.g. "endpoint-independent", "cannot-tell"
  std::string text;   // the line the text output shows after the label
};

struct BehaviorTestLine {
  const char* mark;   // "[+]" answered, "[-]" silent, "[!]" unsupported, "[ ]" not run
  std::string state;  // stable: answered, silent, unsupported, not-run, cut
  std::string finding;
};

struct BehaviorFindings {
  std::vector<BehaviorFinding> findings;
  BehaviorTestLine tests[BehaviorTestCount];
  std::vector<std::string> warnings;  // what the server could not support, and why
};

BehaviorFindings FindBehaviorFindings(const BehaviorReport& report);

void WriteBehaviorText(std::ostream& out, const BehaviorReport& report);
nlohmann::ordered_json BehaviorToJson(const BehaviorReport& report);

// The live line on stderr while the discovery runs: tests decided so far.
class BehaviorProgress {
 public:
  BehaviorProgress(std::ostream& err, bool enabled) : err_(err), enabled_(enabled) {}
  ~BehaviorProgress() { Clear(); }
  BehaviorProgress(const BehaviorProgress&) = delete;
  BehaviorProgress& operator=(const BehaviorProgress&) = delete;

  const BehaviorObserver* Observer();  // null when disabled
  void Show(const BehaviorReport& soFar);
  void Clear();

 private:
  std::ostream& err_;
  bool enabled_;
  std::size_t drawnWidth_ = 0;
  BehaviorObserver observer_{};
};

}  // namespace natprobe::cli
