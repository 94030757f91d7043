// natprobe-reflector: serves binding requests in all three wire formats until it is
// interrupted (SIGINT, SIGTERM; Ctrl+C or Ctrl+Break on Windows).
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "net/ip_text.h"
#include "net/resolver.h"
#include "reflector.h"

namespace {

std::atomic<bool> stopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

extern "C" void RequestStop(int) { stopRequested.store(true, std::memory_order_relaxed); }

constexpr int ExitUsage = 2;

void PrintUsage(std::FILE* out) {
  std::fprintf(out,
               "usage: natprobe-reflector [--primary ADDRESS|none] [--alternate ADDRESS|none]\n"
               "                          [--primary6 ADDRESS] [--alternate6 ADDRESS|none]\n"
               "                          [--port PORT]... [--no-software] [--verbose]\n"
               "\n"
               "Answers binding requests in the classic, the extended and the modern (RFC 8489,\n"
               "RFC 5780) format; on IPv6, the modern format only. Each PORT is served on PORT\n"
               "and PORT+1, on the primary and on the alternate address of each family.\n"
               "  --primary ADDRESS     primary IPv4 address (default 127.0.0.1), or none to\n"
               "                        serve IPv6 only\n"
               "  --alternate ADDRESS   alternate IPv4 address, or none (default 127.0.0.2 when\n"
               "                        --primary is not given, otherwise none); without one,\n"
               "                        change-IP requests are not answered\n"
               "  --primary6 ADDRESS    primary IPv6 address (default: no IPv6)\n"
               "  --alternate6 ADDRESS  alternate IPv6 address, or none (the default)\n"
               "  --port PORT           listening port, repeatable (default 3478 and 4000);\n"
               "                        0 picks a free pair\n"
               "  --no-software         leave SOFTWARE out of modern answers\n"
               "  --verbose             print one line per datagram\n");
}

// A listening address: an IPv4 literal of one address. 0.0.0.0 (all addresses)
// is refused on purpose: every answer names the address it comes from
// (SOURCE-ADDRESS) and the other address to try (CHANGED-ADDRESS), which a
// wildcard socket cannot know.
bool ParseAddress(const char* option, const char* text, std::uint32_t& address) {
  if (!natprobe::ParseDottedLiteral(text, address)) {
    std::fprintf(stderr, "natprobe-reflector: %s %s is not an IPv4 address\n", option, text);
    return false;
  }
  if (address == 0) {
    std::fprintf(stderr,
                 "natprobe-reflector: %s %s: a listening address must be a specific address of "
                 "this machine, not all addresses\n",
                 option, text);
    return false;
  }
  return true;
}

// An IPv6 literal that names one address (not "::").
bool ParseAddress6(const char* text, natprobe::IpAddress& address) {
  natprobe::IpAddress parsed{};
  if (!natprobe::ParseIpLiteral(text, parsed) || parsed.family != natprobe::IpFamily::V6) {
    return false;
  }
  for (const std::uint8_t byte : parsed.bytes) {
    if (byte != 0) {
      address = parsed;
      return true;
    }
  }
  return false;
}

bool ParsePort(const char* text, std::uint16_t& port) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < 0 || value > 65534) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

// Fills config from the command line; returns false (after a message) on a usage error.
bool ParseArguments(int argc, char** argv, natprobe::ReflectorConfig& config, bool& help) {
  bool primaryGiven = false;
  bool alternateGiven = false;
  int portCount = 0;
  for (int i = 1; i < argc; ++i) {
    const char* option = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (std::strcmp(option, "--help") == 0 || std::strcmp(option, "-h") == 0) {
      help = true;
      return true;
    }
    if (std::strcmp(option, "--verbose") == 0 || std::strcmp(option, "-v") == 0) {
      config.verbose = stdout;
      continue;
    }
    if (std::strcmp(option, "--no-software") == 0) {
      config.noSoftware = true;
      continue;
    }
    const bool takesValue =
        std::strcmp(option, "--primary") == 0 || std::strcmp(option, "--alternate") == 0 ||
        std::strcmp(option, "--primary6") == 0 || std::strcmp(option, "--alternate6") == 0 ||
        std::strcmp(option, "--port") == 0;
    if (!takesValue) {
      std::fprintf(stderr, "natprobe-reflector: unknown option %s\n", option);
      return false;
    }
    if (value == nullptr) {
      std::fprintf(stderr, "natprobe-reflector: %s needs a value\n", option);
      return false;
    }
    ++i;
    if (std::strcmp(option, "--primary") == 0) {
      primaryGiven = true;
      if (std::strcmp(value, "none") == 0) {
        config.primaryAddress = 0;
        continue;
      }
      if (!ParseAddress(option, value, config.primaryAddress)) return false;
    } else if (std::strcmp(option, "--primary6") == 0) {
      if (!ParseAddress6(value, config.primary6)) {
        std::fprintf(stderr, "natprobe-reflector: --primary6 %s is not an IPv6 address\n", value);
        return false;
      }
    } else if (std::strcmp(option, "--alternate6") == 0) {
      if (std::strcmp(value, "none") == 0) {
        config.alternate6 = natprobe::IpAddress{};
      } else if (!ParseAddress6(value, config.alternate6)) {
        std::fprintf(stderr, "natprobe-reflector: --alternate6 %s is not an IPv6 address\n", value);
        return false;
      }
    } else if (std::strcmp(option, "--alternate") == 0) {
      alternateGiven = true;
      if (std::strcmp(value, "none") == 0) {
        config.alternateAddress = 0;
      } else if (!ParseAddress(option, value, config.alternateAddress)) {
        return false;
      }
    } else {
      if (portCount == natprobe::MaxReflectorPorts) {
        std::fprintf(stderr, "natprobe-reflector: at most %d --port options\n",
                     natprobe::MaxReflectorPorts);
        return false;
      }
      if (!ParsePort(value, config.ports[portCount])) {
        std::fprintf(stderr, "natprobe-reflector: --port %s is not a port from 0 to 65534\n",
                     value);
        return false;
      }
      ++portCount;
    }
  }
  if (portCount > 0) config.portCount = portCount;
  // The default alternate sits next to the default primary on loopback; paired
  // with any other primary it would advertise an address the clients cannot reach.
  if (primaryGiven && !alternateGiven) config.alternateAddress = 0;
  if (config.primaryAddress == 0) config.alternateAddress = 0;
  // The combinations OpenReflector refuses are usage errors too, and are said
  // here in terms of the options.
  if (config.alternateAddress != 0 && config.alternateAddress == config.primaryAddress) {
    std::fprintf(stderr,
                 "natprobe-reflector: the alternate address must differ from the primary "
                 "address\n");
    return false;
  }
  // Each family's sockets come from one per-family budget, and a second address in
  // either family doubles the sockets per port.
  const bool anyAlternate =
      config.alternateAddress != 0 || config.alternate6.family == natprobe::IpFamily::V6;
  const int perPort = anyAlternate ? natprobe::SocketsPerPortWithAlternate
                                   : natprobe::SocketsPerPortWithoutAlternate;
  if (config.portCount * perPort > natprobe::MaxReflectorSocketsPerFamily) {
    std::fprintf(stderr,
                 "natprobe-reflector: at most %d --port options with an alternate address "
                 "(%d with --alternate none)\n",
                 natprobe::MaxReflectorSocketsPerFamily / natprobe::SocketsPerPortWithAlternate,
                 natprobe::MaxReflectorSocketsPerFamily / natprobe::SocketsPerPortWithoutAlternate);
    return false;
  }
  return true;
}

// After a failed open: whether the configured addresses themselves can be
// bound, so that the failure was one of the fixed ports (in use, or below 1024
// without the right to it) and another port would help.
bool PortWasTheProblem(const natprobe::ReflectorConfig& config) {
  bool fixedPort = false;
  for (int i = 0; i < config.portCount; ++i) fixedPort = fixedPort || config.ports[i] != 0;
  if (!fixedPort) return false;
  for (const std::uint32_t address : {config.primaryAddress, config.alternateAddress}) {
    if (address == 0) continue;
    const natprobe::SocketHandle probe = natprobe::BindUdpSocket(0, address);
    if (probe == natprobe::NoSocket) return false;
    natprobe::CloseSocket(probe);
  }
  for (const natprobe::IpAddress& address : {config.primary6, config.alternate6}) {
    if (address.family != natprobe::IpFamily::V6) continue;
    const natprobe::SocketHandle probe =
        natprobe::BindUdpEndpoint(natprobe::IpEndpoint{address, 0});
    if (probe == natprobe::NoSocket) return false;
    natprobe::CloseSocket(probe);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  natprobe::ReflectorConfig config;
  bool help = false;
  if (!ParseArguments(argc, argv, config, help)) {
    PrintUsage(stderr);
    return ExitUsage;
  }
  if (help) {
    PrintUsage(stdout);
    return 0;
  }

  natprobe::Reflector reflector;
  if (!natprobe::OpenReflector(reflector, config)) {
    if (PortWasTheProblem(config)) {
      std::fprintf(stderr,
                   "natprobe-reflector: %s; choose another --port, or --port 0 for a free pair\n",
                   reflector.error);
    } else {
      std::fprintf(stderr, "natprobe-reflector: %s\n", reflector.error);
    }
    return 1;
  }
  std::signal(SIGINT, RequestStop);
  std::signal(SIGTERM, RequestStop);
#ifdef SIGBREAK
  // Windows consoles send Ctrl+Break as its own signal; SIGTERM never comes there.
  std::signal(SIGBREAK, RequestStop);
#endif
  natprobe::PrintReflectorSockets(reflector, stdout);
  if (config.primaryAddress != 0 && config.alternateAddress == 0) {
    std::printf("no alternate address: change-IP requests are not answered\n");
  }
  if (config.primary6.family == natprobe::IpFamily::V6 &&
      config.alternate6.family == natprobe::IpFamily::None) {
    std::printf("no IPv6 alternate address: change-IP requests over IPv6 get error 420\n");
  }
  std::fflush(stdout);

  const bool stopped = natprobe::RunReflector(reflector, stopRequested);
  natprobe::CloseReflector(reflector);
  const natprobe::ReflectorCounters& counters = reflector.counters;
  std::printf("stopped: %llu datagrams, %llu answered\n",
              static_cast<unsigned long long>(counters.received),
              static_cast<unsigned long long>(counters.verdicts[natprobe::ReflectorAnswered]));
  if (!stopped) {
    std::fprintf(stderr, "natprobe-reflector: waiting on the sockets failed\n");
    return 1;
  }
  return 0;
}
