#include "client/behavior_machine.h"

#include <algorithm>
#include <cstring>

#include "client/timing.h"
#include "message/modern_codec.h"
#include "natprobe.h"
#include "net/destination_rule.h"

namespace natprobe {
namespace {

constexpr std::uint64_t Never = UINT64_MAX;

bool IsZero(const IpEndpoint& endpoint) { return endpoint == IpEndpoint{}; }

bool SameAddress(const IpEndpoint& a, const IpEndpoint& b) { return a.address == b.address; }

}  // namespace

BehaviorMachine::BehaviorMachine(const IpEndpoint& server, std::uint64_t startMicroseconds,
                                 std::uint32_t budgetMilliseconds, TransactionIdSource ids,
                                 const BehaviorObserver* observer)
    : start_(startMicroseconds),
      deadline_(startMicroseconds + std::uint64_t{budgetMilliseconds} * 1000u),
      ids_(ids),
      observer_(observer) {
  report_.server = server;
  report_.budgetMillis = budgetMilliseconds;
  Start(BehaviorMapping1, startMicroseconds, true);
  Start(BehaviorFiltering1, startMicroseconds, true);
}

void BehaviorMachine::SetLocalSockets(const IpEndpoint& mapping, const IpEndpoint& filtering) {
  report_.mappingLocal = mapping;
  report_.filteringLocal = filtering;
}

std::uint32_t BehaviorMachine::Millis(std::uint64_t now) const {
  return static_cast<std::uint32_t>((now - start_) / 1000u);
}

IpEndpoint BehaviorMachine::AddressOf(BehaviorAddress which) const {
  const IpEndpoint& primary = report_.server;
  const IpEndpoint& other = report_.otherAddress;
  switch (which) {
    case BehaviorAddress::Primary:
      return primary;
    case BehaviorAddress::OtherIpPrimaryPort:
      return IpEndpoint{other.address, primary.port};
    case BehaviorAddress::Other:
      return other;
    case BehaviorAddress::PrimaryIpOtherPort:
      return IpEndpoint{primary.address, other.port};
    case BehaviorAddress::Mapped:
      return report_.tests[BehaviorMapping1].mapped;
  }
  return IpEndpoint{};
}

bool BehaviorMachine::IsServerAddress(const IpEndpoint& from) const {
  if (from == report_.server) return true;
  if (IsZero(report_.otherAddress)) return false;
  return from == AddressOf(BehaviorAddress::Other) ||
         from == AddressOf(BehaviorAddress::OtherIpPrimaryPort) ||
         from == AddressOf(BehaviorAddress::PrimaryIpOtherPort);
}

void BehaviorMachine::Start(int test, std::uint64_t now, bool first) {
  BehaviorTestRecord& record = report_.tests[test];
  record.state = BehaviorTestState::Running;
  record.destination = AddressOf(BehaviorPlan[test].destination);
  TestSchedule& schedule = schedule_[test];
  schedule.nextSendAt = now;
  schedule.silentAt = Never;
  schedule.interval =
      first ? BehaviorFirstIntervalMicroseconds : BehaviorIntervalFor(report_.roundTripMicros);
  schedule.maxRequests = first ? BehaviorFirstRequests : BehaviorRequests;
  schedule.freshIds = first;
}

// The hairpin test sends to this host's public endpoint, which only the server
// names. It runs once an answer from the server's other address has seen the
// same public address as the first exchange (the port may differ: a symmetric
// translator maps each destination apart), and only to an endpoint the
// destination rule allows.
void BehaviorMachine::MaybeStartHairpin(int test, std::uint64_t now) {
  if (hairpinSkipped_ || report_.tests[BehaviorHairpin].state != BehaviorTestState::NotRun) return;
  const IpEndpoint& first = report_.tests[BehaviorMapping1].mapped;
  if (test == BehaviorMapping1) {
    // No translator: the public endpoint is the mapping socket itself. (A
    // multi-homed host may show the server's two addresses two of its own.)
    const bool itself =
        first.port == report_.mappingLocal.port && first.port != 0 && IsLocal(first.address);
    if (!itself) return;
  } else {
    if (test != BehaviorMapping2 && test != BehaviorMapping3) return;
    if (!(report_.tests[test].mapped.address == first.address)) return;
    if (!MaySendOnServersWord(report_.server, first)) return;
  }
  Start(BehaviorHairpin, now, false);
}

bool BehaviorMachine::IsLocal(const IpAddress& address) const {
  if (isLocalQuery_ != nullptr) return isLocalQuery_(isLocalContext_, address);
  return isLocal_ != nullptr && isLocal_(address);
}

void BehaviorMachine::Settle(int test, BehaviorTestState state, std::uint64_t now) {
  report_.tests[test].state = state;
  report_.tests[test].decidedAtMillis = Millis(now);
}

// The round trip is known from here on: the filtering socket's first test, if
// still unanswered, goes on at the pace of the others, and every test that
// needs the server's other address or this host's public endpoint starts.
void BehaviorMachine::OnFirstAnswer(std::uint64_t now) {
  const ModernMessage& answer = scratch_;
  if (answer.otherAddress.present) {
    report_.otherAddress = answer.otherAddress.value;
    report_.otherSource = OtherAddressSource::OtherAddress;
  } else if (answer.changedAddress.present) {
    // An RFC 3489 server names its second address so.
    report_.otherAddress = answer.changedAddress.value;
    report_.otherSource = OtherAddressSource::ChangedAddress;
  }
  const IpEndpoint& server = report_.server;
  const IpEndpoint& other = report_.otherAddress;
  ServerLimit limit = ServerLimit::None;
  if (report_.otherSource == OtherAddressSource::None) {
    limit = ServerLimit::NoOtherAddress;
  } else if (other.address.family != server.address.family || other.port == 0 ||
             SameAddress(other, server) || other.port == server.port ||
             !MaySendOnServersWord(server, other)) {
    // RFC 5780 needs two addresses and two ports: with either shared, the tests
    // could not tell the behaviours apart. And an address that could not be
    // the server's own gets nothing: a lying server must not choose where
    // this host sends (a third party, a multicast group, the host itself).
    limit = ServerLimit::OtherAddressNotUsable;
  }
  if (limit != ServerLimit::None) {
    report_.otherAddress = IpEndpoint{};
    if (report_.support == ServerLimit::None) report_.support = limit;
  }
  for (int test = 0; test < BehaviorTestCount; ++test) {
    if (!BehaviorPlan[test].needsOtherAddress) continue;
    if (limit == ServerLimit::None) {
      Start(test, now, false);
    } else {
      Settle(test, BehaviorTestState::Unsupported, now);
      report_.tests[test].limit = limit;
    }
  }
  MaybeStartHairpin(BehaviorMapping1, now);
  if (report_.tests[BehaviorFiltering1].state == BehaviorTestState::Running) {
    TestSchedule& schedule = schedule_[BehaviorFiltering1];
    const BehaviorTestRecord& record = report_.tests[BehaviorFiltering1];
    schedule.interval = BehaviorIntervalFor(report_.roundTripMicros);
    schedule.maxRequests = std::min(MaxBehaviorRequests, record.requestsSent + BehaviorRequests);
    schedule.silentAt = Never;
    schedule.nextSendAt = std::min(schedule.nextSendAt, now + schedule.interval);
  }
}

void BehaviorMachine::ShortenRoundTrip(std::uint64_t roundTrip, std::uint64_t now) {
  if (roundTrip == 0 || roundTrip >= report_.roundTripMicros) return;
  report_.roundTripMicros = static_cast<std::uint32_t>(roundTrip);
  const std::uint32_t interval = BehaviorIntervalFor(report_.roundTripMicros);
  for (int test = 0; test < BehaviorTestCount; ++test) {
    if (report_.tests[test].state != BehaviorTestState::Running) continue;
    TestSchedule& schedule = schedule_[test];
    const int sent = report_.tests[test].requestsSent;
    if (schedule.interval <= interval) continue;
    schedule.interval = interval;
    if (sent > 0 && sent < schedule.maxRequests)
      schedule.nextSendAt = std::min(schedule.nextSendAt, schedule.sentAt[sent - 1] + interval);
    if (sent >= schedule.maxRequests)
      schedule.silentAt =
          std::max(now, std::min(schedule.silentAt, schedule.sentAt[sent - 1] +
                                                        BehaviorGraceFor(report_.roundTripMicros)));
  }
}

bool BehaviorMachine::Needed(int test) const {
  const BehaviorTestRecord* tests = report_.tests;
  switch (test) {
    case BehaviorMapping3:
      // Mapping II gave the same mapping: endpoint-independent, III adds nothing.
      return !(tests[BehaviorMapping2].state == BehaviorTestState::Answered &&
               tests[BehaviorMapping2].mapped == tests[BehaviorMapping1].mapped);
    case BehaviorFiltering3:
      // Filtering II answered (endpoint-independent) or could not be supported.
      return tests[BehaviorFiltering2].state != BehaviorTestState::Answered &&
             tests[BehaviorFiltering2].state != BehaviorTestState::Unsupported;
    default:
      return true;
  }
}

void BehaviorMachine::DropUnneeded(std::uint64_t now) {
  for (int test = 0; test < BehaviorTestCount; ++test) {
    if (report_.tests[test].state == BehaviorTestState::Running && !Needed(test))
      Settle(test, BehaviorTestState::NotRun, now);
  }
}

bool BehaviorMachine::AllSettled() const {
  for (const BehaviorTestRecord& record : report_.tests) {
    if (record.state == BehaviorTestState::Running) return false;
  }
  return true;
}

void BehaviorMachine::Notify() {
  if (observer_ != nullptr && observer_->changed != nullptr)
    observer_->changed(observer_->context, report_);
}

ProbeAction<IpEndpoint> BehaviorMachine::NextAction(std::uint64_t now) {
  if (done_) return ProbeAction<IpEndpoint>::Done();
  if (now >= deadline_) {
    bool cut = false;
    for (int test = 0; test < BehaviorTestCount; ++test) {
      if (report_.tests[test].state != BehaviorTestState::Running) continue;
      Settle(test, BehaviorTestState::Cut, now);
      cut = true;
    }
    report_.budgetReached = cut;
    done_ = true;
    return ProbeAction<IpEndpoint>::Done();
  }
  bool changed = false;
  for (int test = 0; test < BehaviorTestCount; ++test) {
    const BehaviorTestRecord& record = report_.tests[test];
    if (record.state != BehaviorTestState::Running || now < schedule_[test].silentAt) continue;
    Settle(test, BehaviorTestState::Silent, now);
    changed = true;
    if (test == BehaviorMapping1) {
      // No answer at all: nothing else can be learnt.
      for (int other = 0; other < BehaviorTestCount; ++other) {
        if (report_.tests[other].state == BehaviorTestState::Running)
          Settle(other, BehaviorTestState::NotRun, now);
      }
    }
  }
  DropUnneeded(now);
  if (changed) Notify();
  if (AllSettled()) {
    done_ = true;
    return ProbeAction<IpEndpoint>::Done();
  }
  std::uint64_t next = deadline_;
  for (int test = 0; test < BehaviorTestCount; ++test) {
    const BehaviorTestRecord& record = report_.tests[test];
    if (record.state != BehaviorTestState::Running) continue;
    TestSchedule& schedule = schedule_[test];
    if (record.requestsSent >= schedule.maxRequests) {
      next = std::min(next, schedule.silentAt);
      continue;
    }
    if (schedule.nextSendAt > now) {
      next = std::min(next, schedule.nextSendAt);
      continue;
    }
    if (!schedule.freshIds && record.requestsSent > 0) {
      // A retransmission: the same transaction, the same ID (RFC 8489 6.2.1).
      std::memcpy(schedule.ids[record.requestsSent], schedule.ids[record.requestsSent - 1],
                  ModernTransactionIdSize);
    } else if (ids_ == nullptr ||
               !ids_(schedule.ids[record.requestsSent], ModernTransactionIdSize)) {
      // Without an unguessable ID no answer could be trusted: stop here.
      done_ = true;
      return ProbeAction<IpEndpoint>::Done();
    }
    ModernRequestOptions options;
    options.changeIp = BehaviorPlan[test].changeIp;
    options.changePort = BehaviorPlan[test].changePort;
    ModernMessage& message = scratch_;
    MakeModernBindingRequest(message, schedule.ids[record.requestsSent], options);
    const std::size_t length = SerializeModernMessage(message, request_, sizeof request_);
    sending_ = test;
    return ProbeAction<IpEndpoint>::Send(static_cast<int>(BehaviorPlan[test].socket),
                                         record.destination, request_, length);
  }
  return ProbeAction<IpEndpoint>::Wait(
      static_cast<std::uint32_t>(std::min<std::uint64_t>(next - now, UINT32_MAX)));
}

void BehaviorMachine::OnSent(std::uint64_t now, bool /*accepted*/) {
  // A request the platform refused counts as sent: it stays unanswered, and the
  // schedule stays bounded.
  if (sending_ < 0) return;
  const int test = sending_;
  sending_ = -1;
  BehaviorTestRecord& record = report_.tests[test];
  TestSchedule& schedule = schedule_[test];
  schedule.sentAt[record.requestsSent] = now;
  ++record.requestsSent;
  schedule.nextSendAt = now + schedule.interval;
  if (record.requestsSent >= schedule.maxRequests) {
    const bool first = report_.roundTripMicros == 0;
    schedule.silentAt =
        now + (first ? BehaviorFirstGraceMicroseconds : BehaviorGraceFor(report_.roundTripMicros));
  }
}

void BehaviorMachine::OnWaitTimedOut(std::uint64_t /*now*/) {}

bool BehaviorMachine::Owns(const std::uint8_t* bytes, std::size_t length) const {
  for (int test = 0; test < BehaviorTestCount; ++test) {
    if (CarriesModernId(bytes, length, schedule_[test].ids, report_.tests[test].requestsSent))
      return true;
  }
  return false;
}

void BehaviorMachine::Cancel(std::uint64_t now) {
  if (done_) return;
  for (int test = 0; test < BehaviorTestCount; ++test) {
    if (report_.tests[test].state == BehaviorTestState::Running)
      Settle(test, BehaviorTestState::Cut, now);
  }
  sending_ = -1;
  done_ = true;
}

void BehaviorMachine::Credit(int test, std::uint64_t now, int request, const IpEndpoint& from,
                             const ModernMessage& message) {
  BehaviorTestRecord& record = report_.tests[test];
  record.answeredFrom = from;
  if (test != BehaviorHairpin) {
    record.mapped = message.xorMappedAddress.present ? message.xorMappedAddress.value
                                                     : message.mappedAddress.value;
    bool seen = false;
    for (int i = 0; i < report_.publicEndpointCount; ++i)
      seen = seen || report_.publicEndpoints[i] == record.mapped;
    if (!seen && report_.publicEndpointCount < MaxPublicEndpoints)
      report_.publicEndpoints[report_.publicEndpointCount++] = record.mapped;
  }
  const std::uint64_t sentAt = schedule_[test].sentAt[request];
  record.roundTripMicros = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(now > sentAt ? now - sentAt : 0, UINT32_MAX));
  Settle(test, BehaviorTestState::Answered, now);
  if (test == BehaviorMapping1) {
    // At least 1 us, so that "known" and "zero" stay apart.
    report_.roundTripMicros = std::max<std::uint32_t>(record.roundTripMicros, 1);
    OnFirstAnswer(now);
  } else if (test != BehaviorHairpin) {
    // The pace follows the shortest round trip seen: a slow first exchange
    // (a path's first datagrams may wait for a neighbour lookup) must not slow
    // every test after it.
    ShortenRoundTrip(record.roundTripMicros, now);
    MaybeStartHairpin(test, now);
  }
}

void BehaviorMachine::OnDatagram(std::uint64_t now, int socket, const IpEndpoint& from,
                                 const std::uint8_t* bytes, std::size_t length) {
  if (done_) return;
  ModernMessage& message = scratch_;
  if (DeserializeModernMessage(bytes, length, message) != ModernDecodeResult::Accepted) {
    ++report_.strayDatagrams;
    return;
  }
  // The whole transaction ID of a request this run sent, of a test on this socket.
  int test = -1;
  int request = -1;
  for (int t = 0; t < BehaviorTestCount && test < 0; ++t) {
    if (static_cast<int>(BehaviorPlan[t].socket) != socket) continue;
    // The latest request first: the copies of one transaction share its ID, and
    // an answer belongs to the latest (the interval exceeds the round trip).
    for (int r = report_.tests[t].requestsSent - 1; r >= 0; --r) {
      if (std::memcmp(schedule_[t].ids[r], message.transactionId, ModernTransactionIdSize) == 0) {
        test = t;
        request = r;
        break;
      }
    }
  }
  if (test < 0) {
    ++report_.strayDatagrams;
    return;
  }
  BehaviorTestRecord& record = report_.tests[test];
  if (record.state != BehaviorTestState::Running) {
    // A late copy. One of the first exchange's can show a shorter round trip
    // than the answer that decided it (the first datagrams of a path may wait
    // for the neighbour lookup or a new translator entry); the later tests
    // then keep the pace of the shorter one.
    if (test == BehaviorMapping1 && record.state == BehaviorTestState::Answered &&
        from == report_.server && ModernClassOf(message.type) == ModernClass::SuccessResponse)
      ShortenRoundTrip(now - schedule_[test].sentAt[request], now);
    return;
  }
  const ModernClass messageClass = ModernClassOf(message.type);
  if (ModernMethodOf(message.type) != BindingMethod || message.unknownRequired.count != 0) {
    ++report_.strayDatagrams;
    return;
  }
  if (test == BehaviorHairpin) {
    // Our own request, come back through the translator.
    if (messageClass != ModernClass::Request) {
      ++report_.strayDatagrams;
      return;
    }
    Credit(test, now, request, from, message);
    Notify();
    return;
  }
  if (messageClass != ModernClass::SuccessResponse && messageClass != ModernClass::ErrorResponse) {
    ++report_.strayDatagrams;
    if (messageClass == ModernClass::Request) ++report_.echoedRequests;
    return;
  }
  if (message.responseOrigin.present && !(message.responseOrigin.value == from)) {
    // The server says it sent this from elsewhere: something between rewrote
    // the source, or the datagram is not the server's.
    ++report_.originMismatches;
    return;
  }
  const BehaviorTestPlan& plan = BehaviorPlan[test];
  const IpEndpoint expected = AddressOf(plan.answerFrom);
  const bool fromServer = from == expected || IsServerAddress(from) || from == record.destination;
  if (fromServer && messageClass == ModernClass::ErrorResponse) {
    // An error from any of the server's sockets (usually the one the request
    // went to): the server refuses this test, CHANGE-REQUEST most often.
    {
      record.answeredFrom = from;
      record.limit = ServerLimit::ErrorResponse;
      record.errorCode = message.errorCode.present ? message.errorCode.value.code : 0;
      Settle(test, BehaviorTestState::Unsupported, now);
      if (report_.support == ServerLimit::None) report_.support = ServerLimit::ErrorResponse;
      if (test == BehaviorMapping1) {
        for (int t = 0; t < BehaviorTestCount; ++t) {
          if (report_.tests[t].state == BehaviorTestState::Running)
            Settle(t, BehaviorTestState::NotRun, now);
        }
      }
      Notify();
      return;
    }
  }
  if (from == expected) {
    const IpEndpoint& mapped = message.xorMappedAddress.present ? message.xorMappedAddress.value
                                                                : message.mappedAddress.value;
    // No mapped address, or one of the other family: a socket of the server's
    // family has no such public endpoint.
    if ((!message.xorMappedAddress.present && !message.mappedAddress.present) ||
        mapped.address.family != report_.server.address.family) {
      ++report_.strayDatagrams;
      return;
    }
    Credit(test, now, request, from, message);
    Notify();
    return;
  }
  if (fromServer) {
    // The server answered, but not from where the test needs its answer.
    const bool change = plan.changeIp || plan.changePort;
    record.answeredFrom = from;
    record.limit = change && from == record.destination ? ServerLimit::ChangeIgnored
                                                        : ServerLimit::WrongSocket;
    Settle(test, BehaviorTestState::Unsupported, now);
    if (report_.support == ServerLimit::None) report_.support = record.limit;
    Notify();
    return;
  }
  ++report_.strayDatagrams;
}

bool CarriesModernId(const std::uint8_t* bytes, std::size_t length,
                     const std::uint8_t (*ids)[ModernTransactionIdSize], int count) {
  if (bytes == nullptr || length < ModernHeaderSize || (bytes[0] & 0xC0) != 0) return false;
  const std::uint32_t cookie = static_cast<std::uint32_t>(bytes[4]) << 24 |
                               static_cast<std::uint32_t>(bytes[5]) << 16 |
                               static_cast<std::uint32_t>(bytes[6]) << 8 | bytes[7];
  if (cookie != MagicCookie) return false;
  for (int i = 0; i < count; ++i) {
    if (std::memcmp(ids[i], bytes + 8, ModernTransactionIdSize) == 0) return true;
  }
  return false;
}

int ClassicTypeOf(const BehaviorReport& report) {
  const BehaviorTestState first = report.tests[BehaviorMapping1].state;
  // Silence is blocked UDP only when nothing of the server's came back at all.
  // An echo of our own requests is no binding server, not a blocked path.
  if (first == BehaviorTestState::Silent && report.originMismatches == 0 &&
      report.echoedRequests == 0)
    return NatUdpBlocked;
  if (!report.udpAnswered) return 0;
  if (report.natPresent == Tristate::No) {
    if (report.filtering == FilteringBehavior::EndpointIndependent) return NatOpenInternet;
    if (report.filtering == FilteringBehavior::AddressDependent ||
        report.filtering == FilteringBehavior::AddressAndPortDependent)
      return NatSymmetricFirewall;
    return 0;
  }
  switch (report.mapping) {
    case MappingBehavior::AddressDependent:
    case MappingBehavior::AddressAndPortDependent:
      return NatSymmetric;
    case MappingBehavior::EndpointIndependent:
      break;
    default:
      return 0;
  }
  switch (report.filtering) {
    case FilteringBehavior::EndpointIndependent:
      return NatFullCone;
    case FilteringBehavior::AddressDependent:
      return NatRestrictedCone;
    case FilteringBehavior::AddressAndPortDependent:
      return NatPortRestrictedCone;
    default:
      return 0;
  }
}

const BehaviorReport& BehaviorMachine::Decide(std::uint64_t now, bool mappedIsLocal) {
  BehaviorReport& r = report_;
  const BehaviorTestRecord* t = r.tests;
  r.elapsedMillis = Millis(now);
  r.udpAnswered = t[BehaviorMapping1].state == BehaviorTestState::Answered;
  if (!r.udpAnswered) {
    r.natPresent = Tristate::Unknown;
    r.mapping = MappingBehavior::Unknown;
    r.filtering = FilteringBehavior::Unknown;
    r.hairpinning = hairpinSkipped_ ? Tristate::NotTested : Tristate::Unknown;
    r.portPreservation = Tristate::Unknown;
    if (t[BehaviorMapping1].state == BehaviorTestState::Unsupported) {
      r.mapping = MappingBehavior::CannotTell;
      r.filtering = FilteringBehavior::CannotTell;
    }
    r.classicType = ClassicTypeOf(r);
    return r;
  }
  r.natPresent = mappedIsLocal ? Tristate::No : Tristate::Yes;

  const IpEndpoint& x1 = t[BehaviorMapping1].mapped;
  const bool have2 = t[BehaviorMapping2].state == BehaviorTestState::Answered;
  const bool have3 = t[BehaviorMapping3].state == BehaviorTestState::Answered;
  const auto unsupported = [&](int test) {
    return t[test].state == BehaviorTestState::Unsupported;
  };
  if (!mappedIsLocal) {
    if (have2 && t[BehaviorMapping2].mapped == x1) {
      r.mapping = MappingBehavior::EndpointIndependent;
    } else if (have2 && have3) {
      r.mapping = t[BehaviorMapping3].mapped == t[BehaviorMapping2].mapped
                      ? MappingBehavior::AddressDependent
                      : MappingBehavior::AddressAndPortDependent;
    } else if (!have2 && have3 && t[BehaviorMapping3].mapped == x1) {
      r.mapping = MappingBehavior::EndpointIndependent;
    } else if (unsupported(BehaviorMapping2) || unsupported(BehaviorMapping3)) {
      r.mapping = MappingBehavior::CannotTell;
    } else {
      r.mapping = MappingBehavior::Unknown;
    }
  } else {
    r.mapping = MappingBehavior::None;
  }

  const BehaviorTestState f1 = t[BehaviorFiltering1].state;
  const BehaviorTestState f2 = t[BehaviorFiltering2].state;
  const BehaviorTestState f3 = t[BehaviorFiltering3].state;
  if (f2 == BehaviorTestState::Answered) {
    r.filtering = FilteringBehavior::EndpointIndependent;
  } else if (f2 == BehaviorTestState::Unsupported || f3 == BehaviorTestState::Unsupported) {
    r.filtering = FilteringBehavior::CannotTell;
  } else if (f1 != BehaviorTestState::Answered || f2 != BehaviorTestState::Silent) {
    // Without filtering I the fresh socket's path is unproven, so silence there
    // would be a guess.
    r.filtering = FilteringBehavior::Unknown;
  } else if (f3 == BehaviorTestState::Answered) {
    r.filtering = FilteringBehavior::AddressDependent;
  } else if (f3 == BehaviorTestState::Silent) {
    r.filtering = FilteringBehavior::AddressAndPortDependent;
  } else {
    r.filtering = FilteringBehavior::Unknown;
  }

  const BehaviorTestState h = t[BehaviorHairpin].state;
  r.hairpinning = hairpinSkipped_                    ? Tristate::NotTested
                  : h == BehaviorTestState::Answered ? Tristate::Yes
                  : h == BehaviorTestState::Silent   ? Tristate::No
                                                     : Tristate::Unknown;

  r.portPreservation = Tristate::Unknown;
  if (r.mappingLocal.port != 0) {
    r.portPreservation = x1.port == r.mappingLocal.port ? Tristate::Yes : Tristate::No;
  }
  if (f1 == BehaviorTestState::Answered && r.filteringLocal.port != 0 &&
      r.portPreservation != Tristate::No) {
    r.portPreservation =
        t[BehaviorFiltering1].mapped.port == r.filteringLocal.port ? Tristate::Yes : Tristate::No;
  }
  r.classicType = ClassicTypeOf(r);
  return r;
}

}  // namespace natprobe
