// natprobe demo: a reflector inside the process and every operation of the
// library run against it, so that one command shows the whole job on any host.
#pragma once

#include "cli.h"

namespace natprobe::cli {

struct DemoOptions {
  bool quiet = false;
};

// ExitDone when every operation got its answer, ExitUnreachable otherwise.
int RunDemo(const CliEnvironment& environment, const DemoOptions& options);

}  // namespace natprobe::cli
