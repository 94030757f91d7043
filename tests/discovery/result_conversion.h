// The engines' reports as the public result structs, for the render test: the
// same cases go through the command's renderers (as reports) and the
// library's (as results).
#pragma once

#include "client/behavior_discovery.h"
#include "natprobe_discovery.h"
#include "reference_render.h"

namespace natprobe {

natprobe_mapped_result ToPublicResult(const reference::MappedRun& run);
natprobe_behavior_result ToPublicResult(const BehaviorReport& report, const BehaviorRunEnd& end);

}  // namespace natprobe
