// What the subcommands that speak the modern format share on their command
// line: the one-line error, the server argument read for the family asked and
// the time budget.
#pragma once

#include <cstdint>
#include <string>

#include "cli.h"
#include "net/ip_endpoint.h"

namespace natprobe::cli {

// "natprobe: <message>" on stderr, flushed.
void PrintError(const CliEnvironment& environment, const std::string& message);

// The server: any form ParseServerText reads, of the family -4 (ipv4) or -6
// (ipv6) asks for; the first address a name resolves to, port 3478 unless
// the text names one (hasPort, when given, says whether it did). ExitDone, or
// the exit code after the error line was written.
int ReadServerOfFamily(const CliEnvironment& environment, const std::string& serverText, bool ipv4,
                       bool ipv6, IpEndpoint& server, bool* hasPort = nullptr);

// The budget of --timeout (decimal seconds, 0.1 to 60) into milliseconds; an
// empty text leaves behaviour discovery's default. ExitDone when read.
int ReadTimeout(const CliEnvironment& environment, const std::string& text,
                std::uint32_t& milliseconds);

}  // namespace natprobe::cli
