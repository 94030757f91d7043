#include "server_args.h"

#include <cstdlib>
#include <ostream>

#include "client/timing.h"
#include "net/defaults.h"
#include "net/resolver.h"
#include "net/socket_layer.h"

namespace natprobe::cli {

void PrintError(const CliEnvironment& environment, const std::string& message) {
  environment.err << "natprobe: " << message << "\n" << std::flush;
}

int ReadServerOfFamily(const CliEnvironment& environment, const std::string& serverText, bool ipv4,
                       bool ipv6, IpEndpoint& server, bool* hasPort) {
  EnsureSocketLayer();
  ServerText text{};
  const ServerTextError error = ParseServerText(serverText.c_str(), 1, 65535, text);
  if (error != ServerTextError::None) {
    PrintError(environment, "server '" + serverText + "': " + DescribeServerTextError(error));
    return ExitUsage;
  }
  const LookupFamily family = ipv4   ? LookupFamily::V4Only
                              : ipv6 ? LookupFamily::V6Only
                                     : LookupFamily::Both;
  IpEndpoint found[1] = {};
  if (ResolveServerText(text, ClassicDefaultPort, family, found, 1) == 0) {
    PrintError(environment,
               text.literal ? "server '" + serverText + "' is not of the family asked for (-4/-6)"
                            : "cannot resolve '" + std::string(text.host) + "'");
    return text.literal ? ExitUsage : ExitUnreachable;
  }
  server = found[0];
  if (hasPort != nullptr) *hasPort = text.hasPort;
  return ExitDone;
}

namespace {
constexpr double MinTimeoutSeconds = 0.1;
constexpr double MaxTimeoutSeconds = 60.0;
}  // namespace

int ReadTimeout(const CliEnvironment& environment, const std::string& text,
                std::uint32_t& milliseconds) {
  milliseconds = BehaviorBudgetMilliseconds;
  if (text.empty()) return ExitDone;
  char* end = nullptr;
  const double seconds = std::strtod(text.c_str(), &end);
  const bool number = end != text.c_str() && *end == '\0' &&
                      text.find_first_not_of("0123456789.") == std::string::npos;
  if (!number || seconds < MinTimeoutSeconds || seconds > MaxTimeoutSeconds) {
    PrintError(environment, "--timeout '" + text +
                                "' is not a time in seconds from 0.1 to 60 (such as 5 or 0.5)");
    return ExitUsage;
  }
  milliseconds = static_cast<std::uint32_t>(seconds * 1000.0 + 0.5);
  return ExitDone;
}

}  // namespace natprobe::cli
