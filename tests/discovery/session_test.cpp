// The discovery library's sessions through the C API, on the fake clock and
// network: each job end to end, the poll/sent/receive contract, misuse of
// every kind as a table, and many sessions on many threads at once.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "natprobe.h"
#include "session_world.h"

namespace natprobe::testing {
namespace {

natprobe_behavior_result BehaviorResultOf(natprobe_session* session) {
  natprobe_behavior_result result;
  natprobe_behavior_result_init(&result);
  EXPECT_EQ(natprobe_session_behavior_result(session, &result), NATPROBE_OK);
  return result;
}

int HostIsLocal(void* context, const natprobe_endpoint* address) {
  ++*static_cast<int*>(context);
  return FromCEndpoint(*address).address == WorldHost ? 1 : 0;
}

struct BehaviorCase {
  const char* name;
  WorldServer script;
  bool localCheck;
  bool skipHairpin;
  std::uint32_t end;
  std::uint32_t nat;
  std::uint32_t mapping;
  std::uint32_t filtering;
  std::uint32_t hairpinning;
  std::uint32_t limit;
};

TEST(DiscoverySession, BehaviourRunsEndToEnd) {
  WorldServer rfc5780;
  WorldServer oneAddress;
  oneAddress.otherAddress = false;
  WorldServer silent;
  silent.answers = false;
  WorldServer refusing;
  refusing.errorToAll = true;
  const BehaviorCase cases[] = {
      {"no translator, with the host's check", rfc5780, true, false, NATPROBE_END_COMPLETED,
       NATPROBE_NO, NATPROBE_MAPPING_NONE, NATPROBE_FILTERING_ENDPOINT_INDEPENDENT, NATPROBE_YES,
       NATPROBE_LIMIT_NONE},
      // The mapped endpoint equal to the mapping socket's says the same.
      {"no translator, by the socket's endpoint", rfc5780, false, false, NATPROBE_END_COMPLETED,
       NATPROBE_NO, NATPROBE_MAPPING_NONE, NATPROBE_FILTERING_ENDPOINT_INDEPENDENT, NATPROBE_YES,
       NATPROBE_LIMIT_NONE},
      {"a server with one address", oneAddress, true, false, NATPROBE_END_COMPLETED, NATPROBE_NO,
       NATPROBE_MAPPING_NONE, NATPROBE_FILTERING_CANNOT_TELL, NATPROBE_YES,
       NATPROBE_LIMIT_NO_OTHER_ADDRESS},
      {"a silent server", silent, true, false, NATPROBE_END_NO_ANSWER, NATPROBE_UNKNOWN,
       NATPROBE_MAPPING_UNKNOWN, NATPROBE_FILTERING_UNKNOWN, NATPROBE_UNKNOWN, NATPROBE_LIMIT_NONE},
      {"a server that refuses", refusing, true, false, NATPROBE_END_ERROR_RESPONSE,
       NATPROBE_UNKNOWN, NATPROBE_MAPPING_CANNOT_TELL, NATPROBE_FILTERING_CANNOT_TELL,
       NATPROBE_UNKNOWN, NATPROBE_LIMIT_ERROR_RESPONSE},
      // Skipped, the hairpin is not tested whatever the path; the rest is unchanged.
      {"no translator, hairpin skipped", rfc5780, true, true, NATPROBE_END_COMPLETED, NATPROBE_NO,
       NATPROBE_MAPPING_NONE, NATPROBE_FILTERING_ENDPOINT_INDEPENDENT, NATPROBE_NOT_TESTED,
       NATPROBE_LIMIT_NONE},
      {"no translator by the socket's endpoint, hairpin skipped", rfc5780, false, true,
       NATPROBE_END_COMPLETED, NATPROBE_NO, NATPROBE_MAPPING_NONE,
       NATPROBE_FILTERING_ENDPOINT_INDEPENDENT, NATPROBE_NOT_TESTED, NATPROBE_LIMIT_NONE},
      {"a server with one address, hairpin skipped", oneAddress, true, true, NATPROBE_END_COMPLETED,
       NATPROBE_NO, NATPROBE_MAPPING_NONE, NATPROBE_FILTERING_CANNOT_TELL, NATPROBE_NOT_TESTED,
       NATPROBE_LIMIT_NO_OTHER_ADDRESS},
      {"a silent server, hairpin skipped", silent, true, true, NATPROBE_END_NO_ANSWER,
       NATPROBE_UNKNOWN, NATPROBE_MAPPING_UNKNOWN, NATPROBE_FILTERING_UNKNOWN, NATPROBE_NOT_TESTED,
       NATPROBE_LIMIT_NONE},
  };
  for (const BehaviorCase& c : cases) {
    SCOPED_TRACE(c.name);
    SessionWorld world(NATPROBE_JOB_BEHAVIOR, 2, c.script);
    int asked = 0;
    if (c.localCheck) {
      world.config.is_local_address = HostIsLocal;
      world.config.is_local_context = &asked;
    }
    world.config.skip_hairpin = c.skipHairpin ? 1u : 0u;
    ASSERT_EQ(world.Start(), NATPROBE_OK);
    ASSERT_GT(world.Run(), 0);
    const natprobe_behavior_result result = BehaviorResultOf(world.session);
    // The hairpin request goes from the mapping socket to its own public
    // endpoint (here the socket itself): never when skipped.
    int toItself = 0;
    for (const SentDatagram& sent : world.network.sent)
      toItself += sent.destination == world.network.Local(0) ? 1 : 0;
    const natprobe_test_record& hairpin = result.tests[NATPROBE_TEST_HAIRPIN];
    if (c.skipHairpin) {
      EXPECT_EQ(toItself, 0);
      EXPECT_EQ(hairpin.state, NATPROBE_TEST_NOT_RUN);
      EXPECT_EQ(hairpin.requests_sent, 0u);
    } else if (c.hairpinning == NATPROBE_YES) {
      EXPECT_GT(toItself, 0);
    }
    EXPECT_EQ(result.end, c.end);
    EXPECT_EQ(result.nat_present, c.nat);
    EXPECT_EQ(result.mapping, c.mapping);
    EXPECT_EQ(result.filtering, c.filtering);
    EXPECT_EQ(result.hairpinning, c.hairpinning);
    EXPECT_EQ(result.server_limit, c.limit);
    EXPECT_EQ(FromCEndpoint(result.mapping_local), world.network.Local(0));
    EXPECT_EQ(FromCEndpoint(result.filtering_local), world.network.Local(1));
    EXPECT_LE(result.elapsed_ms, 3000u);
    // The check decides whether the hairpin may go to the socket at once.
    if (c.localCheck && !c.skipHairpin && c.end == NATPROBE_END_COMPLETED) {
      EXPECT_GT(asked, 0);
    }
    if (c.end == NATPROBE_END_COMPLETED) {
      EXPECT_EQ(result.udp_answered, 1u);
      EXPECT_EQ(result.tests[NATPROBE_TEST_MAPPING_1].state, NATPROBE_TEST_ANSWERED);
      EXPECT_EQ(FromCEndpoint(result.tests[NATPROBE_TEST_MAPPING_1].mapped),
                world.network.Local(0));
      EXPECT_EQ(result.public_endpoint_count, 2u);  // each socket's own
    }
    // Done stays done.
    natprobe_action action{};
    action.struct_size = sizeof action;
    EXPECT_EQ(natprobe_session_poll(world.session, world.clock.now + 1000000, &action),
              NATPROBE_OK);
    EXPECT_EQ(action.kind, static_cast<std::uint32_t>(NATPROBE_ACTION_DONE));
  }
}

// A host built against 1.0 passes the config as it knew it: the library reads
// no byte past that struct_size (in memory of exactly that size, so that ASan
// sees any overread), and the field added since reads as 0: the hairpin runs.
TEST(DiscoverySession, AConfigOfVersion1StillRunsTheHairpinTest) {
  constexpr std::size_t Version1Size = offsetof(natprobe_config, skip_hairpin);
  static_assert(Version1Size == offsetof(natprobe_config, is_local_context) + sizeof(void*));
  for (const bool exact : {true, false}) {
    SCOPED_TRACE(exact ? "in memory of the old size" : "with skip_hairpin set beyond struct_size");
    SessionWorld world(NATPROBE_JOB_BEHAVIOR, 2);
    world.config.struct_size = static_cast<std::uint32_t>(Version1Size);
    world.config.skip_hairpin = 1;  // not the old host's: must not be read
    const std::unique_ptr<unsigned char[]> old(new unsigned char[Version1Size]);
    std::memcpy(old.get(), &world.config, Version1Size);
    const auto* config =
        exact ? reinterpret_cast<const natprobe_config*>(old.get()) : &world.config;
    ASSERT_EQ(
        natprobe_session_init(world.memory.data(), world.memory.size(), config, 0, &world.session),
        NATPROBE_OK);
    ASSERT_GT(world.Run(), 0);
    const natprobe_behavior_result result = BehaviorResultOf(world.session);
    EXPECT_EQ(result.hairpinning, NATPROBE_YES);
    EXPECT_EQ(result.tests[NATPROBE_TEST_HAIRPIN].state, NATPROBE_TEST_ANSWERED);
  }
}

TEST(DiscoverySession, TheFullyAnsweredRunIsTheOpenInternet) {
  SessionWorld world(NATPROBE_JOB_BEHAVIOR, 2);
  ASSERT_EQ(world.Start(), NATPROBE_OK);
  ASSERT_GT(world.Run(), 0);
  const natprobe_behavior_result result = BehaviorResultOf(world.session);
  EXPECT_EQ(result.classic_type, static_cast<std::uint32_t>(NatOpenInternet));
  EXPECT_EQ(result.port_preservation, NATPROBE_YES);
  EXPECT_EQ(FromCEndpoint(result.other_address), WorldOther);
  EXPECT_EQ(result.other_address_from, NATPROBE_OTHER_FROM_OTHER_ADDRESS);
  EXPECT_EQ(result.tests[NATPROBE_TEST_FILTERING_2].state, NATPROBE_TEST_ANSWERED);
  EXPECT_EQ(FromCEndpoint(result.tests[NATPROBE_TEST_FILTERING_2].answered_from), WorldOther);
  EXPECT_GT(result.round_trip_us, 0u);
  // A prompt server is done in a few round trips, not at the budget.
  EXPECT_LT(result.elapsed_ms, 100u);
}

struct LifetimeCase {
  const char* name;
  std::uint64_t bindingMillis;  // 0: never expires
  bool honourResponsePort;
  std::uint32_t end;
  std::uint32_t measured;
  std::uint32_t alive;
  std::uint32_t dead;
  std::uint32_t limit;
};

TEST(DiscoverySession, LifetimeRunsEndToEnd) {
  // Eight probes idle 1 to 8 s; the sender is the last socket.
  const LifetimeCase cases[] = {
      {"a binding of 4.5 s", 4500, true, NATPROBE_END_COMPLETED, 1, 4000, 5000,
       NATPROBE_LIMIT_NONE},
      {"a binding that outlives the test", 0, true, NATPROBE_END_COMPLETED, 1, 8000, 0,
       NATPROBE_LIMIT_NONE},
      {"a server that ignores RESPONSE-PORT", 0, false, NATPROBE_END_COMPLETED, 0, 0, 0,
       NATPROBE_LIMIT_WRONG_SOCKET},
  };
  for (const LifetimeCase& c : cases) {
    SCOPED_TRACE(c.name);
    WorldServer script;
    script.bindingLifetimeMicros = c.bindingMillis * 1000;
    script.honourResponsePort = c.honourResponsePort;
    SessionWorld world(NATPROBE_JOB_LIFETIME, 9, script);
    world.config.lifetime_max_ms = 8000;
    world.config.round_trip_us = 1000;
    ASSERT_EQ(world.Start(), NATPROBE_OK);
    ASSERT_GT(world.Run(), 0);
    natprobe_lifetime_result result;
    natprobe_lifetime_result_init(&result);
    ASSERT_EQ(natprobe_session_lifetime_result(world.session, &result), NATPROBE_OK);
    EXPECT_EQ(result.end, c.end);
    EXPECT_EQ(result.measured, c.measured);
    EXPECT_EQ(result.alive_ms, c.alive);
    EXPECT_EQ(result.dead_ms, c.dead);
    EXPECT_EQ(result.server_limit, c.limit);
    EXPECT_EQ(result.response_port_ignored, c.honourResponsePort ? 0u : 1u);
    EXPECT_EQ(result.probes, 8u);
    // Side by side: the run lasts about as long as the longest idle time.
    EXPECT_LT(result.elapsed_ms, 8000u + 3000u);
    // Every probe socket opened its own binding; only the sender asked.
    for (const SentDatagram& sent : world.network.sent) {
      ModernMessage request{};
      ASSERT_EQ(DeserializeModernMessage(sent.bytes.data(), sent.bytes.size(), request),
                ModernDecodeResult::Accepted);
      EXPECT_EQ(request.responsePort.present != 0, sent.socket == 8);
    }
  }
}

struct MappedCase {
  const char* name;
  WorldServer script;
  std::uint32_t end;
  bool mapped;
  std::uint32_t errorCode;
};

TEST(DiscoverySession, MappedQueryRunsEndToEnd) {
  WorldServer answering;
  WorldServer silent;
  silent.answers = false;
  WorldServer refusing;
  refusing.errorToAll = true;
  const MappedCase cases[] = {
      {"an answer", answering, NATPROBE_END_COMPLETED, true, 0},
      {"silence", silent, NATPROBE_END_NO_ANSWER, false, 0},
      {"an error response", refusing, NATPROBE_END_ERROR_RESPONSE, false, 400},
  };
  for (const MappedCase& c : cases) {
    SCOPED_TRACE(c.name);
    SessionWorld world(NATPROBE_JOB_MAPPED, 1, c.script);
    ASSERT_EQ(world.Start(), NATPROBE_OK);
    ASSERT_GT(world.Run(), 0);
    natprobe_mapped_result result;
    natprobe_mapped_result_init(&result);
    ASSERT_EQ(natprobe_session_mapped_result(world.session, &result), NATPROBE_OK);
    EXPECT_EQ(result.end, c.end);
    EXPECT_EQ(result.format, static_cast<std::uint32_t>(NATPROBE_FORMAT_MODERN));
    EXPECT_EQ(result.error_code, c.errorCode);
    EXPECT_EQ(FromCEndpoint(result.local), world.network.Local(0));
    if (c.mapped) {
      EXPECT_EQ(FromCEndpoint(result.mapped), world.network.Local(0));
      EXPECT_EQ(FromCEndpoint(result.answered_from), WorldPrimary);
      EXPECT_EQ(result.mapped_from, NATPROBE_MAPPED_FROM_XOR_MAPPED_ADDRESS);
    } else {
      EXPECT_EQ(result.mapped.family, NATPROBE_FAMILY_NONE);
    }
    // Within the default budget of 3 s, whatever the server does.
    EXPECT_LE(world.clock.now, 3000u * 1000u);
    EXPECT_GE(result.requests_sent, 1u);
  }
}

// The host's side of the contract, step by step.
TEST(DiscoverySession, PollSentAndReceiveFollowTheContract) {
  SessionWorld world(NATPROBE_JOB_BEHAVIOR, 2);
  ASSERT_EQ(world.Start(), NATPROBE_OK);
  natprobe_action action{};
  action.struct_size = sizeof action;
  // The first exchange: mapping I from socket 0, filtering I from socket 1.
  ASSERT_EQ(natprobe_session_poll(world.session, 0, &action), NATPROBE_OK);
  ASSERT_EQ(action.kind, static_cast<std::uint32_t>(NATPROBE_ACTION_SEND));
  EXPECT_EQ(action.socket, 0u);
  EXPECT_EQ(FromCEndpoint(action.destination), WorldPrimary);
  const Bytes first(action.bytes, action.bytes + action.length);
  // Owned before the send is confirmed: an answer may beat the next poll.
  int owned = 0;
  ASSERT_EQ(natprobe_session_owns(world.session, first.data(), first.size(), &owned), NATPROBE_OK);
  EXPECT_EQ(owned, 1);
  // Refused by the platform: the request counts as lost, and the next comes.
  ASSERT_EQ(natprobe_session_sent(world.session, 0, 0), NATPROBE_OK);
  EXPECT_EQ(natprobe_session_sent(world.session, 0, 1), NATPROBE_E_BAD_STATE);
  ASSERT_EQ(natprobe_session_poll(world.session, 0, &action), NATPROBE_OK);
  ASSERT_EQ(action.kind, static_cast<std::uint32_t>(NATPROBE_ACTION_SEND));
  EXPECT_EQ(action.socket, 1u);
  // Without natprobe_session_sent, the next poll takes it as sent.
  ASSERT_EQ(natprobe_session_poll(world.session, 10, &action), NATPROBE_OK);
  ASSERT_EQ(action.kind, static_cast<std::uint32_t>(NATPROBE_ACTION_WAIT));
  const std::uint64_t wake = action.wake_at_us;
  EXPECT_GT(wake, 10u);
  // Before the wake-up time, with no datagram: the same wait.
  ASSERT_EQ(natprobe_session_poll(world.session, wake - 1, &action), NATPROBE_OK);
  EXPECT_EQ(action.kind, static_cast<std::uint32_t>(NATPROBE_ACTION_WAIT));
  EXPECT_EQ(action.wake_at_us, wake);
  // At it: the retry of the first exchange.
  ASSERT_EQ(natprobe_session_poll(world.session, wake, &action), NATPROBE_OK);
  EXPECT_EQ(action.kind, static_cast<std::uint32_t>(NATPROBE_ACTION_SEND));
  // Cancelled: done, the tests that ran are cut, the result is ready.
  ASSERT_EQ(natprobe_session_cancel(world.session, wake + 5), NATPROBE_OK);
  ASSERT_EQ(natprobe_session_poll(world.session, wake + 6, &action), NATPROBE_OK);
  EXPECT_EQ(action.kind, static_cast<std::uint32_t>(NATPROBE_ACTION_DONE));
  const natprobe_behavior_result result = BehaviorResultOf(world.session);
  EXPECT_EQ(result.end, static_cast<std::uint32_t>(NATPROBE_END_CANCELLED));
  EXPECT_EQ(result.tests[NATPROBE_TEST_MAPPING_1].state, NATPROBE_TEST_CUT);
  EXPECT_EQ(result.tests[NATPROBE_TEST_MAPPING_1].requests_sent, 2u);  // the refused one too
}

// A modern binding success response to a request, as a server would send it.
Bytes AnswerTo(const Bytes& request, EndpointAddress mapped) {
  ModernMessage parsed{};
  EXPECT_EQ(DeserializeModernMessage(request.data(), request.size(), parsed),
            ModernDecodeResult::Accepted);
  ModernMessage answer{};
  answer.type = ModernBindingSuccessType;
  std::memcpy(answer.transactionId, parsed.transactionId, ModernTransactionIdSize);
  answer.xorMappedAddress = {1, FromEndpointAddress(mapped)};
  std::uint8_t out[DatagramBufferSize];
  const std::size_t size = SerializeModernMessage(answer, out, sizeof out);
  return Bytes(out, out + size);
}

struct MisuseCase {
  const char* name;
  std::function<int()> call;
  int status;
};

TEST(DiscoverySession, MisuseGivesAStatusNeverACrash) {
  // A behaviour session that has sent its first request (socket 0) and
  // another session of its own; a lifetime session beside them.
  SessionWorld world(NATPROBE_JOB_BEHAVIOR, 2);
  ASSERT_EQ(world.Start(), NATPROBE_OK);
  natprobe_action action{};
  action.struct_size = sizeof action;
  ASSERT_EQ(natprobe_session_poll(world.session, 1000, &action), NATPROBE_OK);
  const Bytes request(action.bytes, action.bytes + action.length);
  SessionWorld other(NATPROBE_JOB_BEHAVIOR, 2);
  ASSERT_EQ(other.Start(), NATPROBE_OK);
  natprobe_action otherAction{};
  otherAction.struct_size = sizeof otherAction;
  ASSERT_EQ(natprobe_session_poll(other.session, 0, &otherAction), NATPROBE_OK);
  const Bytes othersAnswer =
      AnswerTo(Bytes(otherAction.bytes, otherAction.bytes + otherAction.length), WorldPrimary);
  SessionWorld lifetime(NATPROBE_JOB_LIFETIME, 3);
  ASSERT_EQ(lifetime.Start(), NATPROBE_OK);

  natprobe_session* s = world.session;
  const natprobe_endpoint server = CEndpoint(WorldPrimary);
  const natprobe_endpoint noFamily{};
  const Bytes garbage = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1,  2,
                         3,    4,    5,    6,    7,    8,    9,    10,   11, 12};
  const Bytes classicRequest = {0x00, 0x01, 0x00, 0x00, 1,  2,  3,  4,  5,  6,
                                7,    8,    9,    10,   11, 12, 13, 14, 15, 16};
  const Bytes marked = [&] {  // our own ID, but the first two bits set
    Bytes bytes = AnswerTo(request, WorldPrimary);
    bytes[0] |= 0x80;
    return bytes;
  }();
  std::vector<unsigned char> memory(natprobe_session_size(NATPROBE_JOB_BEHAVIOR) + 64);
  natprobe_session* out = nullptr;
  natprobe_config config = world.config;
  const auto init = [&](natprobe_config changed, std::size_t size = 0) {
    return natprobe_session_init(memory.data() + 1, size != 0 ? size : memory.size() - 1, &changed,
                                 0, &out);
  };
  const auto with = [&](std::function<void(natprobe_config&)> change) {
    natprobe_config changed = config;
    change(changed);
    return changed;
  };
  natprobe_behavior_result behaviorResult;
  natprobe_behavior_result_init(&behaviorResult);
  natprobe_lifetime_result lifetimeResult;
  natprobe_lifetime_result_init(&lifetimeResult);
  natprobe_mapped_result mappedResult;
  natprobe_mapped_result_init(&mappedResult);
  natprobe_action shortAction{};
  shortAction.struct_size = 4;
  int owned = 0;

  const MisuseCase cases[] = {
      {"init: null memory",
       [&] { return natprobe_session_init(nullptr, 100000, &config, 0, &out); },
       NATPROBE_E_INVALID_ARGUMENT},
      {"init: null config",
       [&] { return natprobe_session_init(memory.data(), memory.size(), nullptr, 0, &out); },
       NATPROBE_E_INVALID_ARGUMENT},
      {"init: null session pointer",
       [&] { return natprobe_session_init(memory.data(), memory.size(), &config, 0, nullptr); },
       NATPROBE_E_INVALID_ARGUMENT},
      {"init: struct_size too small",
       [&] { return init(with([](auto& c) { c.struct_size = 8; })); }, NATPROBE_E_STRUCT_SIZE},
      {"init: a config of 1.0 less one byte",
       [&] {
         return init(
             with([](auto& c) { c.struct_size = offsetof(natprobe_config, skip_hairpin) - 1; }));
       },
       NATPROBE_E_STRUCT_SIZE},
      {"init: skip_hairpin neither 0 nor 1",
       [&] { return init(with([](auto& c) { c.skip_hairpin = 2; })); },
       NATPROBE_E_INVALID_ARGUMENT},
      {"init: memory one byte short",
       [&] { return init(config, natprobe_session_size(NATPROBE_JOB_BEHAVIOR) - 1); },
       NATPROBE_E_BUFFER_TOO_SMALL},
      {"init: unknown job", [&] { return init(with([](auto& c) { c.job = 9; })); },
       NATPROBE_E_INVALID_ARGUMENT},
      {"init: no server", [&] { return init(with([](auto& c) { c.server = {}; })); },
       NATPROBE_E_INVALID_ARGUMENT},
      {"init: server port 0", [&] { return init(with([](auto& c) { c.server.port = 0; })); },
       NATPROBE_E_INVALID_ARGUMENT},
      {"init: a family that is none",
       [&] { return init(with([](auto& c) { c.server.family = 5; })); },
       NATPROBE_E_INVALID_ARGUMENT},
      {"init: discovery with one socket",
       [&] { return init(with([](auto& c) { c.socket_count = 1; })); },
       NATPROBE_E_INVALID_ARGUMENT},
      {"init: lifetime with 33 sockets",
       [&] {
         return init(with([](auto& c) {
           c.job = NATPROBE_JOB_LIFETIME;
           c.socket_count = 33;
         }));
       },
       NATPROBE_E_INVALID_ARGUMENT},
      {"init: lifetime_max_ms below a second",
       [&] { return init(with([](auto& c) { c.lifetime_max_ms = 999; })); },
       NATPROBE_E_INVALID_ARGUMENT},
      {"init: unaligned memory is fine", [&] { return init(config); }, NATPROBE_OK},
      {"poll: null session", [&] { return natprobe_session_poll(nullptr, 0, &action); },
       NATPROBE_E_INVALID_ARGUMENT},
      {"poll: null action", [&] { return natprobe_session_poll(s, 2000, nullptr); },
       NATPROBE_E_INVALID_ARGUMENT},
      {"poll: action struct_size too small",
       [&] { return natprobe_session_poll(s, 2000, &shortAction); }, NATPROBE_E_STRUCT_SIZE},
      {"poll: time going backwards", [&] { return natprobe_session_poll(s, 999, &action); },
       NATPROBE_E_INVALID_ARGUMENT},
      {"poll: garbage for a session",
       [&] {
         std::vector<unsigned char> junk(4096, 0x5A);
         return natprobe_session_poll(reinterpret_cast<natprobe_session*>(junk.data()), 0, &action);
       },
       NATPROBE_E_INVALID_ARGUMENT},
      {"owns: null bytes", [&] { return natprobe_session_owns(s, nullptr, 20, &owned); },
       NATPROBE_E_INVALID_ARGUMENT},
      {"owns: null answer",
       [&] { return natprobe_session_owns(s, request.data(), request.size(), nullptr); },
       NATPROBE_E_INVALID_ARGUMENT},
      {"receive: null sender",
       [&] {
         return natprobe_session_receive(s, 2000, 0, nullptr, garbage.data(), garbage.size());
       },
       NATPROBE_E_INVALID_ARGUMENT},
      {"receive: a sender of no family",
       [&] {
         return natprobe_session_receive(s, 2000, 0, &noFamily, garbage.data(), garbage.size());
       },
       NATPROBE_E_INVALID_ARGUMENT},
      {"receive: socket index out of range",
       [&] {
         return natprobe_session_receive(s, 2000, 2, &server, garbage.data(), garbage.size());
       },
       NATPROBE_E_INVALID_ARGUMENT},
      {"receive: time going backwards",
       [&] { return natprobe_session_receive(s, 10, 0, &server, request.data(), request.size()); },
       NATPROBE_E_INVALID_ARGUMENT},
      {"receive: an unknown transaction ID",
       [&] {
         return natprobe_session_receive(s, 2000, 0, &server, garbage.data(), garbage.size());
       },
       NATPROBE_E_NOT_OURS},
      {"receive: a classic message",
       [&] {
         return natprobe_session_receive(s, 2000, 0, &server, classicRequest.data(),
                                         classicRequest.size());
       },
       NATPROBE_E_NOT_OURS},
      {"receive: the first two bits set",
       [&] { return natprobe_session_receive(s, 2000, 0, &server, marked.data(), marked.size()); },
       NATPROBE_E_NOT_OURS},
      {"receive: another session's answer",
       [&] {
         return natprobe_session_receive(s, 2000, 0, &server, othersAnswer.data(),
                                         othersAnswer.size());
       },
       NATPROBE_E_NOT_OURS},
      {"receive: every prefix of our own answer but the whole",
       [&] {
         const Bytes answer = AnswerTo(request, WorldPrimary);
         for (std::size_t n = 0; n < 20; ++n) {
           const int status = natprobe_session_receive(s, 2000, 0, &server, answer.data(), n);
           if (status != NATPROBE_E_NOT_OURS) return status;
         }
         return static_cast<int>(NATPROBE_E_NOT_OURS);
       },
       NATPROBE_E_NOT_OURS},
      {"sent: no SEND outstanding", [&] { return natprobe_session_sent(lifetime.session, 0, 1); },
       NATPROBE_E_BAD_STATE},
      {"result: before done", [&] { return natprobe_session_behavior_result(s, &behaviorResult); },
       NATPROBE_E_BAD_STATE},
      {"result: the lifetime job's of a discovery",
       [&] { return natprobe_session_lifetime_result(s, &lifetimeResult); }, NATPROBE_E_WRONG_JOB},
      {"result: the mapped job's of a discovery",
       [&] { return natprobe_session_mapped_result(s, &mappedResult); }, NATPROBE_E_WRONG_JOB},
      {"result: discovery's of a lifetime test",
       [&] { return natprobe_session_behavior_result(lifetime.session, &behaviorResult); },
       NATPROBE_E_WRONG_JOB},
      {"result: struct_size too small",
       [&] {
         natprobe_session_cancel(lifetime.session, 0);
         natprobe_lifetime_result small = lifetimeResult;
         small.struct_size = 8;
         return natprobe_session_lifetime_result(lifetime.session, &small);
       },
       NATPROBE_E_STRUCT_SIZE},
      {"receive: after done",
       [&] {
         const Bytes answer = AnswerTo(request, WorldPrimary);
         natprobe_session_cancel(other.session, 0);
         return natprobe_session_receive(other.session, 0, 0, &server, othersAnswer.data(),
                                         othersAnswer.size());
       },
       NATPROBE_E_BAD_STATE},
      {"cancel: time going backwards", [&] { return natprobe_session_cancel(s, 5); },
       NATPROBE_E_INVALID_ARGUMENT},
  };
  for (const MisuseCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), c.status);
  }
  // None of it disturbed the session: its own answer still counts.
  const Bytes answer = AnswerTo(request, world.network.Local(0));
  ASSERT_EQ(natprobe_session_owns(s, answer.data(), answer.size(), &owned), NATPROBE_OK);
  EXPECT_EQ(owned, 1);
  EXPECT_EQ(natprobe_session_receive(s, 2000, 0, &server, answer.data(), answer.size()),
            NATPROBE_OK);
  ASSERT_EQ(natprobe_session_cancel(s, 3000), NATPROBE_OK);
  ASSERT_EQ(natprobe_session_behavior_result(s, &behaviorResult), NATPROBE_OK);
  EXPECT_EQ(behaviorResult.tests[NATPROBE_TEST_MAPPING_1].state, NATPROBE_TEST_ANSWERED);
  EXPECT_EQ(behaviorResult.udp_answered, 1u);
}

// Sessions share nothing: many at once on many threads give the same result
// each (the thread sanitizer stage runs this too).
TEST(DiscoverySessionThreads, ManySessionsRunAtOnce) {
  constexpr int Threads = 8;
  constexpr int RunsEach = 4;
  std::vector<natprobe_behavior_result> results(Threads * RunsEach);
  std::vector<std::thread> threads;
  for (int t = 0; t < Threads; ++t) {
    threads.emplace_back([t, &results] {
      for (int r = 0; r < RunsEach; ++r) {
        SessionWorld world(NATPROBE_JOB_BEHAVIOR, 2);
        natprobe_behavior_result& result = results[static_cast<std::size_t>(t * RunsEach + r)];
        natprobe_behavior_result_init(&result);
        if (world.Start() != NATPROBE_OK || world.Run() < 0) continue;
        natprobe_session_behavior_result(world.session, &result);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const natprobe_behavior_result& result : results) {
    EXPECT_EQ(result.end, static_cast<std::uint32_t>(NATPROBE_END_COMPLETED));
    EXPECT_EQ(result.classic_type, static_cast<std::uint32_t>(NatOpenInternet));
  }
}

}  // namespace
}  // namespace natprobe::testing
