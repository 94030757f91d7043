// Time exceeded from a real router: three network namespaces the test makes,
// client - router - server, joined by veth pairs, over IPv4 and IPv6. The
// client is a child process of the test in a namespace of its own; the router
// and the server namespaces are held by two processes of that child's, which
// end with it. Nothing can leave the namespaces. Needs root (or CAP_SYS_ADMIN
// and CAP_NET_ADMIN); skipped otherwise.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "binding_answer.h"
#include "check/hop_probe.h"
#include "net/ip_text.h"
#include "net/socket_layer.h"
#include "net/unique_socket.h"
#include "own_namespace.h"

namespace natprobe {
namespace {

constexpr unsigned ChildSeconds = 30;  // a hung child is killed, not waited for
constexpr std::uint16_t ServerPort = 3478;

IpEndpoint Endpoint(const char* text, std::uint16_t port) {
  IpAddress address{};
  EXPECT_TRUE(ParseIpLiteral(text, address)) << text;
  return IpEndpoint{address, port};
}

bool RunCommand(const char* command) {
  const int status = std::system(command);
  if (status != 0) std::printf("'%s' failed with status %d\n", command, status);
  return status == 0;
}

// A process in a network namespace of its own that holds it until its pipe
// closes; with serve, a binding server on port 3478 of both families there.
struct NamespaceHolder {
  pid_t pid = -1;
  int control = -1;  // closing it ends the holder

  bool Start(bool serve) {
    int ready[2];
    int hold[2];
    if (::pipe(ready) != 0 || ::pipe(hold) != 0) return false;
    pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      ::alarm(ChildSeconds);
      if (::unshare(CLONE_NEWNET) != 0) ::_exit(1);
      Hold(ready[1], hold[0], serve);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    control = hold[1];
    char byte = 0;
    const bool started = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    return started;
  }

  // Reads the control pipe and, when serving, answers every binding request:
  // bounded by the alarm and by the pipe, which the test closes when done.
  static void Hold(int ready, int hold, bool serve) {
    UniqueSocket v4;
    UniqueSocket v6;
    if (serve) {
      v4.reset(BindUdpEndpoint(Endpoint("0.0.0.0", ServerPort)));
      v6.reset(BindUdpEndpoint(Endpoint("::", ServerPort)));
    }
    const char byte = 1;
    if (::write(ready, &byte, 1) != 1) return;
    ::close(ready);
    pollfd waits[3] = {{hold, POLLIN, 0},
                       {static_cast<int>(v4.get()), POLLIN, 0},
                       {static_cast<int>(v6.get()), POLLIN, 0}};
    for (int round = 0; round < 1000; ++round) {
      if (::poll(waits, 3, 1000) < 0 && errno != EINTR) return;
      if (waits[0].revents != 0) return;  // the test closed its end
      for (int i = 1; i < 3; ++i) {
        if (waits[i].revents == 0) continue;
        const SocketHandle socket = i == 1 ? v4.get() : v6.get();
        std::uint8_t buffer[DatagramBufferSize];
        IpEndpoint from{};
        const int count = ReceiveFromEndpoint(socket, buffer, from);
        if (count <= 0 || !test::IsModernBindingRequest(buffer, static_cast<std::size_t>(count)))
          continue;
        const auto answer = test::BindingAnswer(buffer, test::AnswerKind::Success, from);
        SendToEndpoint(socket, answer.data(), answer.size(), from);
      }
    }
  }

  void Stop() {
    if (control >= 0) ::close(control);
    control = -1;
    if (pid > 0) {
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
    pid = -1;
  }
  ~NamespaceHolder() { Stop(); }
};

// client (10.1.0.2, fd00:1::2) - router (10.1.0.1 | 10.2.0.1, fd00:1::1 |
// fd00:2::1, forwarding) - server (10.2.0.2, fd00:2::2). Each end of a link
// takes the defaults of the namespace it is made in, so duplicate detection is
// switched off in all three first, for the link-local addresses too: until its
// link-local address is usable a router sends no neighbour solicitation for
// what it forwards. The IPv6 neighbours are written in, with the links' MAC
// addresses: on new links the first solicitations go unanswered for about a
// second. One ip process per namespace reads its commands from a batch.
constexpr const char* QuickNeighbours = "echo 0 > /proc/sys/net/ipv6/conf/default/accept_dad";

void BuildPath(const NamespaceHolder& router, const NamespaceHolder& server) {
  const int r = static_cast<int>(router.pid);
  const int v = static_cast<int>(server.pid);
  char command[2048];
  std::snprintf(command, sizeof command,
                "%s && nsenter -t %d -n sh -c \"%s\" && nsenter -t %d -n sh -c \"%s\"",
                QuickNeighbours, r, QuickNeighbours, v, QuickNeighbours);
  ASSERT_TRUE(RunCommand(command));
  std::snprintf(command, sizeof command,
                "printf '%%s\\n' 'link set lo up' "
                "'link add hp0 address 02:00:00:00:01:02 type veth peer name hp1 "
                "address 02:00:00:00:01:01 netns %d' "
                "'neigh add fd00:1::1 lladdr 02:00:00:00:01:01 dev hp0 nud permanent' "
                "'addr add 10.1.0.2/24 dev hp0' 'addr add fd00:1::2/64 dev hp0 nodad' "
                "'link set hp0 up' 'route add default via 10.1.0.1' "
                "'route add default via fd00:1::1' | ip -batch -",
                r);
  ASSERT_TRUE(RunCommand(command));
  std::snprintf(command, sizeof command,
                "nsenter -t %d -n sh -c \""
                "echo 1 > /proc/sys/net/ipv4/ip_forward && "
                "echo 1 > /proc/sys/net/ipv6/conf/all/forwarding && "
                "printf '%%s\\n' 'link set lo up' 'link add hp2 address 02:00:00:00:02:01 type "
                "veth peer name hp3 "
                "address 02:00:00:00:02:02 netns %d' "
                "'neigh add fd00:1::2 lladdr 02:00:00:00:01:02 dev hp1 nud permanent' "
                "'neigh add fd00:2::2 lladdr 02:00:00:00:02:02 dev hp2 nud permanent' "
                "'addr add 10.1.0.1/24 dev hp1' 'addr add 10.2.0.1/24 dev hp2' "
                "'addr add fd00:1::1/64 dev hp1 nodad' 'addr add fd00:2::1/64 dev hp2 nodad' "
                "'link set hp1 up' 'link set hp2 up' | ip -batch -\"",
                r, v);
  ASSERT_TRUE(RunCommand(command));
  std::snprintf(command, sizeof command,
                "nsenter -t %d -n sh -c \"printf '%%s\\n' 'link set lo up' "
                "'addr add 10.2.0.2/24 dev hp3' 'addr add fd00:2::2/64 dev hp3 nodad' "
                "'neigh add fd00:2::1 lladdr 02:00:00:00:02:01 dev hp3 nud permanent' "
                "'link set hp3 up' 'route add default via 10.2.0.1' "
                "'route add default via fd00:2::1' | ip -batch -\"",
                v);
  ASSERT_TRUE(RunCommand(command));
}

struct PathCase {
  const char* wildcard;
  const char* server;
  const char* router;
};
const PathCase Paths[] = {{"0.0.0.0", "10.2.0.2", "10.1.0.1"}, {"::", "fd00:2::2", "fd00:1::1"}};

TEST(HopNamespace, TheRouterReportsTheFirstHopAndTheServerAnswersTheSecond) {
  test::RunInOwnNamespace([] {
    NamespaceHolder router;
    NamespaceHolder server;
    ASSERT_TRUE(router.Start(false));
    ASSERT_TRUE(server.Start(true));
    BuildPath(router, server);
    for (const PathCase& c : Paths) {
      SCOPED_TRACE(c.server);
      const IpEndpoint to = Endpoint(c.server, ServerPort);
      // The socket layer: a datagram with a hop limit of 1 dies at the router,
      // and the report names its destination and the router.
      UniqueSocket socket(BindUdpEndpoint(Endpoint(c.wildcard, 0)));
      ASSERT_TRUE(socket);
      ASSERT_TRUE(EnableErrorReports(socket.get()));
      ASSERT_TRUE(SetUnicastHopLimit(socket.get(), 1));
      const std::uint8_t bytes[] = {0, 1};
      ASSERT_EQ(NetOutcome::Ok, SendWithReport(socket.get(), bytes, sizeof bytes, to).outcome);
      const SocketHandle handle = socket.get();
      bool readable = false;
      ASSERT_EQ(1, WaitReadable(&handle, &readable, 1, 5'000'000)) << "no report in 5 s";
      std::uint8_t buffer[DatagramBufferSize];
      const NetReport report = ReceiveWithReport(socket.get(), buffer);
      EXPECT_EQ(NetOutcome::TimeExceeded, report.outcome) << "error " << report.platformError;
      EXPECT_EQ(to, report.peer);
      EXPECT_EQ(Endpoint(c.router, 0).address, report.reporter);

      StopFlag stop;
      const auto start = std::chrono::steady_clock::now();
      const HopProbeResult result = ProbeHops(to, MaxProbedHops, 3000, stop);
      const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
          std::chrono::steady_clock::now() - start);
      std::printf("%s: %s (%.1f ms)\n", c.server, result.detail,
                  static_cast<double>(took.count()) / 1000.0);
      EXPECT_TRUE(result.supported);
      EXPECT_TRUE(result.reachedServer) << result.detail;
      EXPECT_EQ(2, result.serverHop);
      ASSERT_EQ(2, result.count);
      EXPECT_EQ(1, result.hops[0].hopLimit);
      EXPECT_TRUE(result.hops[0].reported);
      EXPECT_EQ(Endpoint(c.router, 0).address, result.hops[0].router);
      EXPECT_EQ(AddressKind::Private, result.hops[0].kind);
      EXPECT_EQ(2, result.hops[1].hopLimit);
      EXPECT_FALSE(result.hops[1].reported) << "the server's hop is no router's";
    }
  });
}

// A namespace with nothing but loopback has no route to the server: every
// send is refused, and the probe says so instead of waiting for answers.
TEST(HopNamespace, NoRouteEndsTheProbeAtOnce) {
  test::RunInOwnNamespace([] {
    ASSERT_TRUE(RunCommand("ip link set lo up"));
    StopFlag stop;
    const HopProbeResult result = ProbeHops(Endpoint("10.2.0.2", ServerPort), 4, 3000, stop);
    EXPECT_FALSE(result.reachedServer);
    EXPECT_EQ(4, result.count);
    EXPECT_NE(nullptr, std::strstr(result.detail, "no request could be sent")) << result.detail;
  });
}

}  // namespace
}  // namespace natprobe
