// The behaviour discovery's progress line. The reports themselves, text and
// JSON, are the library's (natprobe_behavior_text, natprobe_behavior_json).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>

#include "client/behavior_discovery.h"
#include "natprobe_discovery.h"

namespace natprobe::cli {

// The live line on stderr while the discovery runs: tests decided so far, then
// during the lifetime test the idle time reached and the bounds found.
class BehaviorProgress {
 public:
  BehaviorProgress(std::ostream& err, bool enabled) : err_(err), enabled_(enabled) {}
  ~BehaviorProgress() { Clear(); }
  BehaviorProgress(const BehaviorProgress&) = delete;
  BehaviorProgress& operator=(const BehaviorProgress&) = delete;

  // For natprobe_config's progress and progress_context: null when disabled.
  natprobe_progress_fn Callback() const;
  void ShowDecided(std::uint32_t decided);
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
};

}  // namespace natprobe::cli
