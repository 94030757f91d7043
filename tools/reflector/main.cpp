// natprobe-reflector: serves binding requests in both wire formats until it is
// interrupted (SIGINT, SIGTERM; Ctrl+C or Ctrl+Break on Windows).
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "natprobe_version.h"
#include "net/resolver.h"
#include "reflector.h"

namespace {

std::atomic<bool> stopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

extern "C" void RequestStop(int) { stopRequested.store(true, std::memory_order_relaxed); }

constexpr int ExitUsage = 2;

// Set by --version: print the version and do nothing else.
bool versionRequested = false;

void PrintUsage(std::FILE* out) {
  std::fprintf(out,
               "usage: natprobe-reflector [--primary ADDRESS] [--alternate ADDRESS|none]\n"
               "                          [--port PORT]... [--verbose]\n"
               "       natprobe-reflector --version | --help\n"
               "\n"
               "Answers binding requests in the classic and the extended format. Each PORT is\n"
               "served on PORT and PORT+1, on the primary and on the alternate address.\n"
               "  --primary ADDRESS    primary IPv4 address (default 127.0.0.1)\n"
               "  --alternate ADDRESS  alternate IPv4 address, or none (default 127.0.0.2 when\n"
               "                       --primary is not given, otherwise none); without one,\n"
               "                       change-IP requests are not answered\n"
               "  --port PORT          listening port, repeatable (default 3478 and 4000);\n"
               "                       0 picks a free pair\n"
               "  --verbose            print one line per datagram\n");
}

bool ParseAddress(const char* text, std::uint32_t& address) {
  return natprobe::ParseDottedLiteral(text, address) && address != 0;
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
    if (std::strcmp(option, "--version") == 0) {
      versionRequested = true;
      return true;
    }
    if (std::strcmp(option, "--verbose") == 0 || std::strcmp(option, "-v") == 0) {
      config.verbose = stdout;
      continue;
    }
    const bool takesValue = std::strcmp(option, "--primary") == 0 ||
                            std::strcmp(option, "--alternate") == 0 ||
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
      if (!ParseAddress(value, config.primaryAddress)) {
        std::fprintf(stderr, "natprobe-reflector: --primary %s is not an IPv4 address\n", value);
        return false;
      }
      primaryGiven = true;
    } else if (std::strcmp(option, "--alternate") == 0) {
      alternateGiven = true;
      if (std::strcmp(value, "none") == 0) {
        config.alternateAddress = 0;
      } else if (!ParseAddress(value, config.alternateAddress)) {
        std::fprintf(stderr, "natprobe-reflector: --alternate %s is not an IPv4 address\n", value);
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
  if (versionRequested) {
    std::printf("natprobe-reflector %s\n", natprobe::ProgramVersion);
    return 0;
  }

  natprobe::Reflector reflector;
  if (!natprobe::OpenReflector(reflector, config)) {
    std::fprintf(stderr, "natprobe-reflector: %s\n", reflector.error);
    return 1;
  }
  std::signal(SIGINT, RequestStop);
  std::signal(SIGTERM, RequestStop);
#ifdef SIGBREAK
  // Windows consoles send Ctrl+Break as its own signal; SIGTERM never comes there.
  std::signal(SIGBREAK, RequestStop);
#endif
  natprobe::PrintReflectorSockets(reflector, stdout);
  if (config.alternateAddress == 0) {
    std::printf("no alternate address: change-IP requests are not answered\n");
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
