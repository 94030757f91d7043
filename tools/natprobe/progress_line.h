// The live line a probe draws on stderr while it runs: the cycle it is in and
// the tests answered so far, rewritten in place and wiped at the end.
#pragma once

#include <cstddef>
#include <ostream>

#include "client/nat_probe.h"

namespace natprobe::cli {

class ProgressLine {
 public:
  // Draws nothing at all when enabled is false (stderr not a terminal, or --quiet).
  ProgressLine(std::ostream& err, bool enabled) : err_(err), enabled_(enabled) {}
  ~ProgressLine() { Clear(); }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // An observer for RunNatProbe, or null when disabled, so that a quiet run
  // costs the probe nothing.
  const ProbeObserver* Observer();

  void Show(const ProbeReport& soFar);
  void Clear();  // leaves the cursor at the start of an empty line

 private:
  std::ostream& err_;
  bool enabled_;
  std::size_t drawnWidth_ = 0;
  ProbeObserver observer_{};
};

}  // namespace natprobe::cli
