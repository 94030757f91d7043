// The progress line in-process, on a terminal whose width the test sets: each
// drawing fits in the room the terminal has at that moment, the wording shortens
// before anything is cut, and the wipe never reaches past the last column.
#include "progress_line.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "behavior_render.h"

namespace natprobe::cli {
namespace {

int terminalColumns = 0;
int TestColumns() { return terminalColumns; }

TEST(ProgressLine, TheLongestWordingThatFits) {
  struct Case {
    std::size_t width;
    const char* text;
  };
  const Case cases[] = {
      {79, "natprobe: cycle 3 of 7, 2 of 5 tests answered"},
      {45, "natprobe: cycle 3 of 7, 2 of 5 tests answered"},
      {44, "natprobe: cycle 3/7, 2/5 answered"},
      {33, "natprobe: cycle 3/7, 2/5 answered"},
      {32, "cycle 3/7, 2/5"},
      {14, "cycle 3/7, 2/5"},
      {13, "3/7, 2/5"},
      {5, "3/7, "},
      {0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    EXPECT_EQ(c.text, ProgressLine::Text(3, 2, c.width));
  }
}

TEST(ProgressLine, FitsTheTerminalAsItIsResized) {
  std::ostringstream err;
  ProbeReport report{};
  {
    ProgressLine line(err, true, &TestColumns);
    // Unknown width first (80 assumed), then narrower, then wider again.
    const int widths[] = {0, 40, 12, 40, 6};
    for (int cycle = 1; cycle <= 5; ++cycle) {
      terminalColumns = widths[cycle - 1];
      report.cycles = cycle;
      const std::size_t before = err.str().size();
      line.Show(report);
      const std::string frame = err.str().substr(before);
      SCOPED_TRACE(frame);
      ASSERT_EQ('\r', frame.front());
      const std::size_t room =
          static_cast<std::size_t>(widths[cycle - 1] == 0 ? 80 : widths[cycle - 1]) - 1;
      EXPECT_LE(frame.size() - 1, room);
      const std::string n = std::to_string(cycle);
      EXPECT_TRUE(frame.find(n + "/7") != std::string::npos ||
                  frame.find("cycle " + n + " of 7") != std::string::npos)
          << "the frame names its cycle";
    }
    terminalColumns = 4;
  }
  // Wiped on the way out within the room of a 4-column terminal: three blanks.
  const std::string all = err.str();
  EXPECT_EQ("\r   \r", all.substr(all.size() - 5));
  EXPECT_EQ(std::string::npos, all.find('\n'));
}

TEST(ProgressLine, DrawsNothingWhenDisabled) {
  std::ostringstream err;
  {
    ProgressLine line(err, false, &TestColumns);
    EXPECT_EQ(nullptr, line.Observer());
    line.Show(ProbeReport{});
  }
  EXPECT_EQ("", err.str());
}

// During the lifetime test the line says how long the bindings have been idle
// and what the answers bound so far, rather than a count of tests that no
// longer moves.
TEST(BehaviorProgress, TheLifetimePhaseShowsIdleTimeAndBounds) {
  struct Case {
    LifetimeProgress progress;  // idle, max, alive, dead (milliseconds)
    const char* text;
  };
  const Case cases[] = {
      {{0, 60000, 0, 0}, "natprobe: lifetime test, idle 0 of 60 s, no binding decided yet"},
      {{23400, 60000, 22000, 0}, "natprobe: lifetime test, idle 23 of 60 s, more than 22 s so far"},
      {{41000, 60000, 30000, 40000},
       "natprobe: lifetime test, idle 41 of 60 s, between 30 and 40 s so far"},
      {{5000, 60000, 0, 2000}, "natprobe: lifetime test, idle 5 of 60 s, less than 2 s so far"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.text, BehaviorProgress::LifetimeText(c.progress));
  }
  std::ostringstream err;
  {
    BehaviorProgress quiet(err, false);
    EXPECT_EQ(nullptr, quiet.Callback());
  }
  EXPECT_EQ("", err.str());
}

}  // namespace
}  // namespace natprobe::cli
