#include "progress_line.h"

#include <string>

namespace natprobe::cli {
namespace {

void OnCycle(void* context, const ProbeReport& soFar) {
  static_cast<ProgressLine*>(context)->Show(soFar);
}

}  // namespace

const ProbeObserver* ProgressLine::Observer() {
  if (!enabled_) return nullptr;
  observer_ = ProbeObserver{&OnCycle, this};
  return &observer_;
}

void ProgressLine::Show(const ProbeReport& soFar) {
  if (!enabled_) return;
  int answered = 0;
  for (const TestReport& test : soFar.tests) answered += test.answered ? 1 : 0;
  std::string line = "natprobe: cycle " + std::to_string(soFar.cycles) + " of " +
                     std::to_string(ProbeCycles) + ", " + std::to_string(answered) + " of " +
                     std::to_string(ProbeTestCount) + " tests answered";
  const std::size_t width = line.size();
  // Carriage return and blanks rather than a terminal escape: the Windows
  // console understands them without virtual-terminal mode.
  if (width < drawnWidth_) line.append(drawnWidth_ - width, ' ');
  err_ << '\r' << line << std::flush;
  drawnWidth_ = line.size();
}

void ProgressLine::Clear() {
  if (!enabled_ || drawnWidth_ == 0) return;
  err_ << '\r' << std::string(drawnWidth_, ' ') << '\r' << std::flush;
  drawnWidth_ = 0;
}

}  // namespace natprobe::cli
