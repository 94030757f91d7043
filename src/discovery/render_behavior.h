// Behaviour discovery's JSON document as natprobe_behavior_json writes it, for
// the reports that carry it inside their own (the reachability check's
// "behavior").
#pragma once

#include "discovery/report_writer.h"
#include "natprobe_discovery.h"

namespace natprobe {

// The whole document, its lines indented by depth levels (0: on its own; the
// depth JsonWriter::Embed returned: as a value inside another document).
void WriteBehaviorJson(ReportWriter& out, const natprobe_behavior_result& result, int depth);

}  // namespace natprobe
