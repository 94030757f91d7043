// From the facts of one check to its answer: the translator assessment
// (carrier-grade NAT, double NAT) and whether peers can reach this host.
#pragma once

#include "check/check_facts.h"

namespace natprobe {

TranslatorAssessment AssessTranslators(const CheckFacts& facts);
CheckVerdict DecideVerdict(const CheckFacts& facts);

}  // namespace natprobe
