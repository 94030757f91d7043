#include "progress_line.h"

#include <string>

#include "net/defaults.h"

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

std::string ProgressLine::Text(int cycle, int answered, std::size_t width) {
  const std::string c = std::to_string(cycle);
  const std::string cycles = std::to_string(ProbeCycles);
  const std::string a = std::to_string(answered);
  const std::string tests = std::to_string(ProbeTestCount);
  const std::string wordings[] = {
      "natprobe: cycle " + c + " of " + cycles + ", " + a + " of " + tests + " tests answered",
      "natprobe: cycle " + c + "/" + cycles + ", " + a + "/" + tests + " answered",
      "cycle " + c + "/" + cycles + ", " + a + "/" + tests,
      c + "/" + cycles + ", " + a + "/" + tests,
  };
  for (const std::string& wording : wordings) {
    if (wording.size() <= width) return wording;
  }
  return wordings[3].substr(0, width);
}

std::size_t ProgressLine::Room() const {
  int columns = columns_ != nullptr ? columns_() : 0;
  if (columns <= 0) columns = DefaultTerminalColumns;
  // The last column stays free: a terminal that wraps as soon as it is written
  // (the Windows console does) would otherwise move to the next row.
  return static_cast<std::size_t>(columns - 1);
}

void ProgressLine::Show(const ProbeReport& soFar) {
  if (!enabled_) return;
  int answered = 0;
  for (const TestReport& test : soFar.tests) answered += test.answered ? 1 : 0;
  const std::size_t room = Room();
  std::string line = Text(soFar.cycles, answered, room);
  // Blanks over what is left of the previous line, within the room there is now.
  const std::size_t cover = drawnWidth_ < room ? drawnWidth_ : room;
  if (line.size() < cover) line.append(cover - line.size(), ' ');
  // Carriage return and blanks rather than a terminal escape: the Windows
  // console understands them without virtual-terminal mode.
  err_ << '\r' << line << std::flush;
  drawnWidth_ = line.size();
}

void ProgressLine::Clear() {
  if (!enabled_ || drawnWidth_ == 0) return;
  const std::size_t room = Room();
  const std::size_t cover = drawnWidth_ < room ? drawnWidth_ : room;
  err_ << '\r' << std::string(cover, ' ') << '\r' << std::flush;
  drawnWidth_ = 0;
}

}  // namespace natprobe::cli
