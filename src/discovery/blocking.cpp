// The blocking calls: a session (session.h) driven over real sockets with the
// steady clock. The sockets hear the platform's error reports, so that a
// closed port or a missing route ends the run at once instead of looking like
// a silent server; every wait is cut into slices of at most CancelSlice so
// that another thread's cancel is seen within it; the host's progress
// callback is told after each change.
#include <algorithm>
#include <cstring>

#include "client/probe_driver.h"
#include "discovery/api_convert.h"
#include "discovery/session.h"
#include "net/socket_layer.h"

namespace natprobe {
namespace {

// A cancel is seen within this long.
constexpr std::uint32_t CancelSliceMicroseconds = 20000;
// A socket whose error reports keep failing the same way would make every
// wait end at once; after this many failed receives in a row the run fails.
constexpr int MaxFailedReceivesInARow = 64;
// The lifetime test is told about at most this often while its bindings idle.
constexpr std::uint32_t LifetimeProgressStepMilliseconds = 250;

// The sockets of one run: those the call bound (closed at the end) and the
// host's own (left open).
class RunSockets {
 public:
  RunSockets() = default;
  RunSockets(const RunSockets&) = delete;
  RunSockets& operator=(const RunSockets&) = delete;
  ~RunSockets() {
    for (int i = 0; i < count_; ++i) {
      if (owned_[i]) CloseSocket(handles_[i]);
    }
  }
  // Binds local and adds the socket, with the platform's error reports.
  bool Bind(const IpEndpoint& local) {
    const SocketHandle socket = BindUdpEndpoint(local);
    if (socket == NoSocket) return false;
    Add(socket, true);
    EnableErrorReports(socket);
    return true;
  }
  // The host's socket, used as it is: no option of it is changed.
  void AddHost(SocketHandle socket) { Add(socket, false); }
  bool Bound(int i, IpEndpoint& endpoint) const {
    return GetBoundIpEndpoint(handles_[i], endpoint);
  }
  const SocketHandle* Handles() const { return handles_; }
  int Count() const { return count_; }

 private:
  void Add(SocketHandle socket, bool owned) {
    handles_[count_] = socket;
    owned_[count_] = owned;
    ++count_;
  }
  SocketHandle handles_[MaxWaitSockets] = {};
  bool owned_[MaxWaitSockets] = {};
  int count_ = 0;
};

// Is the public address this host's own? Where a socket can be bound to it,
// it is (the port may be taken: the mapping socket may hold it).
bool BindsLocally(void* /*context*/, const IpAddress& address) {
  const SocketHandle probe = BindUdpEndpoint(IpEndpoint{address, 0});
  if (probe == NoSocket) return false;
  CloseSocket(probe);
  return true;
}

// What a run learnt beside the session's result.
struct DriveOutcome {
  bool unreachable = false;
  TransactionFailure failure{};
  std::uint32_t notOurs = 0;  // datagrams the session did not own
};

struct Driver {
  natprobe_session& session;
  const RunSockets& sockets;
  IpEndpoint server;
  natprobe_cancel* cancel;
  natprobe_progress_fn progress;
  void* progressContext;
};

bool SameProgress(const natprobe_progress& a, const natprobe_progress& b) {
  return a.job == b.job && a.tests_decided == b.tests_decided &&
         a.tests_running == b.tests_running &&
         std::memcmp(a.test_states, b.test_states, sizeof a.test_states) == 0 &&
         a.lifetime_alive_ms == b.lifetime_alive_ms && a.lifetime_dead_ms == b.lifetime_dead_ms &&
         a.lifetime_idle_ms / LifetimeProgressStepMilliseconds ==
             b.lifetime_idle_ms / LifetimeProgressStepMilliseconds;
}

// A platform report that concerns the server: one that names it, or one that
// names no destination (Windows names none for a port unreachable).
bool ConcernsServer(const NetReport& report, const IpEndpoint& server) {
  return IsUnreachableOutcome(report.outcome) &&
         (report.peer.address.family == IpFamily::None || report.peer == server);
}

// Runs the session until it is done. The platform's reports that the server
// cannot be reached count until the server has answered once (afterwards a
// hairpin test's closed destination may bring some back).
DriveOutcome Drive(const Driver& driver) {
  natprobe_session& session = driver.session;
  DriveOutcome outcome;
  SteadyProbeClock clock;
  bool watching = true;
  int failedReceives = 0;
  natprobe_progress told{};
  told.struct_size = sizeof told;
  bool toldOnce = false;
  const auto tell = [&](std::uint64_t now) {
    if (driver.progress == nullptr) return;
    natprobe_progress current{};
    current.struct_size = sizeof current;
    SessionProgress(session, now, current);
    if (toldOnce && SameProgress(current, told)) return;
    told = current;
    toldOnce = true;
    driver.progress(driver.progressContext, &current);
  };
  const auto stop = [&](std::uint32_t end) { EndSession(session, clock.NowMicroseconds(), end); };
  const auto unreachable = [&](const NetReport& report, bool onSend) {
    outcome.unreachable = true;
    outcome.failure = {report.outcome, report.peer, report.platformError, onSend};
    SessionUnreachable(session, clock.NowMicroseconds(), outcome.failure);
  };

  natprobe_action action{};
  action.struct_size = sizeof action;
  while (!SessionDone(session)) {
    if (CancelTriggered(driver.cancel)) {
      stop(NATPROBE_END_CANCELLED);
      break;
    }
    const std::uint64_t now = clock.NowMicroseconds();
    if (natprobe_session_poll(&session, now, &action) != NATPROBE_OK) {
      stop(NATPROBE_END_LOCAL_FAILURE);
      break;
    }
    tell(now);
    if (action.kind == NATPROBE_ACTION_DONE) break;
    const SocketHandle* handles = driver.sockets.Handles();
    if (action.kind == NATPROBE_ACTION_SEND) {
      IpEndpoint to{};
      ToIpEndpoint(action.destination, to);
      const NetReport sent =
          SendWithReport(handles[action.socket], action.bytes, action.length, to);
      natprobe_session_sent(&session, clock.NowMicroseconds(), sent.outcome == NetOutcome::Ok);
      // A send to the server that the platform refuses as unreachable (no
      // route, or what an earlier request brought back) ends the run; one to
      // another destination (the hairpin test's) only loses that request.
      if (watching && ConcernsServer(sent, driver.server) &&
          (sent.peer.address.family == IpFamily::None || to == driver.server)) {
        unreachable(sent, true);
      } else if (sent.outcome != NetOutcome::Ok) {
        SessionSendFailure(session, clock.NowMicroseconds(),
                           {sent.outcome, sent.peer, sent.platformError, true});
      }
      continue;
    }
    // WAIT, in slices, until the wake-up time or a datagram.
    bool woken = false;
    while (!woken) {
      const std::uint64_t at = clock.NowMicroseconds();
      if (at >= action.wake_at_us || CancelTriggered(driver.cancel)) break;
      const auto slice = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(action.wake_at_us - at, CancelSliceMicroseconds));
      bool readable[MaxWaitSockets] = {};
      const int ready = WaitReadable(handles, readable, driver.sockets.Count(), slice);
      if (ready < 0) {
        stop(NATPROBE_END_LOCAL_FAILURE);
        break;
      }
      for (int i = 0; i < driver.sockets.Count() && !SessionDone(session); ++i) {
        if (!readable[i]) continue;
        std::uint8_t buffer[DatagramBufferSize];
        const NetReport received = ReceiveWithReport(handles[i], buffer);
        if (received.outcome != NetOutcome::Ok) {
          if (watching && ConcernsServer(received, driver.server)) {
            unreachable(received, false);
          } else if (received.outcome != NetOutcome::Truncated &&
                     ++failedReceives >= MaxFailedReceivesInARow) {
            stop(NATPROBE_END_LOCAL_FAILURE);
          } else if (received.outcome == NetOutcome::Truncated) {
            ++outcome.notOurs;  // longer than any answer: a stranger's
          }
          continue;
        }
        failedReceives = 0;
        if (received.peer == driver.server) watching = false;  // it is there
        const natprobe_endpoint from = ToCEndpoint(received.peer);
        const int status =
            natprobe_session_receive(&session, clock.NowMicroseconds(), static_cast<uint32_t>(i),
                                     &from, buffer, static_cast<std::size_t>(received.count));
        if (status == NATPROBE_E_NOT_OURS) {
          ++outcome.notOurs;
        } else {
          woken = true;
        }
      }
      if (SessionDone(session)) break;
    }
  }
  tell(clock.NowMicroseconds());
  return outcome;
}

// The wildcard of the server's family where local names no address.
IpEndpoint LocalFor(const natprobe_config& config, const IpEndpoint& server) {
  IpEndpoint local{};
  ToIpEndpoint(config.local, local);
  if (local.address.family == IpFamily::None)
    local = IpEndpoint{IpAddress{server.address.family, {}}, config.local.port};
  return local;
}

// The checks every blocking call makes first.
int CheckBlocking(const natprobe_config* config, IpEndpoint& server) {
  if (config == nullptr) return NATPROBE_E_INVALID_ARGUMENT;
  if (!StructSizeFits(*config)) return NATPROBE_E_STRUCT_SIZE;
  if (!ToIpEndpoint(config->server, server) || server.address.family == IpFamily::None ||
      server.port == 0)
    return NATPROBE_E_INVALID_ARGUMENT;
  IpEndpoint local{};
  if (!ToIpEndpoint(config->local, local)) return NATPROBE_E_INVALID_ARGUMENT;
  if (local.address.family != IpFamily::None && local.address.family != server.address.family)
    return NATPROBE_E_INVALID_ARGUMENT;
  return NATPROBE_OK;
}

// The lifetime test over probes + 1 fresh sockets on local's address.
int MeasureLifetime(const natprobe_config& config, const IpEndpoint& server,
                    const IpEndpoint& local, std::uint32_t roundTripMicros, natprobe_cancel* cancel,
                    natprobe_lifetime_result& result) {
  const std::uint32_t maxMillis = config.lifetime_max_ms != 0 ? config.lifetime_max_ms : 60000u;
  // One probe socket per step of the longest idle time, so that on short
  // lifetimes the bounds are a second apart.
  const int probes = static_cast<int>(std::min<std::uint32_t>(
      MaxLifetimeProbes, std::max(1u, maxMillis / LifetimeProbeStepMilliseconds)));
  RunSockets sockets;
  natprobe_config session{};
  natprobe_config_init(&session, NATPROBE_JOB_LIFETIME);
  session.server = config.server;
  session.lifetime_max_ms = maxMillis;
  session.round_trip_us = roundTripMicros;
  session.socket_count = static_cast<uint32_t>(probes + 1);
  for (int i = 0; i <= probes; ++i) {
    IpEndpoint bound{};
    if (!sockets.Bind(IpEndpoint{local.address, 0}) || !sockets.Bound(i, bound)) {
      LifetimeReport none{};
      none.probes = probes;
      FillLifetimeResult(none, NATPROBE_END_BIND_FAILED, result);
      return NATPROBE_E_BIND_FAILED;
    }
    session.sockets[i] = ToCEndpoint(bound);
  }
  alignas(std::max_align_t) unsigned char memory[SessionBlockFor<LifetimeMachine>];
  natprobe_session* running = nullptr;
  SteadyProbeClock clock;
  if (const int status = InitSession(memory, sizeof memory, &session, clock.NowMicroseconds(),
                                     FillSecureRandom, &running);
      status != NATPROBE_OK) {
    FillLifetimeResult(LifetimeReport{}, NATPROBE_END_LOCAL_FAILURE, result);
    return status;
  }
  Drive({.session = *running,
         .sockets = sockets,
         .server = server,
         .cancel = cancel,
         .progress = config.progress,
         .progressContext = config.progress_context});
  natprobe_session_lifetime_result(running, &result);
  return LifetimeStatusOf(result);
}

}  // namespace

}  // namespace natprobe

using natprobe::IpEndpoint;

extern "C" {

int natprobe_behavior_discover(const natprobe_config* config, natprobe_cancel* cancel,
                               natprobe_behavior_result* result) noexcept {
  if (result == nullptr) return NATPROBE_E_INVALID_ARGUMENT;
  if (!natprobe::StructSizeFits(*result)) return NATPROBE_E_STRUCT_SIZE;
  natprobe::BehaviorReport empty{};
  IpEndpoint server{};
  int checked = natprobe::CheckBlocking(config, server);
  empty.server = server;
  if (checked == NATPROBE_OK && config->lifetime_max_ms != 0 &&
      (config->lifetime_max_ms < 1000 || config->lifetime_max_ms > 3600000))
    checked = NATPROBE_E_INVALID_ARGUMENT;
  if (checked != NATPROBE_OK) {
    natprobe::FillBehaviorResult(empty, NATPROBE_END_NOT_SENT, *result);
    return checked;
  }
  natprobe::EnsureSocketLayer();
  const IpEndpoint local = natprobe::LocalFor(*config, server);
  natprobe::RunSockets sockets;
  IpEndpoint bound[2] = {};
  bool opened = true;
  if (config->host_socket != NATPROBE_SOCKET_NONE) {
    sockets.AddHost(static_cast<natprobe::SocketHandle>(config->host_socket));
    opened = sockets.Bound(0, bound[0]) && bound[0].address.family == server.address.family;
  } else {
    opened = sockets.Bind(local) && sockets.Bound(0, bound[0]);
  }
  // The filtering socket: the same address, a port of its own.
  opened = opened && sockets.Bind(IpEndpoint{bound[0].address, 0}) && sockets.Bound(1, bound[1]);
  if (!opened) {
    empty.mappingLocal = bound[0];
    natprobe::FillBehaviorResult(empty, NATPROBE_END_BIND_FAILED, *result);
    return NATPROBE_E_BIND_FAILED;
  }

  natprobe_config session = natprobe::ReadConfig(*config);
  session.job = NATPROBE_JOB_BEHAVIOR;
  session.format = NATPROBE_FORMAT_MODERN;
  session.socket_count = 2;
  session.sockets[0] = natprobe::ToCEndpoint(bound[0]);
  session.sockets[1] = natprobe::ToCEndpoint(bound[1]);
  alignas(
      std::max_align_t) unsigned char memory[natprobe::SessionBlockFor<natprobe::BehaviorMachine>];
  natprobe_session* running = nullptr;
  natprobe::SteadyProbeClock clock;
  if (const int status =
          natprobe::InitSession(memory, sizeof memory, &session, clock.NowMicroseconds(),
                                natprobe::FillSecureRandom, &running);
      status != NATPROBE_OK) {
    natprobe::FillBehaviorResult(empty, NATPROBE_END_NOT_SENT, *result);
    return status;
  }
  if (config->is_local_address == nullptr)
    natprobe::SetSessionLocalQuery(*running, natprobe::BindsLocally, nullptr);
  const natprobe::DriveOutcome outcome =
      natprobe::Drive({.session = *running,
                       .sockets = sockets,
                       .server = server,
                       .cancel = cancel,
                       .progress = config->progress,
                       .progressContext = config->progress_context});
  natprobe_session_behavior_result(running, result);
  result->stray_datagrams += outcome.notOurs;
  if (outcome.unreachable) result->failure = natprobe::ToCFailure(outcome.failure);
  if (config->lifetime_max_ms > 0 && result->udp_answered != 0 &&
      result->end != NATPROBE_END_CANCELLED && result->end != NATPROBE_END_LOCAL_FAILURE &&
      !natprobe::CancelTriggered(cancel)) {
    result->lifetime_asked = 1;
    natprobe::MeasureLifetime(*config, server, bound[0], result->round_trip_us, cancel,
                              result->lifetime);
    if (result->lifetime.end == NATPROBE_END_CANCELLED) result->end = NATPROBE_END_CANCELLED;
  }
  if (result->end == NATPROBE_END_BUDGET && result->udp_answered == 0)
    result->end = NATPROBE_END_NO_ANSWER;
  return natprobe::StatusOfEnd(result->end);
}

int natprobe_lifetime_measure(const natprobe_config* config, natprobe_cancel* cancel,
                              natprobe_lifetime_result* result) noexcept {
  if (result == nullptr) return NATPROBE_E_INVALID_ARGUMENT;
  if (!natprobe::StructSizeFits(*result)) return NATPROBE_E_STRUCT_SIZE;
  IpEndpoint server{};
  int checked = natprobe::CheckBlocking(config, server);
  if (checked == NATPROBE_OK && config->lifetime_max_ms != 0 &&
      (config->lifetime_max_ms < 1000 || config->lifetime_max_ms > 3600000))
    checked = NATPROBE_E_INVALID_ARGUMENT;
  if (checked != NATPROBE_OK) {
    natprobe::FillLifetimeResult(natprobe::LifetimeReport{}, NATPROBE_END_NOT_SENT, *result);
    return checked;
  }
  natprobe::EnsureSocketLayer();
  return natprobe::MeasureLifetime(*config, server, natprobe::LocalFor(*config, server),
                                   config->round_trip_us, cancel, *result);
}

int natprobe_mapped_query(const natprobe_config* config, natprobe_cancel* cancel,
                          natprobe_mapped_result* result) noexcept {
  if (result == nullptr) return NATPROBE_E_INVALID_ARGUMENT;
  if (!natprobe::StructSizeFits(*result)) return NATPROBE_E_STRUCT_SIZE;
  IpEndpoint server{};
  int checked = natprobe::CheckBlocking(config, server);
  if (checked == NATPROBE_OK && config->format > NATPROBE_FORMAT_EXTENDED)
    checked = NATPROBE_E_INVALID_ARGUMENT;
  if (checked == NATPROBE_OK && config->format != NATPROBE_FORMAT_MODERN &&
      server.address.family != natprobe::IpFamily::V4)
    checked = NATPROBE_E_UNSUPPORTED;  // RFC 3489 carries IPv4 only
  IpEndpoint requested{};
  if (config != nullptr) natprobe::ToIpEndpoint(config->local, requested);
  const std::uint32_t format = config != nullptr ? config->format : NATPROBE_FORMAT_MODERN;
  natprobe::BindingTransactionReport none{};
  if (checked != NATPROBE_OK) {
    natprobe::FillMappedResult(none, NATPROBE_END_NOT_SENT, format, server, requested, *result);
    return checked;
  }
  natprobe::EnsureSocketLayer();
  natprobe::RunSockets sockets;
  IpEndpoint bound{};
  bool opened = false;
  if (config->host_socket != NATPROBE_SOCKET_NONE) {
    sockets.AddHost(static_cast<natprobe::SocketHandle>(config->host_socket));
    opened = sockets.Bound(0, bound) && bound.address.family == server.address.family;
  } else {
    opened = sockets.Bind(natprobe::LocalFor(*config, server)) && sockets.Bound(0, bound);
  }
  if (!opened) {
    none.local = natprobe::LocalFor(*config, server);
    natprobe::FillMappedResult(none, NATPROBE_END_BIND_FAILED, format, server, requested, *result);
    return NATPROBE_E_BIND_FAILED;
  }
  natprobe_config session = natprobe::ReadConfig(*config);
  session.job = NATPROBE_JOB_MAPPED;
  session.socket_count = 1;
  session.sockets[0] = natprobe::ToCEndpoint(bound);
  alignas(std::max_align_t) unsigned char
      memory[natprobe::SessionBlockFor<natprobe::TransactionMachine>];
  natprobe_session* running = nullptr;
  natprobe::SteadyProbeClock clock;
  if (const int status =
          natprobe::InitSession(memory, sizeof memory, &session, clock.NowMicroseconds(),
                                natprobe::FillSecureRandom, &running);
      status != NATPROBE_OK) {
    natprobe::FillMappedResult(none, NATPROBE_END_NOT_SENT, format, server, requested, *result);
    return status;
  }
  const natprobe::DriveOutcome outcome = natprobe::Drive({.session = *running,
                                                          .sockets = sockets,
                                                          .server = server,
                                                          .cancel = cancel,
                                                          .progress = nullptr,
                                                          .progressContext = nullptr});
  natprobe_session_mapped_result(running, result);
  result->requested_local = natprobe::ToCEndpoint(requested);
  result->ignored_datagrams += outcome.notOurs;
  // Answered, but with no public endpoint of this socket's family in it.
  if (result->end == NATPROBE_END_COMPLETED && result->mapped.family == NATPROBE_FAMILY_NONE)
    return NATPROBE_E_SERVER_ERROR;
  return natprobe::StatusOfEnd(result->end);
}

}  // extern "C"
