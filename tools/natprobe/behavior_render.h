// Turns what the behaviour discovery learnt into the command's two outputs,
// from one list of findings so that the text and the JSON cannot drift: one
// line per finding (mapping, filtering, ...) and one per test of BehaviorPlan.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "client/behavior_discovery.h"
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

// The live line on stderr while the discovery runs: tests decided so far, then
// during the lifetime test the idle time reached and the bounds found.
class BehaviorProgress {
 public:
  BehaviorProgress(std::ostream& err, bool enabled) : err_(err), enabled_(enabled) {}
  ~BehaviorProgress() { Clear(); }
  BehaviorProgress(const BehaviorProgress&) = delete;
  BehaviorProgress& operator=(const BehaviorProgress&) = delete;

  const BehaviorObserver* Observer();                  // null when disabled
  const LifetimeObserver* LifetimeProgressObserver();  // null when disabled
  void Show(const BehaviorReport& soFar);
  void ShowLifetime(const LifetimeProgress& soFar);
  void Clear();

  // The lifetime phase's line, e.g. "natprobe: lifetime test, idle 23 of 60 s,
  // between 10 and 20 s so far".
  static std::string LifetimeText(const LifetimeProgress& soFar);

 private:
  void Draw(std::string line);

  std::ostream& err_;
  bool enabled_;
  std::size_t drawnWidth_ = 0;
  BehaviorObserver observer_{};
  LifetimeObserver lifetimeObserver_{};
};

}  // namespace natprobe::cli
