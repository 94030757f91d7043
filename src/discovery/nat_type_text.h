// The words for each classic NAT type: the stable key the JSON reports carry,
// the title the text reports show and what the type means for reachability.
// Shared by the library's reports and the command's, so that both name a type
// alike.
#pragma once

namespace natprobe {

struct NatTypeText {
  const char* key;      // stable JSON name, e.g. "port-restricted-cone"
  const char* title;    // e.g. "Port-restricted cone NAT"
  const char* meaning;  // what it means for reachability, one or two sentences
};

// Every NatType code, plus a fallback for codes the library might add later.
NatTypeText DescribeNatType(int natType);

}  // namespace natprobe
