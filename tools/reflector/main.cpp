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
#include "reflector.h"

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

void LogStats(natprobe::LogFormat format, const natprobe::Reflector& reflector) {
  char line[natprobe::LogLineSize];
  const std::size_t length = natprobe::FormatStatsLine(
      format, natprobe::UnixMillisecondsNow(), natprobe::ReflectorStatsSnapshot(reflector), line);
  natprobe::WriteLogLine(stdout, line, length);
}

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
      "                        defaults to twice RATE), per worker thread\n"
      "  --log-format FORMAT   text (the default) or json, one object per line\n"
      "  --stats-interval SECONDS\n"
      "                        a statistics line this often (default 300; 0: only\n"
      "                        on SIGUSR1 and at the stop)\n"
      "  --no-software         leave SOFTWARE out of modern answers\n"
      "  --verbose             log one line per datagram\n"
      "Exit status: 0 after SIGINT or SIGTERM, 1 on a runtime failure, 2 on a usage\n"
      "error.\n");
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

// A decimal number from low to high, nothing else.
bool ParseNumber(const char* text, long low, long high, long& number) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < low || value > high) return false;
  number = value;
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
    if (std::strcmp(option, "--no-software") == 0) {
      config.noSoftware = true;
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
                                  "--stats-interval"};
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

// Prints the sockets: plain "listening on udp ..." lines in the text format (the
// inventory that scripts read to find a free port), JSON log lines in the other.
void ReportSockets(const natprobe::Reflector& reflector, natprobe::LogFormat format) {
  if (format == natprobe::LogFormat::Text) {
    natprobe::PrintReflectorSockets(reflector, stdout);
    return;
  }
  const int count = natprobe::ReflectorSocketCount(reflector.layout);
  const int count4 = natprobe::ReflectorSocketCount4(reflector.layout);
  for (int i = 0; i < count; ++i) {
    char endpoint[natprobe::IpEndpointTextSize];
    natprobe::FormatIpEndpoint(natprobe::ReflectorSocketEndpoint(reflector.layout, i), endpoint);
    const char* formats = i < count4 ? "classic, extended and modern" : "modern";
    char message[160];
    std::snprintf(message, sizeof message, "listening on udp %s (%s)", endpoint, formats);
    const natprobe::LogField fields[] = {{"endpoint", endpoint, 0}, {"formats", formats, 0}};
    Log(format, natprobe::LogLevel::Info, "listening", message, fields, 2);
  }
}

}  // namespace

int main(int argc, char** argv) {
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

  natprobe::Reflector reflector;
  if (!natprobe::OpenReflector(reflector, config)) {
    char message[sizeof reflector.error + 80];
    if (PortWasTheProblem(config)) {
      std::snprintf(message, sizeof message,
                    "%s; choose another --port, or --port 0 for a free pair", reflector.error);
    } else {
      std::snprintf(message, sizeof message, "%s", reflector.error);
    }
    // The first line on stderr is plain, as for a usage error: it is what a
    // person starting the program by hand reads.
    std::fprintf(stderr, "natprobe-reflector: %s\n", message);
    return 1;
  }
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
  ReportSockets(reflector, format);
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
    if (limit.ratePerSecond == 0) {
      std::snprintf(message, sizeof message, "%d worker threads, no rate limit",
                    natprobe::ReflectorWorkerCount(reflector));
    } else {
      std::snprintf(message, sizeof message,
                    "%d worker threads, rate limit %u/s in bursts of %u per source and worker",
                    natprobe::ReflectorWorkerCount(reflector),
                    static_cast<unsigned>(limit.ratePerSecond), static_cast<unsigned>(limit.burst));
    }
    const natprobe::LogField fields[] = {
        {"threads", nullptr, static_cast<std::uint64_t>(natprobe::ReflectorWorkerCount(reflector))},
        {"rateLimit", nullptr, limit.ratePerSecond},
        {"burst", nullptr, limit.ratePerSecond == 0 ? 0 : limit.burst}};
    Log(format, natprobe::LogLevel::Info, "started", message, fields, 3);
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
      LogStats(format, reflector);
      if (due) nextStats += interval;
    }
  }
  serving.join();
  natprobe::CloseReflector(reflector);
  LogStats(format, reflector);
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
