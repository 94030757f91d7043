// Opening a reflector for a test on a free port pair of 127.0.0.1, with 127.0.0.2
// as the alternate address where the platform allows it.
//
// Wine binds a UDP socket that asks for a specific address to the wildcard address
// instead (and then sends from whatever address the route picks), so under Wine
// 127.0.0.2:P collides with 127.0.0.1:P and answers would not come from 127.0.0.2
// anyway. There the tests fall back to a reflector without an alternate address and
// skip what needs one. A native build sets NATPROBE_REQUIRE_ALTERNATE, so that a
// failure there is a failure and never a skip.
#pragma once

#include <cstdlib>
#include <string>

#include "reflector/reflector.h"

namespace natprobe {

struct TestReflector {
  bool opened = false;
  bool withAlternate = false;
  std::string note;  // why there is no alternate address, or why nothing opened
};

inline TestReflector OpenTestReflector(Reflector& reflector) {
  TestReflector result;
  ReflectorConfig config;
  config.ports[0] = 0;
  config.portCount = 1;
  if (OpenReflector(reflector, config)) {
    result.opened = true;
    result.withAlternate = true;
    return result;
  }
  result.note = std::string("with 127.0.0.2 as alternate: ") + reflector.error;
  if (std::getenv("NATPROBE_REQUIRE_ALTERNATE") != nullptr) return result;
  config.alternateAddress = 0;
  result.opened = OpenReflector(reflector, config);
  if (!result.opened) result.note += std::string("; without: ") + reflector.error;
  return result;
}

}  // namespace natprobe
