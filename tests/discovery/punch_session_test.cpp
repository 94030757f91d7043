// The punch through the discovery library's C API: the code and its keys, the
// signed candidate lists, and two punch sessions driven against each other in
// memory (no socket: a pump hands each SEND to the other session's receive).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "natprobe_discovery.h"

namespace {

// The struct starts zeroed, so the address bytes past the first four stay 0. Same compares the
// whole array, so it relies on this when it sets an endpoint built here against one the library
// filled in.
natprobe_endpoint V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                     std::uint16_t port) {
  natprobe_endpoint endpoint{};
  endpoint.family = NATPROBE_FAMILY_IPV4;
  endpoint.address[0] = a;
  endpoint.address[1] = b;
  endpoint.address[2] = c;
  endpoint.address[3] = d;
  endpoint.port = port;
  return endpoint;
}

// Compared field by field and over the full address array, so two IPv4 endpoints match only if
// their unused tail bytes match too.
bool Same(const natprobe_endpoint& a, const natprobe_endpoint& b) {
  return a.family == b.family && a.port == b.port &&
         std::memcmp(a.address, b.address, sizeof a.address) == 0;
}

TEST(PunchApi, CodesNormalizeAndGiveTheSameKeysInEveryTypedForm) {
  char code[NATPROBE_RENDEZVOUS_CODE_SIZE];
  ASSERT_EQ(natprobe_rendezvous_code_make(code, sizeof code), NATPROBE_OK);
  // Ten letters and one dash, five on each side: 5 + 1 + 5 = 11, with the terminator on top.
  EXPECT_EQ(std::strlen(code), 11u);
  EXPECT_EQ(code[5], '-');
  char small[NATPROBE_RENDEZVOUS_CODE_SIZE - 1];
  EXPECT_EQ(natprobe_rendezvous_code_make(small, sizeof small), NATPROBE_E_BUFFER_TOO_SMALL);

  char canonical[NATPROBE_RENDEZVOUS_CODE_LETTERS + 1];
  // The canonical form folds to upper case and drops the dash, so it needs only the letters and
  // the terminator: 10 + 1 = 11 bytes here.
  ASSERT_EQ(natprobe_rendezvous_code_normalize("7kq2m-x9d4f", canonical, sizeof canonical),
            NATPROBE_OK);
  EXPECT_STREQ(canonical, "7KQ2MX9D4F");
  // Ten bytes hold the letters but not the terminator, so the call must refuse rather than cut the
  // code or leave it unterminated.
  EXPECT_EQ(natprobe_rendezvous_code_normalize("7KQ2MX9D4F", canonical, 10),
            NATPROBE_E_BUFFER_TOO_SMALL);
  // One rule is broken at a time: nothing at all, nine letters, eleven letters, a letter outside
  // the alphabet (U), and a separator other than the dash.
  for (const char* bad : {"", "7KQ2M-X9D4", "7KQ2M-X9D4FF", "7KQ2M-X9D4U", "7KQ2M_X9D4F"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(natprobe_rendezvous_code_normalize(bad, canonical, sizeof canonical),
              NATPROBE_E_INVALID_ARGUMENT);
  }

  // I and L are read as 1, O as 0: a code misread by a person still meets.
  natprobe_rendezvous_key_set typed{};
  // The caller must fill in struct_size before the call; the smaller size tried at the end of this
  // test is refused.
  typed.struct_size = sizeof typed;
  natprobe_rendezvous_key_set read{};
  read.struct_size = sizeof read;
  ASSERT_EQ(natprobe_rendezvous_keys("1kq2m-x9d0f", &typed), NATPROBE_OK);
  ASSERT_EQ(natprobe_rendezvous_keys("LKQ2MX9DOF", &read), NATPROBE_OK);
  // Both sets began zeroed and carry the same struct_size, so one comparison of the whole struct
  // covers the ID and the keys together.
  EXPECT_EQ(std::memcmp(&typed, &read, sizeof typed), 0);
  // Three different keys: the server, which learns the ID, learns no other.
  EXPECT_NE(std::memcmp(typed.server_key, typed.peer_key, NATPROBE_KEY_SIZE), 0);
  natprobe_rendezvous_key_set other{};
  other.struct_size = sizeof other;
  // Only the last letter differs from the typed code (G for F), yet both the peer key and the ID
  // must change.
  ASSERT_EQ(natprobe_rendezvous_keys("1KQ2MX9D0G", &other), NATPROBE_OK);
  EXPECT_NE(std::memcmp(typed.peer_key, other.peer_key, NATPROBE_KEY_SIZE), 0);
  EXPECT_NE(std::memcmp(typed.id, other.id, NATPROBE_RENDEZVOUS_ID_SIZE), 0);

  other.struct_size = sizeof other - 1;
  EXPECT_EQ(natprobe_rendezvous_keys("1KQ2MX9D0G", &other), NATPROBE_E_STRUCT_SIZE);
  // The right size is put back first, so that the refusal of the next call can come only from the
  // code.
  other.struct_size = sizeof other;
  EXPECT_EQ(natprobe_rendezvous_keys("not a code", &other), NATPROBE_E_INVALID_ARGUMENT);
}

// The list under test is count copies of one candidate, so a case needs no array of its own.
// Repeats are allowed by the writer: eight equal entries are expected to pass.
struct CandidateCase {
  const char* name;
  std::uint32_t role;
  natprobe_candidate candidate;
  std::uint32_t count;  // of copies of candidate
  int status;
};

TEST(PunchApi, CandidateListsKeepTheirLayoutsRules) {
  // A fixed key is enough, as these cases look at the status and the length and don't check the
  // signature.
  std::uint8_t key[NATPROBE_KEY_SIZE] = {7};
  // The address stays all zeros while the family and port are valid, so only the address can be
  // the reason for the refusal.
  natprobe_endpoint wildcard{};
  wildcard.family = NATPROBE_FAMILY_IPV4;
  wildcard.port = 4000;
  // Each refused case departs from the first accepted one in a single respect: the count, the
  // role, the kind, the port or the address. The unknown kind is the host kind with a higher bit
  // set, so a writer that looked at the low byte alone would wrongly take it.
  const CandidateCase cases[] = {
      {"one host candidate",
       NATPROBE_ROLE_MAKER,
       {NATPROBE_CANDIDATE_HOST, V4(10, 0, 0, 1, 4000)},
       1,
       NATPROBE_OK},
      {"eight, the most",
       NATPROBE_ROLE_TAKER,
       {NATPROBE_CANDIDATE_SERVER_REFLEXIVE, V4(203, 0, 113, 9, 4000)},
       8,
       NATPROBE_OK},
      {"none at all",
       NATPROBE_ROLE_MAKER,
       {NATPROBE_CANDIDATE_HOST, V4(10, 0, 0, 1, 4000)},
       0,
       NATPROBE_OK},
      {"nine",
       NATPROBE_ROLE_MAKER,
       {NATPROBE_CANDIDATE_HOST, V4(10, 0, 0, 1, 4000)},
       9,
       NATPROBE_E_INVALID_ARGUMENT},
      {"a role of neither",
       2,
       {NATPROBE_CANDIDATE_HOST, V4(10, 0, 0, 1, 4000)},
       1,
       NATPROBE_E_INVALID_ARGUMENT},
      {"peer-reflexive, never listed",
       NATPROBE_ROLE_MAKER,
       {NATPROBE_CANDIDATE_PEER_REFLEXIVE, V4(10, 0, 0, 1, 4000)},
       1,
       NATPROBE_E_INVALID_ARGUMENT},
      {"an unknown kind",
       NATPROBE_ROLE_MAKER,
       {0x100 | NATPROBE_CANDIDATE_HOST, V4(10, 0, 0, 1, 4000)},
       1,
       NATPROBE_E_INVALID_ARGUMENT},
      {"port 0",
       NATPROBE_ROLE_MAKER,
       {NATPROBE_CANDIDATE_HOST, V4(10, 0, 0, 1, 0)},
       1,
       NATPROBE_E_INVALID_ARGUMENT},
      {"the wildcard",
       NATPROBE_ROLE_MAKER,
       {NATPROBE_CANDIDATE_HOST, wildcard},
       1,
       NATPROBE_E_INVALID_ARGUMENT},
      {"multicast",
       NATPROBE_ROLE_MAKER,
       {NATPROBE_CANDIDATE_HOST, V4(224, 0, 0, 1, 4000)},
       1,
       NATPROBE_E_INVALID_ARGUMENT},
  };
  for (const CandidateCase& c : cases) {
    SCOPED_TRACE(c.name);
    // With a count of 0 the vector is empty and data() may be null; the call must still succeed
    // and write a list of header and tag only.
    std::vector<natprobe_candidate> list(c.count, c.candidate);
    std::uint8_t bytes[NATPROBE_MAX_CANDIDATE_BYTES];
    // Preset to a value no case expects, so a 0 after a refusal proves that the call itself
    // cleared it.
    std::size_t written = 99;
    EXPECT_EQ(
        natprobe_candidates_write(c.role, key, list.data(), c.count, bytes, sizeof bytes, &written),
        c.status);
    if (c.status != NATPROBE_OK) {
      EXPECT_EQ(written, 0u);
      continue;
    }
    // Header and tag (26 bytes), 8 per IPv4 candidate.
    EXPECT_EQ(written, 26u + 8u * c.count);
    // A buffer one byte short is refused, but the full length is still reported, so a caller can
    // size its buffer from the failure. One IPv4 candidate needs 26 + 8 = 34 bytes, eight need 26
    // + 64 = 90.
    std::size_t needed = 0;
    EXPECT_EQ(
        natprobe_candidates_write(c.role, key, list.data(), c.count, bytes, written - 1, &needed),
        NATPROBE_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(needed, written);
  }
}

// One host of the pair: its socket, its list, its session in its own memory.
struct Host {
  natprobe_endpoint local;
  std::uint8_t list[NATPROBE_MAX_CANDIDATE_BYTES];
  std::size_t listLength = 0;
  // Holds the session itself, so it must not be resized or freed while the session pointer is in
  // use.
  std::vector<std::uint8_t> memory;
  natprobe_session* session = nullptr;
  // Set by Drain on DONE. From then on the host is neither polled nor handed datagrams, and Run
  // ignores its wakeAt.
  bool done = false;
  // An absolute time in microseconds on the clock that Run passes in, not a delay.
  std::uint64_t wakeAt = 0;
};

// Use it in order: construct, Start, then Run or Drain, and ReportOf once a host is done. The
// index into hosts is also the role number given to the library, so 1 - role is the other host.
struct PunchPair {
  natprobe_rendezvous_key_set keys{};
  Host hosts[2];
  std::vector<std::uint8_t> lastRequest;  // a check as it went over the wire, for the forgeries

  // Both lists are written here, before any config is built, because ConfigOf needs the peer's
  // list as well as the host's own. The checks are EXPECT because gtest's ASSERT returns from the
  // function, which a constructor or a function with a result can't do.
  explicit PunchPair(const char* code = "7KQ2M-X9D4F") {
    keys.struct_size = sizeof keys;
    EXPECT_EQ(natprobe_rendezvous_keys(code, &keys), NATPROBE_OK);
    hosts[0].local = V4(10, 0, 0, 1, 4000);
    hosts[1].local = V4(10, 0, 0, 2, 5000);
    for (std::uint32_t role = 0; role < 2; ++role) {
      Host& host = hosts[role];
      const natprobe_candidate own{NATPROBE_CANDIDATE_HOST, host.local};
      EXPECT_EQ(natprobe_candidates_write(role, keys.peer_key, &own, 1, host.list, sizeof host.list,
                                          &host.listLength),
                NATPROBE_OK);
    }
  }

  natprobe_punch_config ConfigOf(std::uint32_t role) const {
    natprobe_punch_config config;
    EXPECT_EQ(natprobe_punch_config_init(&config, role), NATPROBE_OK);
    std::memcpy(config.peer_key, keys.peer_key, NATPROBE_KEY_SIZE);
    config.local = hosts[role].local;
    const Host& own = hosts[role];
    const Host& peer = hosts[1 - role];
    std::memcpy(config.own_candidates, own.list, own.listLength);
    config.own_candidates_length = static_cast<std::uint32_t>(own.listLength);
    std::memcpy(config.peer_candidates, peer.list, peer.listLength);
    config.peer_candidates_length = static_cast<std::uint32_t>(peer.listLength);
    // The same endpoint that the peer lists as its host candidate, so the two sources of addresses
    // collapse into one pair; the no-answer test counts on that.
    config.peer_source = peer.local;
    // Milliseconds, whereas the clock in Drain and Run counts microseconds: this budget is
    // 2,000,000 on that clock.
    config.budget_ms = 2000;
    return config;
  }

  void Start(std::uint64_t now) {
    for (std::uint32_t role = 0; role < 2; ++role) {
      Host& host = hosts[role];
      // The library tells how large the block must be. The config below lasts for one pass of the
      // loop only, while the session is polled long after it.
      host.memory.assign(natprobe_session_size(NATPROBE_JOB_PUNCH), 0);
      const natprobe_punch_config config = ConfigOf(role);
      ASSERT_EQ(natprobe_punch_session_init(host.memory.data(), host.memory.size(), &config, now,
                                            &host.session),
                NATPROBE_OK);
    }
  }

  // Polls one host until it waits or is done, handing every SEND to the
  // other host when it is addressed to its socket (deliver false: to no one).
  void Drain(int index, std::uint64_t now, bool deliver) {
    Host& host = hosts[index];
    Host& peer = hosts[1 - index];
    // The bound keeps a session that sends without end from hanging the test. If it is reached,
    // wakeAt keeps its earlier value and Run polls the host again without moving the clock past
    // it.
    for (int step = 0; step < 64 && !host.done; ++step) {
      natprobe_action action{};
      action.struct_size = sizeof action;
      ASSERT_EQ(natprobe_session_poll(host.session, now, &action), NATPROBE_OK);
      if (action.kind == NATPROBE_ACTION_DONE) {
        host.done = true;
        return;
      }
      if (action.kind == NATPROBE_ACTION_WAIT) {
        host.wakeAt = action.wake_at_us;
        return;
      }
      ASSERT_EQ(action.kind, static_cast<std::uint32_t>(NATPROBE_ACTION_SEND));
      EXPECT_EQ(action.socket, 0u);
      // Sends of other lengths leave the stored one alone, so this is the latest 116-byte datagram
      // from either host.
      if (action.length == 116) lastRequest.assign(action.bytes, action.bytes + action.length);
      // A dropped datagram still counts as sent for the session that made it; the loop just goes
      // on to its next action.
      if (!deliver || peer.done || !Same(action.destination, peer.local)) continue;
      int owned = 0;
      ASSERT_EQ(natprobe_session_owns(peer.session, action.bytes, action.length, &owned),
                NATPROBE_OK);
      EXPECT_EQ(owned, 1);
      // The source passed in is the sender's own local endpoint: there is no translator between
      // the two, so each host is seen under the address it listed.
      EXPECT_EQ(
          natprobe_session_receive(peer.session, now, 0, &host.local, action.bytes, action.length),
          NATPROBE_OK);
      peer.wakeAt = now;  // a datagram: the peer is polled again at once
    }
  }

  // Runs both to DONE on one clock; the time it took, or 0 when they never got there.
  std::uint64_t Run(std::uint64_t start, bool deliver) {
    std::uint64_t now = start;
    for (int round = 0; round < 10000; ++round) {
      // Host 0 goes first, so its sends are in before host 1 is polled in the same round. What
      // host 1 sends back sets host 0's wakeAt to now, and the next round handles it without the
      // clock moving.
      for (int i = 0; i < 2; ++i) Drain(i, now, deliver);
      if (hosts[0].done && hosts[1].done) return now - start;
      std::uint64_t next = UINT64_MAX;
      for (const Host& host : hosts) {
        if (!host.done) next = std::min(next, host.wakeAt);
      }
      // The clock jumps straight to the earliest wake time instead of ticking: with wakes at
      // 1,005,000 and 1,020,000 it moves to 1,005,000. The max keeps it from running backwards
      // when a wakeAt lies in the past.
      now = std::max(now, next);
    }
    return 0;
  }

  natprobe_punch_report ReportOf(int index) const {
    natprobe_punch_report report;
    natprobe_punch_report_init(&report);
    EXPECT_EQ(natprobe_punch_result(hosts[index].session, &report), NATPROBE_OK);
    return report;
  }
};

TEST(PunchSession, TwoSessionsPumpedAgainstEachOtherFindTheirPair) {
  PunchPair pair;
  pair.Start(1000000);
  {
    natprobe_punch_report early;
    natprobe_punch_report_init(&early);
    // A result can't be read before the session has ended.
    EXPECT_EQ(natprobe_punch_result(pair.hosts[0].session, &early), NATPROBE_E_BAD_STATE);
  }
  const std::uint64_t took = pair.Run(1000000, true);
  // Run gives 0 for a pair that never finished, so this must hold before the reports are read.
  ASSERT_GT(took, 0u);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const natprobe_punch_report report = pair.ReportOf(i);
    EXPECT_EQ(report.end, static_cast<std::uint32_t>(NATPROBE_END_COMPLETED));
    EXPECT_TRUE(Same(report.remote, pair.hosts[1 - i].local));
    EXPECT_TRUE(Same(report.local, pair.hosts[i].local));
    EXPECT_EQ(report.remote_kind, static_cast<std::uint32_t>(NATPROBE_CANDIDATE_HOST));
    EXPECT_EQ(report.local_kind, static_cast<std::uint32_t>(NATPROBE_CANDIDATE_HOST));
    EXPECT_EQ(report.peer_heard, 1u);
    EXPECT_GE(report.checks_answered, 1u);
    EXPECT_GE(report.requests_answered, 1u);
    // Delivered at once, on the first round of checks.
    EXPECT_LT(report.first_success_ms, 100u);
    EXPECT_GE(report.elapsed_ms, report.first_success_ms);
    // The pump hands over each datagram at most once, so nothing can count as a replay.
    EXPECT_EQ(report.refused_replays, 0u);
  }
}

TEST(PunchSession, WithNoAnswerTheBudgetEndsIt) {
  PunchPair pair;
  pair.Start(0);
  const std::uint64_t took = pair.Run(0, false);
  ASSERT_GT(took, 0u);
  const natprobe_punch_report report = pair.ReportOf(0);
  EXPECT_EQ(report.end, static_cast<std::uint32_t>(NATPROBE_END_NO_ANSWER));
  EXPECT_EQ(report.pairs, 1u);  // the listed host candidate is also the peer's source
  EXPECT_GT(report.checks_sent, 1u);
  EXPECT_EQ(report.checks_answered, 0u);
  // The budget of 2000 ms in microseconds: the session may not give up earlier.
  EXPECT_GE(took, 2000000u);
}

TEST(PunchSession, ForgedDatagramsAreNotOwned) {
  PunchPair pair;
  pair.Start(0);
  pair.Drain(0, 0, false);  // the maker's first check, kept but not delivered
  ASSERT_EQ(pair.lastRequest.size(), 116u);
  const std::vector<std::uint8_t> real = pair.lastRequest;
  natprobe_session* taker = pair.hosts[1].session;
  natprobe_session* maker = pair.hosts[0].session;

  // The same check signed under another code's peer key.
  PunchPair stranger("AAAAA-BBBBB");
  // The stranger has the same endpoints, roles and start time as the real pair, so its check comes
  // from the same setup under different keys.
  stranger.Start(0);
  stranger.Drain(0, 0, false);
  ASSERT_EQ(stranger.lastRequest.size(), 116u);

  std::vector<std::uint8_t> flipped = real;
  flipped[40] ^= 0x01;  // inside the USERNAME, under the signature
  const std::vector<std::uint8_t> cut(real.begin(), real.end() - 1);
  const struct {
    const char* name;
    natprobe_session* session;
    std::vector<std::uint8_t> bytes;
    int owned;
  } cases[] = {
      {"the real check, at its receiver", taker, real, 1},
      {"the real check, sent back to its sender", maker, real, 0},
      {"one bit changed", taker, flipped, 0},
      {"one byte short", taker, cut, 0},
      {"signed under another code", taker, stranger.lastRequest, 0},
      {"not STUN at all", taker, std::vector<std::uint8_t>(116, 0x41), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Not being owned isn't an error: the call returns OK and puts the answer in the out value.
    // Starting from -1 shows that a 0 was really written.
    int owned = -1;
    ASSERT_EQ(natprobe_session_owns(c.session, c.bytes.data(), c.bytes.size(), &owned),
              NATPROBE_OK);
    EXPECT_EQ(owned, c.owned);
    // Receive must reach the same verdict as owns. The owned check is not fed in, so the later
    // cases meet a taker that has taken in nothing.
    if (c.owned == 0) {
      EXPECT_EQ(natprobe_session_receive(c.session, 0, 0, &pair.hosts[0].local, c.bytes.data(),
                                         c.bytes.size()),
                NATPROBE_E_NOT_OURS);
    }
  }
}

TEST(PunchSession, InitRefusesWhatItCannotRunOn) {
  PunchPair pair;
  const std::size_t size = natprobe_session_size(NATPROBE_JOB_PUNCH);
  ASSERT_GT(size, 0u);
  std::vector<std::uint8_t> memory(size);
  natprobe_session* session = nullptr;

  natprobe_punch_config good = pair.ConfigOf(NATPROBE_ROLE_MAKER);
  natprobe_punch_config shortStruct = good;
  shortStruct.struct_size = sizeof shortStruct - 4;
  // Its own list handed back as the other host's: refused by the role under the tag.
  natprobe_punch_config ownAsPeer = good;
  std::memcpy(ownAsPeer.peer_candidates, good.own_candidates, good.own_candidates_length);
  ownAsPeer.peer_candidates_length = good.own_candidates_length;
  // Only the role changes; the lists stay as signed, so each now sits on the wrong side for its
  // role.
  natprobe_punch_config wrongRole = good;
  wrongRole.role = NATPROBE_ROLE_TAKER;
  natprobe_punch_config wrongKey = good;
  wrongKey.peer_key[0] ^= 1;
  natprobe_punch_config cutList = good;
  cutList.peer_candidates_length -= 1;
  natprobe_punch_config longList = good;
  longList.peer_candidates_length = NATPROBE_MAX_CANDIDATE_BYTES + 1;
  natprobe_punch_config badRole = good;
  badRole.role = 2;
  natprobe_punch_config badFamily = good;
  badFamily.local.family = 5;

  // The first row shows that the base config and block size work, so each later refusal comes from
  // the one thing that row changed.
  const struct {
    const char* name;
    const natprobe_punch_config* config;
    std::size_t size;
    int status;
  } cases[] = {
      {"good", &good, size, NATPROBE_OK},
      {"a block one byte too small", &good, size - 1, NATPROBE_E_BUFFER_TOO_SMALL},
      {"a struct_size too small", &shortStruct, size, NATPROBE_E_STRUCT_SIZE},
      {"its own list as the peer's", &ownAsPeer, size, NATPROBE_E_INVALID_ARGUMENT},
      {"the other role", &wrongRole, size, NATPROBE_E_INVALID_ARGUMENT},
      {"another peer key", &wrongKey, size, NATPROBE_E_INVALID_ARGUMENT},
      {"the peer's list cut short", &cutList, size, NATPROBE_E_INVALID_ARGUMENT},
      {"a length past the array", &longList, size, NATPROBE_E_INVALID_ARGUMENT},
      {"a role of neither", &badRole, size, NATPROBE_E_INVALID_ARGUMENT},
      {"an unknown family", &badFamily, size, NATPROBE_E_INVALID_ARGUMENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(natprobe_punch_session_init(memory.data(), c.size, c.config, 0, &session), c.status);
  }
  EXPECT_EQ(natprobe_punch_session_init(nullptr, size, &good, 0, &session),
            NATPROBE_E_INVALID_ARGUMENT);

  // The other jobs' calls and this job's keep apart.
  natprobe_config config;
  // Initialised for another job and then switched by hand, so that the job is the only thing wrong
  // with the config.
  ASSERT_EQ(natprobe_config_init(&config, NATPROBE_JOB_MAPPED), NATPROBE_OK);
  config.job = NATPROBE_JOB_PUNCH;
  EXPECT_EQ(natprobe_session_init(memory.data(), size, &config, 0, &session), NATPROBE_E_WRONG_JOB);
  // Made afresh, since the refused calls above were given the same session pointer and memory.
  ASSERT_EQ(natprobe_punch_session_init(memory.data(), size, &good, 0, &session), NATPROBE_OK);
  // Cancelling ends the session without a single poll, which makes its report readable, with
  // CANCELLED as the end.
  ASSERT_EQ(natprobe_session_cancel(session, 10), NATPROBE_OK);
  natprobe_mapped_result mapped;
  natprobe_mapped_result_init(&mapped);
  EXPECT_EQ(natprobe_session_mapped_result(session, &mapped), NATPROBE_E_WRONG_JOB);
  natprobe_punch_report report;
  natprobe_punch_report_init(&report);
  ASSERT_EQ(natprobe_punch_result(session, &report), NATPROBE_OK);
  EXPECT_EQ(report.end, static_cast<std::uint32_t>(NATPROBE_END_CANCELLED));
  report.struct_size = 8;
  EXPECT_EQ(natprobe_punch_result(session, &report), NATPROBE_E_STRUCT_SIZE);
}

}  // namespace
