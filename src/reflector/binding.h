// The binding of the reflector's socket groups: for every port group of each
// family, the primary and alternate addresses on P and P + 1, one socket per
// worker on each endpoint, and the layout that records where each one is.
#pragma once

#include "reflector/reflector.h"

namespace natprobe {

// Binds every socket of reflector.config for reflector.workerCount workers
// (their arrays already made) and fills reflector.layout, the advertised
// endpoints included. With several workers an endpoint's sockets are bound in
// worker order and, with a rate limit, steered by source (reflector.steered is
// cleared when a group cannot be). False with reflector.error and
// reflector.failure set when a socket could not be bound; the caller closes
// whatever is open.
bool BindReflectorSockets(Reflector& reflector);

}  // namespace natprobe
