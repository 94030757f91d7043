#include "server_args.h"

#include <ostream>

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

}  // namespace natprobe::cli
