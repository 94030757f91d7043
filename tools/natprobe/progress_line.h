// The live line a probe draws on stderr while it runs: the cycle it is in and
// the tests answered so far, rewritten in place and wiped at the end. It is cut
// to the terminal's width, so that it never wraps onto a second row (from where
// a carriage return could not take it back).
#pragma once

#include <cstddef>
#include <ostream>
#include <string>

#include "client/nat_probe.h"
#include "terminal_width.h"

namespace natprobe::cli {

// The terminal's width in columns, 0 when unknown; asked before each drawing so
// that a resized terminal is followed.
using ColumnsQuery = int (*)();

// Assumed when the terminal does not say how wide it is.
inline constexpr int DefaultTerminalColumns = 80;

class ProgressLine {
 public:
  // Draws nothing at all when enabled is false (stderr not a terminal, or --quiet).
  ProgressLine(std::ostream& err, bool enabled, ColumnsQuery columns = &StandardErrorColumns)
      : err_(err), enabled_(enabled), columns_(columns) {}
  ~ProgressLine() { Clear(); }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // An observer for RunNatProbe, or null when disabled, so that a quiet run
  // costs the probe nothing.
  const ProbeObserver* Observer();

  void Show(const ProbeReport& soFar);
  void Clear();  // leaves the cursor at the start of an empty line

  // The longest wording of the line that fits in width characters, cut if even
  // the shortest does not.
  static std::string Text(int cycle, int answered, std::size_t width);

 private:
  std::size_t Room() const;  // characters the line may take on the terminal now

  std::ostream& err_;
  bool enabled_;
  ColumnsQuery columns_;
  std::size_t drawnWidth_ = 0;
  ProbeObserver observer_{};
};

}  // namespace natprobe::cli
