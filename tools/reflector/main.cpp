// natprobe-reflector: serves binding requests in all three wire formats until it is
// interrupted (SIGINT, SIGTERM; Ctrl+C or Ctrl+Break on Windows). SIGUSR1 asks
// for a statistics line.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "natprobe_version.h"
#include "net/ip_text.h"
#include "net/resolver.h"
#include "reflector/reflector.h"

namespace {

std::atomic<bool> stopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

extern "C" void RequestStop(int) { stopRequested.store(true, std::memory_order_relaxed); }

std::atomic<bool> statsRequested{false};
extern "C" void RequestStats(int) { statsRequested.store(true, std::memory_order_relaxed); }

constexpr int ExitUsage = 2;

// A statistics line every five minutes: often enough to see a flood begin,
// rare enough to keep a journal small (288 lines a day).
constexpr unsigned DefaultStatsIntervalSeconds = 300;
constexpr unsigned MaxStatsIntervalSeconds = 7 * 24 * 3600;

// Set by --version: print the version and do nothing else.
bool versionRequested = false;

// What the program adds to the library's configuration.
struct ProgramOptions {
  natprobe::ReflectorConfig config;
  bool threadsGiven = false;
  unsigned statsIntervalSeconds = DefaultStatsIntervalSeconds;
};

int DefaultThreads() {
  const unsigned cores = std::thread::hardware_concurrency();
  if (cores == 0) return 1;
  return cores > static_cast<unsigned>(natprobe::MaxReflectorThreads)
             ? natprobe::MaxReflectorThreads
             : static_cast<int>(cores);
}

// One log line on out (stdout for information, stderr for warnings and errors).
void Log(natprobe::LogFormat format, natprobe::LogLevel level, const char* event,
         const char* message, const natprobe::LogField* fields = nullptr,
         std::size_t fieldCount = 0) {
  char line[natprobe::LogLineSize];
  const std::size_t length = natprobe::FormatLogLine(format, natprobe::UnixMillisecondsNow(), level,
                                                     event, message, fields, fieldCount, line);
  natprobe::WriteLogLine(level == natprobe::LogLevel::Info ? stdout : stderr, line, length);
}

// Each statistics line gives the rates since the line before it, so it keeps
// that line's totals and time.
class StatsReporter {
 public:
  explicit StatsReporter(natprobe::LogFormat format)
      : format_(format), started_(Clock::now()), last_(started_) {}

  void Report(const natprobe::Reflector& reflector) {
    const natprobe::ReflectorStats stats = natprobe::ReflectorStatsSnapshot(reflector);
    const Clock::time_point now = Clock::now();
    period_.uptimeMilliseconds = Milliseconds(now - started_);
    period_.periodMilliseconds = Milliseconds(now - last_);
    // The rendezvous counters are the table's own, shared by the workers.
    natprobe::RendezvousCounters rendezvous{};
    if (reflector.rendezvous) rendezvous = reflector.rendezvous->Counters();
    char line[natprobe::LogLineSize];
    const std::size_t length =
        natprobe::FormatStatsLine(format_, natprobe::UnixMillisecondsNow(), stats, period_, line,
                                  reflector.rendezvous ? &rendezvous : nullptr);
    natprobe::WriteLogLine(stdout, line, length);
    period_.previous = stats;
    last_ = now;
  }

 private:
  using Clock = std::chrono::steady_clock;
  static std::uint64_t Milliseconds(Clock::duration elapsed) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  }

  natprobe::LogFormat format_;
  Clock::time_point started_;
  Clock::time_point last_;
  natprobe::StatsPeriod period_;
};

void PrintUsage(std::FILE* out) {
  std::fprintf(
      out,
      "usage: natprobe-reflector [--primary ADDRESS|none] [--alternate ADDRESS|none]\n"
      "                          [--primary6 ADDRESS] [--alternate6 ADDRESS|none]\n"
      "                          [--port PORT]... [--advertise-primary ADDRESS]\n"
      "                          [--advertise-alternate ADDRESS]\n"
      "                          [--advertise-primary6 ADDRESS]\n"
      "                          [--advertise-alternate6 ADDRESS] [--threads N]\n"
      "                          [--rate-limit RATE[:BURST]|off] [--log-format text|json]\n"
      "                          [--stats-interval SECONDS] [--no-software] [--verbose]\n"
      "                          [--no-tcp] [--tcp-connections N]\n"
      "                          [--tcp-connections-per-source N]\n"
      "                          [--tcp-idle-timeout SECONDS]\n"
      "                          [--tcp-message-timeout SECONDS]\n"
      "                          [--rendezvous] [--rendezvous-per-source N]\n"
      "       natprobe-reflector --version | --help\n"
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
      "  --advertise-primary ADDRESS    behind a 1:1 NAT: the public IPv4 address of\n"
      "                        the primary address, named in the answers instead\n"
      "  --advertise-alternate ADDRESS  the same for the alternate address\n"
      "  --advertise-primary6 ADDRESS, --advertise-alternate6 ADDRESS\n"
      "                        the same for IPv6 (a 1:1 prefix translation)\n"
      "  --threads N           worker threads, 1 to 64 (default: one per core;\n"
      "                        one where the system cannot share a port)\n"
      "  --rate-limit RATE[:BURST]|off\n"
      "                        answers per second to one IPv4 address or IPv6 /64,\n"
      "                        in bursts of up to BURST (default 50:100; BURST\n"
      "                        defaults to twice RATE), across all threads\n"
      "  --log-format FORMAT   text (the default) or json, one object per line\n"
      "  --stats-interval SECONDS\n"
      "                        a statistics line this often (default 300; 0: only\n"
      "                        on SIGUSR1 and at the stop)\n"
      "  --no-software         leave SOFTWARE out of modern answers\n"
      "  --no-tcp              serve UDP only (by default each UDP endpoint also\n"
      "                        listens on TCP, modern format, RFC 8489 framing)\n"
      "  --tcp-connections N   TCP connections open at once, 1 to 1024 (default 256)\n"
      "  --tcp-connections-per-source N\n"
      "                        of those, from one IPv4 address or IPv6 /64 (default 8)\n"
      "  --tcp-idle-timeout SECONDS\n"
      "                        close a connection this long after its last answer\n"
      "                        (default 30; milliseconds as decimals, e.g. 0.5)\n"
      "  --tcp-message-timeout SECONDS\n"
      "                        close a connection whose message is not complete\n"
      "                        this long after its first byte (default 5)\n"
      "  --rendezvous          also let two hosts that share a code meet and learn\n"
      "                        each other's candidates (UDP; off by default)\n"
      "  --rendezvous-per-source N\n"
      "                        meetings one address may open at once, 1 to 64\n"
      "                        (default 4)\n"
      "  --verbose             log one line per datagram\n"
      "Exit status: 0 after SIGINT or SIGTERM, 1 on a runtime failure, 2 on a usage\n"
      "error.\n");
}

// A listening address: an IPv4 literal of one address, four decimal parts
// without leading zeros. The shorthand forms (127.1, 1.2.3, 010.0.0.1 read as
// octal, 0x7f000001) are refused: each names an address other than the one its
// digits suggest, and the answers would advertise it. 0.0.0.0 (all addresses)
// is refused on purpose: every answer names the address it comes from
// (SOURCE-ADDRESS) and the other address to try (CHANGED-ADDRESS), which a
// wildcard socket cannot know.
bool ParseAddress(const char* option, const char* text, std::uint32_t& address) {
  natprobe::IpAddress parsed{};
  if (!natprobe::ParseIpLiteral(text, parsed) || parsed.family != natprobe::IpFamily::V4) {
    std::fprintf(stderr,
                 "natprobe-reflector: %s %s is not an IPv4 address (four decimal parts, "
                 "without leading zeros)\n",
                 option, text);
    return false;
  }
  address = natprobe::Ipv4HostOrder(parsed);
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

// A decimal number from low to high, nothing else.
bool ParseNumber(const char* text, long low, long high, long& number) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < low || value > high) return false;
  number = value;
  return true;
}

// Seconds with up to three decimals, as milliseconds from 1 to a day.
bool ParseMilliseconds(const char* text, std::uint32_t& milliseconds) {
  std::uint64_t value = 0;
  int digits = 0;
  int decimals = -1;  // -1 until the point
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c == '.' && decimals < 0 && digits > 0) {
      decimals = 0;
      continue;
    }
    if (*c < '0' || *c > '9' || decimals == 3 || ++digits > 9) return false;
    value = value * 10 + static_cast<std::uint64_t>(*c - '0');
    if (decimals >= 0) ++decimals;
  }
  if (digits == 0 || decimals == 0) return false;
  for (int d = decimals < 0 ? 0 : decimals; d < 3; ++d) value *= 10;
  if (value == 0 || value > natprobe::MaxTcpTimeoutMilliseconds) return false;
  milliseconds = static_cast<std::uint32_t>(value);
  return true;
}

bool ParsePort(const char* text, std::uint16_t& port) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < 0 || value > 65534) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

// Fills config from the command line; returns false (after a message) on a usage error.
bool ParseArguments(int argc, char** argv, ProgramOptions& options, bool& help) {
  natprobe::ReflectorConfig& config = options.config;
  // The program's defaults where they differ from the library's: every core,
  // and the rate limit on.
  config.threads = DefaultThreads();
  config.rateLimit = natprobe::RateLimitConfig{};
  config.tcp.enabled = true;
  bool perSourceGiven = false;
  bool primaryGiven = false;
  bool alternateGiven = false;
  int portCount = 0;
  bool primaryNone = false;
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
    if (std::strcmp(option, "--no-software") == 0) {
      config.noSoftware = true;
      continue;
    }
    if (std::strcmp(option, "--no-tcp") == 0) {
      config.tcp.enabled = false;
      continue;
    }
    if (std::strcmp(option, "--rendezvous") == 0) {
      config.rendezvous = true;
      continue;
    }
    const char* const valued[] = {"--primary",
                                  "--alternate",
                                  "--primary6",
                                  "--alternate6",
                                  "--port",
                                  "--advertise-primary",
                                  "--advertise-alternate",
                                  "--advertise-primary6",
                                  "--advertise-alternate6",
                                  "--threads",
                                  "--rate-limit",
                                  "--log-format",
                                  "--stats-interval",
                                  "--tcp-connections",
                                  "--tcp-connections-per-source",
                                  "--tcp-idle-timeout",
                                  "--tcp-message-timeout",
                                  "--rendezvous-per-source"};
    bool takesValue = false;
    for (const char* name : valued) takesValue = takesValue || std::strcmp(option, name) == 0;
    if (!takesValue) {
      std::fprintf(stderr, "natprobe-reflector: unknown option %s\n", option);
      return false;
    }
    if (value == nullptr) {
      std::fprintf(stderr, "natprobe-reflector: %s needs a value\n", option);
      return false;
    }
    ++i;
    long number = 0;
    if (std::strcmp(option, "--advertise-primary") == 0 ||
        std::strcmp(option, "--advertise-alternate") == 0) {
      const bool primary = std::strcmp(option, "--advertise-primary") == 0;
      if (!ParseAddress(option, value,
                        primary ? config.advertisePrimary : config.advertiseAlternate)) {
        return false;
      }
    } else if (std::strcmp(option, "--advertise-primary6") == 0 ||
               std::strcmp(option, "--advertise-alternate6") == 0) {
      const bool primary = std::strcmp(option, "--advertise-primary6") == 0;
      if (!ParseAddress6(value, primary ? config.advertisePrimary6 : config.advertiseAlternate6)) {
        std::fprintf(stderr, "natprobe-reflector: %s %s is not an IPv6 address\n", option, value);
        return false;
      }
    } else if (std::strcmp(option, "--threads") == 0) {
      if (!ParseNumber(value, 1, natprobe::MaxReflectorThreads, number)) {
        std::fprintf(stderr, "natprobe-reflector: --threads %s is not a number from 1 to %d\n",
                     value, natprobe::MaxReflectorThreads);
        return false;
      }
      config.threads = static_cast<int>(number);
      options.threadsGiven = true;
    } else if (std::strcmp(option, "--rendezvous-per-source") == 0) {
      if (!ParseNumber(value, 1, 64, number)) {
        std::fprintf(
            stderr, "natprobe-reflector: --rendezvous-per-source %s is not a number from 1 to 64\n",
            value);
        return false;
      }
      config.rendezvousPerSource = static_cast<int>(number);
    } else if (std::strcmp(option, "--tcp-connections") == 0 ||
               std::strcmp(option, "--tcp-connections-per-source") == 0) {
      if (!ParseNumber(value, 1, natprobe::MaxTcpConnections, number)) {
        std::fprintf(stderr, "natprobe-reflector: %s %s is not a number from 1 to %d\n", option,
                     value, natprobe::MaxTcpConnections);
        return false;
      }
      if (std::strcmp(option, "--tcp-connections") == 0) {
        config.tcp.maxConnections = static_cast<int>(number);
      } else {
        config.tcp.maxPerSource = static_cast<int>(number);
        perSourceGiven = true;
      }
    } else if (std::strcmp(option, "--tcp-idle-timeout") == 0 ||
               std::strcmp(option, "--tcp-message-timeout") == 0) {
      const bool idle = std::strcmp(option, "--tcp-idle-timeout") == 0;
      if (!ParseMilliseconds(value,
                             idle ? config.tcp.idleMilliseconds : config.tcp.messageMilliseconds)) {
        std::fprintf(stderr,
                     "natprobe-reflector: %s %s is not a number of seconds above 0 and at most "
                     "86400 (up to three decimals)\n",
                     option, value);
        return false;
      }
    } else if (std::strcmp(option, "--rate-limit") == 0) {
      if (!natprobe::ParseRateLimit(value, config.rateLimit)) {
        std::fprintf(stderr,
                     "natprobe-reflector: --rate-limit %s is not off, RATE or RATE:BURST "
                     "(RATE 1 to %u, BURST 1 to 2147483648)\n",
                     value, static_cast<unsigned>(natprobe::MaxRateLimitPerSecond));
        return false;
      }
    } else if (std::strcmp(option, "--log-format") == 0) {
      if (!natprobe::ParseLogFormat(value, config.logFormat)) {
        std::fprintf(stderr, "natprobe-reflector: --log-format %s is not text or json\n", value);
        return false;
      }
    } else if (std::strcmp(option, "--stats-interval") == 0) {
      if (!ParseNumber(value, 0, MaxStatsIntervalSeconds, number)) {
        std::fprintf(stderr,
                     "natprobe-reflector: --stats-interval %s is not a number of seconds from 0 "
                     "to %u\n",
                     value, MaxStatsIntervalSeconds);
        return false;
      }
      options.statsIntervalSeconds = static_cast<unsigned>(number);
    } else if (std::strcmp(option, "--primary") == 0) {
      primaryGiven = true;
      primaryNone = std::strcmp(value, "none") == 0;
      if (primaryNone) {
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
  // Fewer connections in all than the default per source: each source may
  // hold them all, unless told otherwise.
  if (!perSourceGiven && config.tcp.maxPerSource > config.tcp.maxConnections) {
    config.tcp.maxPerSource = config.tcp.maxConnections;
  }
  if (config.tcp.maxPerSource > config.tcp.maxConnections) {
    std::fprintf(stderr,
                 "natprobe-reflector: --tcp-connections-per-source %d is more than "
                 "--tcp-connections %d\n",
                 config.tcp.maxPerSource, config.tcp.maxConnections);
    return false;
  }
  // Each PORT is served on PORT + 1 as well: two of them within one of each
  // other would each need the other's socket.
  for (int a = 0; a < portCount; ++a) {
    for (int b = a + 1; b < portCount; ++b) {
      const int first = config.ports[a];
      const int second = config.ports[b];
      if (first == 0 || second == 0 || first - second > 1 || second - first > 1) continue;
      std::fprintf(stderr,
                   "natprobe-reflector: --port %d and --port %d overlap: each PORT is also "
                   "served on PORT+1\n",
                   first, second);
      return false;
    }
  }
  if (primaryNone && config.primary6.family == natprobe::IpFamily::None) {
    std::fprintf(stderr,
                 "natprobe-reflector: --primary none leaves nothing to serve without "
                 "--primary6\n");
    return false;
  }
  if (config.alternate6.family == natprobe::IpFamily::V6 &&
      config.primary6.family == natprobe::IpFamily::None) {
    std::fprintf(stderr, "natprobe-reflector: --alternate6 needs --primary6\n");
    return false;
  }
  if (config.alternate6.family == natprobe::IpFamily::V6 && config.alternate6 == config.primary6) {
    std::fprintf(stderr,
                 "natprobe-reflector: the IPv6 alternate address must differ from the IPv6 "
                 "primary address\n");
    return false;
  }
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
  const char* advertiseProblem = nullptr;
  if ((config.advertisePrimary != 0 && config.primaryAddress == 0) ||
      (config.advertisePrimary6.family != natprobe::IpFamily::None &&
       config.primary6.family == natprobe::IpFamily::None)) {
    advertiseProblem = "an advertised primary address needs a primary address of its family";
  } else if ((config.advertiseAlternate != 0 && config.alternateAddress == 0) ||
             (config.advertiseAlternate6.family != natprobe::IpFamily::None &&
              config.alternate6.family == natprobe::IpFamily::None)) {
    advertiseProblem = "an advertised alternate address needs an alternate address of its family";
  }
  if (advertiseProblem != nullptr) {
    std::fprintf(stderr, "natprobe-reflector: %s\n", advertiseProblem);
    return false;
  }
  // Whatever else the library would refuse, refused here too, before a socket
  // is bound: a bad configuration is a usage error, never a runtime one.
  char problem[natprobe::ReflectorErrorSize];
  if (!natprobe::CheckReflectorConfig(config, problem)) {
    std::fprintf(stderr, "natprobe-reflector: %s\n", problem);
    return false;
  }
  return true;
}

// Prints the sockets: plain "listening on udp ..." lines in the text format (the
// inventory that scripts read to find a free port), JSON log lines in the other.
void ReportSockets(const natprobe::Reflector& reflector, natprobe::LogFormat format) {
  if (format == natprobe::LogFormat::Text) {
    natprobe::PrintReflectorSockets(reflector, stdout);
    return;
  }
  const int count = reflector.layout.SocketCount();
  const int count4 = reflector.layout.SocketCount4();
  for (int i = 0; i < count; ++i) {
    char endpoint[natprobe::IpEndpointTextSize];
    natprobe::FormatIpEndpoint(reflector.layout.SocketEndpoint(i), endpoint);
    const char* formats = i < count4 ? "classic, extended and modern" : "modern";
    char message[160];
    std::snprintf(message, sizeof message, "listening on udp %s (%s)", endpoint, formats);
    const natprobe::LogField fields[] = {{"endpoint", endpoint, 0}, {"formats", formats, 0}};
    Log(format, natprobe::LogLevel::Info, "listening", message, fields, 2);
  }
  for (int i = 0; reflector.tcp && i < count; ++i) {
    if (reflector.tcp->listeners[i] == natprobe::NoSocket) continue;
    char endpoint[natprobe::IpEndpointTextSize];
    natprobe::FormatIpEndpoint(reflector.layout.SocketEndpoint(i), endpoint);
    char message[160];
    std::snprintf(message, sizeof message, "listening on tcp %s (modern)", endpoint);
    const natprobe::LogField fields[] = {
        {"endpoint", endpoint, 0}, {"formats", "modern", 0}, {"transport", "tcp", 0}};
    Log(format, natprobe::LogLevel::Info, "listening", message, fields, 3);
  }
}

}  // namespace

// The advertised addresses, one line each, so that a typo in one shows at the
// start rather than in what clients are told.
void ReportAdvertised(const natprobe::ReflectorConfig& config, natprobe::LogFormat format) {
  struct Advertised {
    natprobe::IpAddress advertised;
    natprobe::IpAddress bound;
    const char* side;
  };
  const Advertised sides[] = {
      {config.advertisePrimary != 0 ? natprobe::MakeIpv4Address(config.advertisePrimary)
                                    : natprobe::IpAddress{},
       natprobe::MakeIpv4Address(config.primaryAddress), "primary"},
      {config.advertiseAlternate != 0 ? natprobe::MakeIpv4Address(config.advertiseAlternate)
                                      : natprobe::IpAddress{},
       natprobe::MakeIpv4Address(config.alternateAddress), "alternate"},
      {config.advertisePrimary6, config.primary6, "IPv6 primary"},
      {config.advertiseAlternate6, config.alternate6, "IPv6 alternate"},
  };
  for (const Advertised& side : sides) {
    if (side.advertised.family == natprobe::IpFamily::None) continue;
    char advertised[natprobe::IpAddressTextSize];
    char bound[natprobe::IpAddressTextSize];
    natprobe::FormatIpAddress(side.advertised, advertised);
    natprobe::FormatIpAddress(side.bound, bound);
    char message[200];
    std::snprintf(message, sizeof message, "advertising %s for the %s address %s", advertised,
                  side.side, bound);
    const natprobe::LogField fields[] = {
        {"advertised", advertised, 0}, {"address", bound, 0}, {"side", side.side, 0}};
    Log(format, natprobe::LogLevel::Info, "advertised", message, fields, 3);
  }
}

// What to do about a failed open, after the library's reason.
const char* OpenFailureAdvice(const natprobe::Reflector& reflector) {
  switch (reflector.failure) {
    case natprobe::ReflectorOpenFailure::PortInUse:
      return "; choose another --port, or --port 0 for a free pair";
    case natprobe::ReflectorOpenFailure::OutOfDescriptors:
      return "; use fewer --threads, or raise the limit of open files (ulimit -n; LimitNOFILE= "
             "in a systemd unit)";
    default:
      return "";
  }
}

int main(int argc, char** argv) {
  // The stop signals are caught before anything else, so that a stop that
  // comes while the sockets are being bound still ends in a clean, counted
  // stop (RunReflector returns at once when the flag is already set).
  std::signal(SIGINT, RequestStop);
  std::signal(SIGTERM, RequestStop);
#ifdef SIGBREAK
  // Windows consoles send Ctrl+Break as its own signal; SIGTERM never comes there.
  std::signal(SIGBREAK, RequestStop);
#endif
#ifdef SIGUSR1
  // systemctl reload sends it (ExecReload): a statistics line now.
  std::signal(SIGUSR1, RequestStats);
#endif
  ProgramOptions options;
  bool help = false;
  if (!ParseArguments(argc, argv, options, help)) {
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
  natprobe::ReflectorConfig& config = options.config;
  const natprobe::LogFormat format = config.logFormat;
  if (!natprobe::SharedBindSupported()) {
    if (options.threadsGiven && config.threads > 1) {
      Log(format, natprobe::LogLevel::Warning, "threads",
          "this system cannot share a port between sockets: one worker thread serves");
    }
    config.threads = 1;
  }

  StatsReporter stats(format);
  natprobe::Reflector reflector;
  if (!natprobe::OpenReflector(reflector, config)) {
    // The first line on stderr is plain, as for a usage error: it is what a
    // person starting the program by hand reads.
    std::fprintf(stderr, "natprobe-reflector: %s%s\n", reflector.error,
                 OpenFailureAdvice(reflector));
    return 1;
  }
  ReportSockets(reflector, format);
  ReportAdvertised(config, format);
  if (config.primaryAddress != 0 && config.alternateAddress == 0) {
    Log(format, natprobe::LogLevel::Info, "note",
        "no alternate address: change-IP requests are not answered");
  }
  if (config.primary6.family == natprobe::IpFamily::V6 &&
      config.alternate6.family == natprobe::IpFamily::None) {
    Log(format, natprobe::LogLevel::Info, "note",
        "no IPv6 alternate address: change-IP requests over IPv6 get error 420");
  }
  {
    char message[200];
    const natprobe::RateLimitConfig& limit = config.rateLimit;
    const int workers = natprobe::ReflectorWorkerCount(reflector);
    const char* threads = workers == 1 ? "worker thread" : "worker threads";
    if (limit.ratePerSecond == 0) {
      std::snprintf(message, sizeof message, "%d %s, no rate limit", workers, threads);
    } else {
      std::snprintf(message, sizeof message, "%d %s, rate limit %u/s in bursts of %u per source",
                    workers, threads, static_cast<unsigned>(limit.ratePerSecond),
                    static_cast<unsigned>(limit.burst));
    }
    const natprobe::LogField fields[] = {
        {"threads", nullptr, static_cast<std::uint64_t>(natprobe::ReflectorWorkerCount(reflector))},
        {"rateLimit", nullptr, limit.ratePerSecond},
        {"burst", nullptr, limit.ratePerSecond == 0 ? 0 : limit.burst}};
    Log(format, natprobe::LogLevel::Info, "started", message, fields, 3);
  }
  if (config.tcp.enabled) {
    const natprobe::ReflectorTcpConfig& tcp = config.tcp;
    char message[200];
    std::snprintf(message, sizeof message,
                  "tcp: at most %d connections, %d per source; closed %u.%03u s after the last "
                  "answer, or %u.%03u s into a message not yet complete",
                  tcp.maxConnections, tcp.maxPerSource, tcp.idleMilliseconds / 1000,
                  tcp.idleMilliseconds % 1000, tcp.messageMilliseconds / 1000,
                  tcp.messageMilliseconds % 1000);
    const natprobe::LogField fields[] = {
        {"connections", nullptr, static_cast<std::uint64_t>(tcp.maxConnections)},
        {"perSource", nullptr, static_cast<std::uint64_t>(tcp.maxPerSource)},
        {"idleMilliseconds", nullptr, tcp.idleMilliseconds},
        {"messageMilliseconds", nullptr, tcp.messageMilliseconds}};
    Log(format, natprobe::LogLevel::Info, "tcp", message, fields, 4);
  }

  // The workers serve on a thread of their own; this one keeps the clock of the
  // statistics and watches for SIGUSR1.
  std::atomic<bool> finished{false};
  bool stopped = false;
  std::thread serving([&] {
    stopped = natprobe::RunReflector(reflector, stopRequested);
    finished = true;
  });
  using Clock = std::chrono::steady_clock;
  const auto interval = std::chrono::seconds(options.statsIntervalSeconds);
  auto nextStats = Clock::now() + interval;
  while (!finished.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const bool due = options.statsIntervalSeconds != 0 && Clock::now() >= nextStats;
    if (statsRequested.exchange(false) || due) {
      stats.Report(reflector);
      if (due) nextStats += interval;
    }
  }
  serving.join();
  natprobe::CloseReflector(reflector);
  stats.Report(reflector);
  const natprobe::ReflectorStats totals = natprobe::ReflectorStatsSnapshot(reflector);
  char message[120];
  std::snprintf(message, sizeof message, "stopped: %llu datagrams, %llu answered",
                static_cast<unsigned long long>(totals.received),
                static_cast<unsigned long long>(natprobe::TotalAnswered(totals)));
  Log(format, natprobe::LogLevel::Info, "stopped", message);
  if (!stopped) {
    Log(format, natprobe::LogLevel::Error, "failed", "waiting on the sockets failed");
    return 1;
  }
  return 0;
}
