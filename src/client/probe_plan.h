// What the classic probe's tests are, in one table: for each test, its TestId,
// the local socket it leaves from, where it goes, the CHANGE-REQUEST it carries
// and what an answer to it means. The state machine sends and credits by this
// table, and the command's report names and explains each test from it; neither
// keeps a list of tests of its own.
#pragma once

#include <cstdint>

namespace natprobe {

// The tests in the order their requests are sent in each cycle; an index into
// ClassicProbePlan and into ProbeReport::tests.
enum ProbeTestIndex : int {
  ProbeTest1 = 0,   // TestId 1: primary socket to the server
  ProbeTest10 = 1,  // TestId 10: primary socket to the changed address
  ProbeTest2 = 2,   // TestId 2: secondary socket to the server, change-IP
  ProbeTest3 = 3,   // TestId 3: secondary socket to the server, change-port
  ProbeTest11 = 4,  // TestId 11: primary socket to its own mapped address (hairpin)
  ProbeTestCount = 5
};

// The probe's two local sockets, two ports apart; the value is the socket's index
// in the driver's transport.
enum class ProbeSocket : std::uint8_t {
  Primary = 0,
  Secondary = 1,
};

// Where a test's requests go. Every destination but the server comes from the
// first answer to test 1, so those tests are due only once it has arrived and
// named an address the destination rule allows (MaySendOnServersWord); the
// mapped address, moreover, only once test 10's answer saw the same one.
enum class ProbeDestination : std::uint8_t {
  Server,          // the server the caller named
  ChangedAddress,  // the CHANGED-ADDRESS of test 1's answer: the server's second address
  MappedAddress,   // the MAPPED-ADDRESS of test 1's answer: this host's public endpoint
};

// What an answer to a test tells about the path, and so what the machine does
// with it. Silence means the opposite, except where noted.
enum class ProbeMeaning : std::uint8_t {
  // The server can be reached: its MAPPED-ADDRESS is the public endpoint and its
  // CHANGED-ADDRESS the server's second address. Silence: UDP is blocked, or no
  // server of this format listens there. Restarts the cycle count.
  Mapping,
  // The mapping the server's second address sees: the same as test 1's, or a new
  // one (a symmetric NAT). Silence says nothing.
  MappingFromElsewhere,
  // A datagram from an address this host has not sent to gets in.
  AddressFiltering,
  // A datagram from another port of an address this host has sent to gets in.
  PortFiltering,
  // A datagram to this host's own public endpoint comes back: the translator
  // hairpins. It does not take part in the decision.
  Hairpin,
};

struct ProbeTestPlan {
  std::uint8_t testId;  // byte 0 of each request's transaction ID
  const char* name;     // what the report calls the test
  ProbeSocket socket;
  ProbeDestination destination;
  // CHANGE-REQUEST. An answer counts only from where the change asked for: from
  // an address other than the server's when changeIp is set, from a port other
  // than the server's when changePort is set. A server that ignores the request
  // would otherwise make every host look open or full cone.
  bool changeIp;
  bool changePort;
  ProbeMeaning meaning;
};

inline constexpr ProbeTestPlan ClassicProbePlan[ProbeTestCount] = {
    {.testId = 1,
     .name = "basic",
     .socket = ProbeSocket::Primary,
     .destination = ProbeDestination::Server,
     .changeIp = false,
     .changePort = false,
     .meaning = ProbeMeaning::Mapping},
    {.testId = 10,
     .name = "other address",
     .socket = ProbeSocket::Primary,
     .destination = ProbeDestination::ChangedAddress,
     .changeIp = false,
     .changePort = false,
     .meaning = ProbeMeaning::MappingFromElsewhere},
    {.testId = 2,
     .name = "change IP",
     .socket = ProbeSocket::Secondary,
     .destination = ProbeDestination::Server,
     .changeIp = true,
     .changePort = false,
     .meaning = ProbeMeaning::AddressFiltering},
    {.testId = 3,
     .name = "change port",
     .socket = ProbeSocket::Secondary,
     .destination = ProbeDestination::Server,
     .changeIp = false,
     .changePort = true,
     .meaning = ProbeMeaning::PortFiltering},
    {.testId = 11,
     .name = "hairpin",
     .socket = ProbeSocket::Primary,
     .destination = ProbeDestination::MappedAddress,
     .changeIp = false,
     .changePort = false,
     .meaning = ProbeMeaning::Hairpin},
};

static_assert(ClassicProbePlan[ProbeTest1].testId == 1 &&
              ClassicProbePlan[ProbeTest10].testId == 10 &&
              ClassicProbePlan[ProbeTest2].testId == 2 &&
              ClassicProbePlan[ProbeTest3].testId == 3 &&
              ClassicProbePlan[ProbeTest11].testId == 11);

// The index of the test whose requests carry testId, or -1.
constexpr int ProbeTestIndexOf(std::uint8_t testId) {
  for (int i = 0; i < ProbeTestCount; ++i) {
    if (ClassicProbePlan[i].testId == testId) return i;
  }
  return -1;
}

// The plan entry of the test that carries testId, or null.
constexpr const ProbeTestPlan* FindProbeTestPlan(std::uint8_t testId) {
  const int index = ProbeTestIndexOf(testId);
  return index < 0 ? nullptr : &ClassicProbePlan[index];
}

}  // namespace natprobe
