#include "result_conversion.h"

#include "discovery/api_convert.h"

namespace natprobe {

// The fields through the library's own conversions (api_convert.h), so that
// what the render test holds to the command's output is what the calls fill.
natprobe_mapped_result ToPublicResult(const reference::MappedRun& run) {
  natprobe_mapped_result out{};
  natprobe_mapped_result_init(&out);
  const std::uint32_t format = run.format == MessageFormat::Modern     ? NATPROBE_FORMAT_MODERN
                               : run.format == MessageFormat::Extended ? NATPROBE_FORMAT_EXTENDED
                                                                       : NATPROBE_FORMAT_CLASSIC;
  FillMappedResult(run.report, EndOfTransaction(run.report.end), format, run.server,
                   run.localGiven ? run.requestedLocal : IpEndpoint{}, out);
  return out;
}

natprobe_behavior_result ToPublicResult(const BehaviorReport& report, const BehaviorRunEnd& end) {
  natprobe_behavior_result out{};
  natprobe_behavior_result_init(&out);
  const std::uint32_t verdict = end.bindFailed         ? NATPROBE_END_BIND_FAILED
                                : end.unreachable      ? NATPROBE_END_UNREACHABLE
                                : report.localFailed   ? NATPROBE_END_LOCAL_FAILURE
                                : !report.udpAnswered  ? NATPROBE_END_NO_ANSWER
                                : report.budgetReached ? NATPROBE_END_BUDGET
                                                       : NATPROBE_END_COMPLETED;
  FillBehaviorResult(report, verdict, out);
  if (report.lifetimeAsked) {
    out.lifetime_asked = 1;
    FillLifetimeResult(report.lifetime, NATPROBE_END_COMPLETED, out.lifetime);
  }
  if (end.unreachable) out.failure = ToCFailure(end.failure);
  return out;
}

}  // namespace natprobe
