// The probe behind a translator: the scripted server reports a mapped address
// that is not on this host (203.0.113.7, a documentation address). The probe
// sends test 11 to that address, so every case runs in a child process inside
// a network namespace of its own with only loopback up: nothing can leave the
// machine. Linux only, as root; otherwise the cases are skipped. Also the
// socket-pair limit, which needs a child process of its own.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "client/nat_probe.h"
#include "natprobe.h"
#include "responder.h"
#include "wire_types.h"

namespace natprobe::testing {
namespace {

bool EnterOwnNetworkNamespace() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  const int control = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (control < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(control, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  up = up && ::ioctl(control, SIOCSIFFLAGS, &request) == 0;
  ::close(control);
  return up;
}

constexpr EndpointAddress Translated{40000, DocumentationNet};
constexpr EndpointAddress TranslatedOther{40002, DocumentationNet};

struct TranslatorCase {
  const char* name;
  ServerBehaviour behaviour;
  int expected;
};

std::vector<TranslatorCase> TranslatorCases() {
  ServerBehaviour all = AnswerAll();
  for (EndpointAddress& m : all.mappedOverride) m = Translated;
  std::vector<TranslatorCase> cases;
  cases.push_back({"full cone", all, NatFullCone});
  ServerBehaviour restricted = all;
  restricted.answer[2] = false;
  cases.push_back({"restricted cone", restricted, NatRestrictedCone});
  ServerBehaviour portRestricted = restricted;
  portRestricted.answer[3] = false;
  cases.push_back({"port-restricted cone", portRestricted, NatPortRestrictedCone});
  ServerBehaviour symmetric = portRestricted;
  symmetric.mappedOverride[2] = TranslatedOther;  // the changed address sees another mapping
  cases.push_back({"symmetric", symmetric, NatSymmetric});
  ServerBehaviour noChanged = portRestricted;
  noChanged.withChanged = false;
  noChanged.mappedOverride[2] = TranslatedOther;  // never asked: test 10 is not sent
  cases.push_back({"no CHANGED-ADDRESS", noChanged, NatPortRestrictedCone});
  // A server that ignores CHANGE-REQUEST would otherwise make this full cone.
  ServerBehaviour ignoresChange = all;
  ignoresChange.honourChange = false;
  cases.push_back({"change request ignored", ignoresChange, NatPortRestrictedCone});
  return cases;
}

template <class Wire>
class ProbeBehindTranslator : public ::testing::Test {};
TYPED_TEST_SUITE(ProbeBehindTranslator, BothWires, WireNames);

TYPED_TEST(ProbeBehindTranslator, Classification) {
  using Wire = TypeParam;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace";
  const std::vector<TranslatorCase> cases = TranslatorCases();
  // Every case in its own child at once; each reports its ProbeReport on a pipe.
  struct Child {
    pid_t pid;
    int pipe;
  };
  std::vector<Child> children;
  for (const TranslatorCase& c : cases) {
    int fds[2];
    ASSERT_EQ(0, ::pipe(fds));
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      if (!EnterOwnNetworkNamespace()) ::_exit(2);
      ProbeReport report{};
      {
        Responder server(ServerBinds<Wire>(), ServerScript<Wire>(c.behaviour));
        if (!server.ok()) ::_exit(3);
        report = RunNatProbe<Wire>(server.endpoint(0), nullptr);
      }
      const bool written = ::write(fds[1], &report, sizeof report) == sizeof report;
      ::_exit(written ? 0 : 4);
    }
    ::close(fds[1]);
    children.push_back({pid, fds[0]});
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    ProbeReport report{};
    const bool read = ::read(children[i].pipe, &report, sizeof report) == sizeof report;
    ::close(children[i].pipe);
    int status = 0;
    ::waitpid(children[i].pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "could not make a network namespace";
    ASSERT_EQ(0, WEXITSTATUS(status));
    ASSERT_TRUE(read);
    EXPECT_EQ(cases[i].expected, report.natType);
    EXPECT_EQ(Translated, report.mappedAddress);
    EXPECT_FALSE(report.mappedIsLocal);
    // A server on loopback cannot vouch for a global public endpoint: test 11
    // is never due (and the namespace has no route off loopback anyway).
    EXPECT_EQ((EndpointAddress{0, 0}), report.tests[ProbeTest11].destination);
    EXPECT_EQ(0, report.tests[ProbeTest11].requestsSent);
    EXPECT_FALSE(report.hairpin);
  }
}

// With no descriptor to spare no socket pair can be bound: the probe must give
// up with NatProbeFailure rather than move up two ports for ever.
TEST(ProbeSocketPair, GivesUpWhenNoPairBinds) {
  int fds[2];
  ASSERT_EQ(0, ::pipe(fds));
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_NOFILE, &none) != 0) ::_exit(2);
    const int results[2] = {StunProbeForNATTypeV1("127.0.0.1:3478"),
                            StunProbeForNATType("127.0.0.1:4000")};
    ::_exit(::write(fds[1], results, sizeof results) == sizeof results ? 0 : 3);
  }
  ::close(fds[1]);
  int results[2] = {};
  const bool read = ::read(fds[0], results, sizeof results) == sizeof results;
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(0, WEXITSTATUS(status));
  ASSERT_TRUE(read);
  EXPECT_EQ(NatProbeFailure, results[0]);
  EXPECT_EQ(NatProbeFailure, results[1]);
}

}  // namespace
}  // namespace natprobe::testing
