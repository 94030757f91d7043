#include "behavior_render.h"

#include "client/behavior_plan.h"
#include "progress_line.h"
#include "terminal_width.h"

namespace natprobe::cli {

namespace {
void OnProgress(void* context, const natprobe_progress* soFar) {
  auto* progress = static_cast<BehaviorProgress*>(context);
  if (soFar->job == NATPROBE_JOB_LIFETIME) {
    progress->ShowLifetime({soFar->lifetime_idle_ms, soFar->lifetime_max_ms,
                            soFar->lifetime_alive_ms, soFar->lifetime_dead_ms});
  } else {
    progress->ShowDecided(soFar->tests_decided);
  }
}
std::string Seconds(std::uint32_t millis) { return std::to_string((millis + 500) / 1000); }
}  // namespace

natprobe_progress_fn BehaviorProgress::Callback() const { return enabled_ ? &OnProgress : nullptr; }

std::string BehaviorProgress::LifetimeText(const LifetimeProgress& soFar) {
  std::string line = "natprobe: lifetime test, idle " + Seconds(soFar.idleMillis) + " of " +
                     Seconds(soFar.maxMillis) + " s, ";
  if (soFar.aliveMillis != 0 && soFar.deadMillis != 0) {
    line += "between " + Seconds(soFar.aliveMillis) + " and " + Seconds(soFar.deadMillis) + " s";
  } else if (soFar.aliveMillis != 0) {
    line += "more than " + Seconds(soFar.aliveMillis) + " s";
  } else if (soFar.deadMillis != 0) {
    line += "less than " + Seconds(soFar.deadMillis) + " s";
  } else {
    return line + "no binding decided yet";
  }
  return line + " so far";
}

void BehaviorProgress::ShowLifetime(const LifetimeProgress& soFar) {
  if (!enabled_) return;
  Draw(LifetimeText(soFar));
}

void BehaviorProgress::ShowDecided(std::uint32_t decided) {
  if (!enabled_) return;
  Draw("natprobe: " + std::to_string(decided) + " of " + std::to_string(BehaviorTestCount) +
       " tests decided");
}

void BehaviorProgress::Draw(std::string line) {
  int columns = StandardErrorColumns();
  if (columns <= 0) columns = DefaultTerminalColumns;
  const auto room = static_cast<std::size_t>(columns - 1);
  if (line.size() > room) line = line.substr(0, room);
  const std::size_t cover = drawnWidth_ < room ? drawnWidth_ : room;
  if (line.size() < cover) line.append(cover - line.size(), ' ');
  err_ << '\r' << line << std::flush;
  drawnWidth_ = line.size();
}

void BehaviorProgress::Clear() {
  if (!enabled_ || drawnWidth_ == 0) return;
  err_ << '\r' << std::string(drawnWidth_, ' ') << '\r' << std::flush;
  drawnWidth_ = 0;
}

}  // namespace natprobe::cli
