// The discovery library's blocking calls on loopback: against the reflector
// (RFC 5780 with 127.0.0.2 as its other address), a silent server, a closed
// port, a taken local port and a socket of the host's; and a cancel from
// another thread, triggered once the server has seen the first request.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "natprobe.h"
#include "natprobe_discovery.h"
#include "net/socket_layer.h"
#include "reflector/reflector.h"
#include "reflector_fixture.h"
#include "responder.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace natprobe::testing {
namespace {

natprobe_endpoint Loopback4(std::uint16_t port) {
  natprobe_endpoint endpoint{};
  endpoint.family = NATPROBE_FAMILY_IPV4;
  endpoint.address[0] = 127;
  endpoint.address[3] = 1;
  endpoint.port = port;
  return endpoint;
}

std::string Text(const natprobe_endpoint& endpoint) {
  char text[64];
  natprobe_endpoint_format(&endpoint, text, sizeof text, nullptr);
  return text;
}

// The reflector on loopback, answering on its own thread. Its sockets are bound
// once OpenReflector returns, so requests queue from then on.
class ServedReflector {
 public:
  ServedReflector() {
    const TestReflector opened = OpenTestReflector(reflector_);
    opened_ = opened.opened;
    alternate_ = opened.withAlternate;
    if (opened_) thread_ = std::thread([this] { RunReflector(reflector_, stop_); });
  }
  ~ServedReflector() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    CloseReflector(reflector_);
  }
  bool Opened() const { return opened_; }
  bool HasAlternate() const { return alternate_; }
  natprobe_endpoint Server() const { return Loopback4(ReflectorListeningPort(reflector_, 0)); }

 private:
  Reflector reflector_;
  bool opened_ = false;
  bool alternate_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct ProgressLog {
  std::vector<natprobe_progress> seen;
  static void Record(void* context, const natprobe_progress* progress) {
    static_cast<ProgressLog*>(context)->seen.push_back(*progress);
  }
};

TEST(DiscoveryBlocking, BehaviourOnLoopbackFindsNoTranslator) {
  ServedReflector reflector;
  ASSERT_TRUE(reflector.Opened());
  natprobe_config config;
  natprobe_config_init(&config, NATPROBE_JOB_BEHAVIOR);
  config.server = reflector.Server();
  ProgressLog log;
  config.progress = ProgressLog::Record;
  config.progress_context = &log;
  natprobe_behavior_result result;
  natprobe_behavior_result_init(&result);
  ASSERT_EQ(natprobe_behavior_discover(&config, nullptr, &result), NATPROBE_OK)
      << natprobe_status_text(static_cast<int>(result.end));
  EXPECT_EQ(result.end, static_cast<std::uint32_t>(NATPROBE_END_COMPLETED));
  EXPECT_EQ(result.udp_answered, 1u);
  // Loopback is the host's own address: bound to, so no translator.
  EXPECT_EQ(result.nat_present, NATPROBE_NO);
  EXPECT_EQ(result.mapping, NATPROBE_MAPPING_NONE);
  EXPECT_EQ(result.hairpinning, NATPROBE_YES);
  if (reflector.HasAlternate()) {
    EXPECT_EQ(result.filtering, NATPROBE_FILTERING_ENDPOINT_INDEPENDENT);
    EXPECT_EQ(result.server_limit, NATPROBE_LIMIT_NONE);
  } else {
    EXPECT_EQ(result.server_limit, NATPROBE_LIMIT_NO_OTHER_ADDRESS);
  }
  EXPECT_EQ(Text(result.tests[NATPROBE_TEST_MAPPING_1].answered_from), Text(config.server));
  EXPECT_NE(result.mapping_local.port, 0);
  EXPECT_NE(result.filtering_local.port, result.mapping_local.port);
  EXPECT_EQ(result.lifetime_asked, 0u);
  // Told after each change, ending with every test decided.
  ASSERT_FALSE(log.seen.empty());
  for (std::size_t i = 1; i < log.seen.size(); ++i)
    EXPECT_GE(log.seen[i].tests_decided, log.seen[i - 1].tests_decided);
  EXPECT_EQ(log.seen.back().tests_running, 0u);
  EXPECT_EQ(log.seen.back().job, static_cast<std::uint32_t>(NATPROBE_JOB_BEHAVIOR));
}

// skip_hairpin leaves loopback's findings as they are but hairpinning, which
// is not tested; a host built before the field (the shorter struct_size, the
// field's bytes whatever they hold) still gets the hairpin test.
TEST(DiscoveryBlocking, TheHairpinIsSkippedOnlyWhenTheConfigSaysSo) {
  ServedReflector reflector;
  ASSERT_TRUE(reflector.Opened());
  const struct {
    const char* name;
    std::uint32_t structSize;
    std::uint32_t hairpinning;
    std::uint32_t hairpinState;
  } cases[] = {
      {"skipped", sizeof(natprobe_config), NATPROBE_NOT_TESTED, NATPROBE_TEST_NOT_RUN},
      {"a config of 1.0", offsetof(natprobe_config, skip_hairpin), NATPROBE_YES,
       NATPROBE_TEST_ANSWERED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    natprobe_config config;
    natprobe_config_init(&config, NATPROBE_JOB_BEHAVIOR);
    config.server = reflector.Server();
    config.skip_hairpin = 1;
    config.struct_size = c.structSize;
    natprobe_behavior_result result;
    natprobe_behavior_result_init(&result);
    ASSERT_EQ(natprobe_behavior_discover(&config, nullptr, &result), NATPROBE_OK);
    EXPECT_EQ(result.hairpinning, c.hairpinning);
    EXPECT_EQ(result.tests[NATPROBE_TEST_HAIRPIN].state, c.hairpinState);
    EXPECT_EQ(result.nat_present, NATPROBE_NO);
    EXPECT_EQ(result.mapping, NATPROBE_MAPPING_NONE);
    if (reflector.HasAlternate()) {
      EXPECT_EQ(result.classic_type, static_cast<std::uint32_t>(NatOpenInternet));
    }
    if (c.hairpinning == NATPROBE_NOT_TESTED) {
      EXPECT_EQ(result.tests[NATPROBE_TEST_HAIRPIN].requests_sent, 0u);
      static char json[16384];
      ASSERT_EQ(natprobe_behavior_json(&result, json, sizeof json, nullptr), NATPROBE_OK);
      EXPECT_NE(std::string(json).find("\"hairpinning\": \"not-tested\""), std::string::npos)
          << json;
      static char text[16384];
      ASSERT_EQ(natprobe_behavior_text(&result, text, sizeof text, nullptr), NATPROBE_OK);
      EXPECT_NE(std::string(text).find("Hairpinning:       not tested (skipped)"),
                std::string::npos)
          << text;
    }
  }
}

TEST(DiscoveryBlocking, LifetimeRunsAfterDiscoveryWhenAsked) {
  ServedReflector reflector;
  ASSERT_TRUE(reflector.Opened());
  natprobe_config config;
  natprobe_config_init(&config, NATPROBE_JOB_BEHAVIOR);
  config.server = reflector.Server();
  config.lifetime_max_ms = 1000;  // the shortest: one probe idles a second
  natprobe_behavior_result result;
  natprobe_behavior_result_init(&result);
  ASSERT_EQ(natprobe_behavior_discover(&config, nullptr, &result), NATPROBE_OK);
  EXPECT_EQ(result.lifetime_asked, 1u);
  // Loopback keeps every binding.
  EXPECT_EQ(result.lifetime.end, static_cast<std::uint32_t>(NATPROBE_END_COMPLETED));
  EXPECT_EQ(result.lifetime.measured, 1u);
  EXPECT_EQ(result.lifetime.alive_ms, 1000u);
  EXPECT_EQ(result.lifetime.dead_ms, 0u);
  EXPECT_EQ(result.lifetime.probes, 1u);
}

TEST(DiscoveryBlocking, MappedQueryInEveryFormat) {
  ServedReflector reflector;
  ASSERT_TRUE(reflector.Opened());
  for (const std::uint32_t format :
       {NATPROBE_FORMAT_MODERN, NATPROBE_FORMAT_CLASSIC, NATPROBE_FORMAT_EXTENDED}) {
    SCOPED_TRACE(format);
    natprobe_config config;
    natprobe_config_init(&config, NATPROBE_JOB_MAPPED);
    config.server = reflector.Server();
    config.format = format;
    config.local = Loopback4(0);
    natprobe_mapped_result result;
    natprobe_mapped_result_init(&result);
    ASSERT_EQ(natprobe_mapped_query(&config, nullptr, &result), NATPROBE_OK);
    EXPECT_EQ(result.end, static_cast<std::uint32_t>(NATPROBE_END_COMPLETED));
    EXPECT_EQ(result.format, format);
    EXPECT_EQ(Text(result.mapped), Text(result.local));  // no translator on loopback
    EXPECT_EQ(Text(result.answered_from), Text(config.server));
    EXPECT_EQ(Text(result.requested_local), "127.0.0.1:0");
    EXPECT_EQ(result.mapped_from, format == NATPROBE_FORMAT_MODERN
                                      ? NATPROBE_MAPPED_FROM_XOR_MAPPED_ADDRESS
                                      : NATPROBE_MAPPED_FROM_MAPPED_ADDRESS);
    EXPECT_GE(result.requests_sent, 1u);
  }
}

TEST(DiscoveryBlocking, AHostSocketIsUsedAsItIsAndLeftOpen) {
  ServedReflector reflector;
  ASSERT_TRUE(reflector.Opened());
  const SocketHandle own = BindUdpEndpoint(IpEndpoint{MakeIpv4Address(Loopback), 0});
  ASSERT_NE(own, NoSocket);
  IpEndpoint bound{};
  ASSERT_TRUE(GetBoundIpEndpoint(own, bound));
  for (const std::uint32_t job : {NATPROBE_JOB_MAPPED, NATPROBE_JOB_BEHAVIOR}) {
    SCOPED_TRACE(job);
    natprobe_config config;
    natprobe_config_init(&config, job);
    config.server = reflector.Server();
    config.host_socket = own;
    natprobe_endpoint used{};
    if (job == NATPROBE_JOB_MAPPED) {
      natprobe_mapped_result result;
      natprobe_mapped_result_init(&result);
      ASSERT_EQ(natprobe_mapped_query(&config, nullptr, &result), NATPROBE_OK);
      used = result.mapped;
    } else {
      natprobe_behavior_result result;
      natprobe_behavior_result_init(&result);
      ASSERT_EQ(natprobe_behavior_discover(&config, nullptr, &result), NATPROBE_OK);
      used = result.tests[NATPROBE_TEST_MAPPING_1].mapped;
      EXPECT_EQ(result.mapping_local.port, bound.port);
    }
    EXPECT_EQ(used.port, bound.port);
    IpEndpoint still{};
    EXPECT_TRUE(GetBoundIpEndpoint(own, still));  // not closed
    EXPECT_EQ(still, bound);
  }
  CloseSocket(own);
}

// Wine passes no ICMP port unreachable on to an unconnected UDP socket (the
// Linux socket underneath reports none, where Windows fails the next receive
// with WSAECONNRESET): there the closed-port rows cannot be seen.
bool RunningUnderWine() {
#if defined(_WIN32)
  const HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

struct FailureCase {
  const char* name;
  std::uint32_t job;
  std::uint32_t format;
  natprobe_endpoint server;
  natprobe_endpoint local;
  int status;
  std::uint32_t end;
};

TEST(DiscoveryBlocking, FailuresEndWithTheirStatusAndAFilledResult) {
  EnsureSocketLayer();
  // A silent server: it reads and never answers.
  Responder silent({{0, Loopback}}, nullptr);
  ASSERT_TRUE(silent.ok());
  // A port nothing listens on (bound, read back and closed again).
  const SocketHandle probe = BindUdpEndpoint(IpEndpoint{MakeIpv4Address(Loopback), 0});
  ASSERT_NE(probe, NoSocket);
  IpEndpoint closed{};
  ASSERT_TRUE(GetBoundIpEndpoint(probe, closed));
  CloseSocket(probe);
  // A local port that is taken.
  const SocketHandle holder = BindUdpEndpoint(IpEndpoint{MakeIpv4Address(Loopback), 0});
  ASSERT_NE(holder, NoSocket);
  IpEndpoint taken{};
  ASSERT_TRUE(GetBoundIpEndpoint(holder, taken));

  const natprobe_endpoint quiet = Loopback4(silent.endpoint(0).port);
  natprobe_endpoint v6{};
  v6.family = NATPROBE_FAMILY_IPV6;
  v6.address[15] = 1;
  v6.port = 3478;
  const FailureCase cases[] = {
      {"mapped, silent",
       NATPROBE_JOB_MAPPED,
       NATPROBE_FORMAT_MODERN,
       quiet,
       {},
       NATPROBE_E_NO_ANSWER,
       NATPROBE_END_NO_ANSWER},
      {"behaviour, silent",
       NATPROBE_JOB_BEHAVIOR,
       0,
       quiet,
       {},
       NATPROBE_E_NO_ANSWER,
       NATPROBE_END_NO_ANSWER},
      {"mapped, closed port",
       NATPROBE_JOB_MAPPED,
       NATPROBE_FORMAT_CLASSIC,
       Loopback4(closed.port),
       {},
       NATPROBE_E_UNREACHABLE,
       NATPROBE_END_UNREACHABLE},
      {"behaviour, closed port",
       NATPROBE_JOB_BEHAVIOR,
       0,
       Loopback4(closed.port),
       {},
       NATPROBE_E_UNREACHABLE,
       NATPROBE_END_UNREACHABLE},
      {"mapped, local port taken", NATPROBE_JOB_MAPPED, NATPROBE_FORMAT_MODERN, quiet,
       Loopback4(taken.port), NATPROBE_E_BIND_FAILED, NATPROBE_END_BIND_FAILED},
      {"behaviour, local port taken", NATPROBE_JOB_BEHAVIOR, 0, quiet, Loopback4(taken.port),
       NATPROBE_E_BIND_FAILED, NATPROBE_END_BIND_FAILED},
      {"mapped, classic over IPv6",
       NATPROBE_JOB_MAPPED,
       NATPROBE_FORMAT_CLASSIC,
       v6,
       {},
       NATPROBE_E_UNSUPPORTED,
       NATPROBE_END_NOT_SENT},
      {"behaviour, a local of the other family", NATPROBE_JOB_BEHAVIOR, 0, v6, Loopback4(0),
       NATPROBE_E_INVALID_ARGUMENT, NATPROBE_END_NOT_SENT},
      {"lifetime, no server",
       NATPROBE_JOB_LIFETIME,
       0,
       {},
       {},
       NATPROBE_E_INVALID_ARGUMENT,
       NATPROBE_END_NOT_SENT},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.end == NATPROBE_END_UNREACHABLE && RunningUnderWine()) continue;
    natprobe_config config;
    natprobe_config_init(&config, c.job);
    config.server = c.server;
    config.format = c.format;
    config.local = c.local;
    config.budget_ms = 300;
    const auto started = std::chrono::steady_clock::now();
    std::uint32_t end = 99;
    int status = 0;
    if (c.job == NATPROBE_JOB_MAPPED) {
      natprobe_mapped_result result;
      natprobe_mapped_result_init(&result);
      status = natprobe_mapped_query(&config, nullptr, &result);
      end = result.end;
      if (c.end == NATPROBE_END_UNREACHABLE) {
        EXPECT_EQ(result.failure.kind, NATPROBE_FAILURE_PORT_UNREACHABLE);
      }
      EXPECT_EQ(result.struct_size, sizeof result);
    } else if (c.job == NATPROBE_JOB_BEHAVIOR) {
      natprobe_behavior_result result;
      natprobe_behavior_result_init(&result);
      status = natprobe_behavior_discover(&config, nullptr, &result);
      end = result.end;
      if (c.end == NATPROBE_END_UNREACHABLE) {
        EXPECT_EQ(result.failure.kind, NATPROBE_FAILURE_PORT_UNREACHABLE);
      }
    } else {
      natprobe_lifetime_result result;
      natprobe_lifetime_result_init(&result);
      status = natprobe_lifetime_measure(&config, nullptr, &result);
      end = result.end;
    }
    EXPECT_EQ(status, c.status) << natprobe_status_text(status);
    EXPECT_EQ(end, c.end);
    // The budget holds (with room for a loaded machine).
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  }
  CloseSocket(holder);

  // Refused before anything is bound, the result still filled.
  natprobe_config discovery;
  natprobe_config_init(&discovery, NATPROBE_JOB_BEHAVIOR);
  discovery.server = quiet;
  discovery.lifetime_max_ms = 3600001;
  natprobe_behavior_result refused;
  natprobe_behavior_result_init(&refused);
  EXPECT_EQ(natprobe_behavior_discover(&discovery, nullptr, &refused), NATPROBE_E_INVALID_ARGUMENT);
  EXPECT_EQ(refused.end, static_cast<std::uint32_t>(NATPROBE_END_NOT_SENT));
  EXPECT_EQ(refused.struct_size, sizeof refused);

  natprobe_mapped_result result;
  natprobe_mapped_result_init(&result);
  EXPECT_EQ(natprobe_mapped_query(nullptr, nullptr, &result), NATPROBE_E_INVALID_ARGUMENT);
  natprobe_config config;
  natprobe_config_init(&config, NATPROBE_JOB_MAPPED);
  EXPECT_EQ(natprobe_mapped_query(&config, nullptr, nullptr), NATPROBE_E_INVALID_ARGUMENT);
  config.struct_size = 4;
  EXPECT_EQ(natprobe_mapped_query(&config, nullptr, &result), NATPROBE_E_STRUCT_SIZE);
  natprobe_config_init(&config, NATPROBE_JOB_MAPPED);
  result.struct_size = 4;
  EXPECT_EQ(natprobe_mapped_query(&config, nullptr, &result), NATPROBE_E_STRUCT_SIZE);
}

// Each job, against a server that never answers and a budget of a minute,
// cancelled from the server's thread once the first request arrived.
TEST(DiscoveryBlocking, ACancelFromAnotherThreadEndsEachJobPromptly) {
  EnsureSocketLayer();
  for (const std::uint32_t job :
       {NATPROBE_JOB_MAPPED, NATPROBE_JOB_BEHAVIOR, NATPROBE_JOB_LIFETIME}) {
    SCOPED_TRACE(job);
    natprobe_cancel cancel;
    ASSERT_EQ(natprobe_cancel_init(&cancel), NATPROBE_OK);
    std::atomic<bool> triggered{false};
    std::chrono::steady_clock::time_point triggeredAt{};
    Responder silent({{0, Loopback}}, [&](Responder&, const Received&) {
      if (triggered.exchange(true)) return;
      triggeredAt = std::chrono::steady_clock::now();
      natprobe_cancel_trigger(&cancel);
    });
    ASSERT_TRUE(silent.ok());
    natprobe_config config;
    natprobe_config_init(&config, job);
    config.server = Loopback4(silent.endpoint(0).port);
    config.budget_ms = 60000;
    config.lifetime_max_ms = 600000;
    int status = 0;
    std::uint32_t end = 0;
    if (job == NATPROBE_JOB_MAPPED) {
      natprobe_mapped_result result;
      natprobe_mapped_result_init(&result);
      status = natprobe_mapped_query(&config, &cancel, &result);
      end = result.end;
    } else if (job == NATPROBE_JOB_BEHAVIOR) {
      natprobe_behavior_result result;
      natprobe_behavior_result_init(&result);
      status = natprobe_behavior_discover(&config, &cancel, &result);
      end = result.end;
      EXPECT_EQ(result.tests[NATPROBE_TEST_MAPPING_1].state, NATPROBE_TEST_CUT);
    } else {
      natprobe_lifetime_result result;
      natprobe_lifetime_result_init(&result);
      status = natprobe_lifetime_measure(&config, &cancel, &result);
      end = result.end;
    }
    const auto returnedAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(triggered.load());
    EXPECT_EQ(status, NATPROBE_E_CANCELLED);
    EXPECT_EQ(end, static_cast<std::uint32_t>(NATPROBE_END_CANCELLED));
    // Within about 20 ms; a second leaves room for a loaded machine.
    EXPECT_LT(returnedAt - triggeredAt, std::chrono::seconds(1));
  }
}

}  // namespace
}  // namespace natprobe::testing
