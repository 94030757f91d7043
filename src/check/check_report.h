// The check's reports: the JSON document of `natprobe check --json` and the
// text a person reads. Each writes into the caller's buffer with its
// terminating zero and returns the length, or the size needed (with nothing
// usable written) when size is too small; the buffer of CheckReportBytes
// always suffices.
#pragma once

#include <cstddef>

#include "check/check_facts.h"

namespace natprobe {

inline constexpr std::size_t CheckReportBytes = 65536;

std::size_t WriteCheckJson(const CheckFacts& facts, const CheckVerdict& verdict, char* buffer,
                           std::size_t size);
std::size_t WriteCheckText(const CheckFacts& facts, const CheckVerdict& verdict, char* buffer,
                           std::size_t size);

}  // namespace natprobe
