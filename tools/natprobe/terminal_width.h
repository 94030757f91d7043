// The terminal the command draws its progress line on. The library never draws
// anything; only the command asks.
#pragma once

namespace natprobe {

// The width in columns of the terminal that standard error writes to; 0 when it
// is not a terminal or the width is unknown.
int StandardErrorColumns();

}  // namespace natprobe
