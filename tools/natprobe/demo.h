// natprobe demo: a reflector inside the process and every operation of the
// library run against it, so that one command shows the whole job on any host.
#pragma once

#include "cli.h"

namespace natprobe::cli {

struct DemoOptions {
  bool quiet = false;
};

// Whether a socket can be bound to 127.0.0.2 on a port that a socket on 127.0.0.1
// holds. Linux and Windows allow it; Wine binds a specific address as the wildcard
// and so does not, and the reflector then has no alternate address.
bool LoopbackAddressesAreDistinct();

// ExitDone when every operation got its answer, ExitUnreachable otherwise.
int RunDemo(const CliEnvironment& environment, const DemoOptions& options);

}  // namespace natprobe::cli
