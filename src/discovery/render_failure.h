// What the platform said about a server it cannot reach, as the reports of
// both jobs name it: a stable key, a sentence, and the JSON object of the two.
#pragma once

#include "discovery/report_writer.h"
#include "natprobe_discovery.h"

namespace natprobe {

// E.g. "port-unreachable", "no-route", "platform-error".
const char* FailureKey(const natprobe_failure& failure);

// E.g. "port unreachable (nothing listens on that port)".
void WriteFailureReason(ReportWriter& out, const natprobe_failure& failure);

// {key, reason, reportedBy, platformError}
void WriteFailureJson(JsonWriter& json, const natprobe_failure& failure);

}  // namespace natprobe
