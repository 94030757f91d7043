// What a behaviour discovery's result says, in words: one finding per property
// (mapping, filtering, ...) with its stable value and its sentence, one line per
// test, and the warnings. Worked out once, from the public result, for both the
// JSON and the text report, so that the two cannot drift.
#pragma once

#include <cstdint>

#include "discovery/report_writer.h"
#include "natprobe_discovery.h"

namespace natprobe {

inline constexpr int MaxBehaviorFindings = 10;
// One per kind of server limit, then the stray datagrams, the origin
// mismatches and the budget.
inline constexpr int MaxBehaviorWarnings = 8;

struct BehaviorFinding {
  const char* key;      // stable JSON name, e.g. "mapping"
  const char* label;    // e.g. "Mapping"
  FixedText<48> value;  // stable value, e.g. "endpoint-independent", "cannot-tell", an address
  FixedText<256> text;  // the line the text report shows after the label
};

struct BehaviorTestLine {
  const char* mark;   // "[+]" answered, "[-]" silent or cut, "[!]" unsupported, "[ ]" not run
  const char* state;  // stable: answered, silent, unsupported, not-run, cut
  FixedText<256> finding;
};

struct BehaviorFindings {
  BehaviorFinding findings[MaxBehaviorFindings];
  int findingCount;
  BehaviorTestLine tests[NATPROBE_BEHAVIOR_TESTS];
  FixedText<128> warnings[MaxBehaviorWarnings];  // what the server could not support, and why
  int warningCount;
};

void FindBehaviorFindings(const natprobe_behavior_result& result, BehaviorFindings& out);

// The stable key of a server limit ("no-other-address", ...), null for none.
const char* ServerLimitKey(std::uint32_t limit);

// Whether the run stopped before it could find anything (the local endpoint
// could not be bound, the server cannot be reached): its report is then the
// short one, without findings.
bool BehaviorStopped(const natprobe_behavior_result& result);

// Whether the budget ended the run with tests undecided: a test it cut.
bool BehaviorBudgetReached(const natprobe_behavior_result& result);

}  // namespace natprobe
