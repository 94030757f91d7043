// natprobe punch SERVER [--code CODE]: two hosts that share a code meet at a
// reflector's rendezvous, learn each other's signed candidates, and then check
// pairs from the socket they met from until one proves a direct UDP path.
#pragma once

#include <string>

#include "cli.h"

namespace CLI {
class App;
}

namespace natprobe::cli {

// punch only: the checks ran (or the other host never came) and no pair answered.
inline constexpr int ExitNoPath = 3;

struct PunchOptions {
  std::string server;
  std::string code;     // empty: make one, as its maker
  std::string local;    // ADDR[:PORT]; empty: the wildcard of the server's family
  std::string wait;     // empty: the default wait for the other host
  std::string timeout;  // empty: the default budget of the checks
  bool maker = false;   // with --code: take the maker's role of a code made elsewhere
  // Ask the gateway for no mapping of the socket.
  bool noPortMapping = false;
  bool json = false;
};

CLI::App* AddPunchCommand(CLI::App& app, PunchOptions& options);

// ExitDone when a direct path was proven, ExitNoPath when none was (no peer
// came, or no pair answered), ExitUnreachable when the server cannot be
// resolved or gives no answer, or the socket cannot be bound; ExitUsage;
// ExitInterrupted after Ctrl-C.
int RunPunch(const CliEnvironment& environment, const PunchOptions& options);

}  // namespace natprobe::cli
