// The lookups that must fail, run where they cannot leave the machine: in a
// child process that first moves into a new network namespace with no
// interfaces. Its resolver still reads /etc/hosts, but any DNS query fails at
// once for want of a route. Needs root (or CAP_SYS_ADMIN); skipped otherwise.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "net/resolver.h"
#include "resolver_cases.h"

namespace natprobe {
namespace {

constexpr int NoNamespaceStatus = 77;

// Runs in the child: every case, lookups and all, with a line on the pipe for
// each one that fails. The parent is single-threaded, so the child may allocate.
[[noreturn]] void RunCasesIsolated(int reportFd) {
  if (::unshare(CLONE_NEWNET) != 0) ::_exit(NoNamespaceStatus);
  int failures = 0;
  for (const test::ResolveCase& c : test::ResolveCases()) {
    EndpointAddress result{0xBEEF, 0xDEADBEEF};
    const int got = ResolveServerSpec(c.text.c_str(), c.defaultPort, result);
    const bool ok = got == c.result && (got == 0 || result == c.expected);
    if (ok) continue;
    ++failures;
    char line[256];
    const int length = std::snprintf(line, sizeof line, "%s: result %d, port %u, address 0x%x\n",
                                     c.name, got, result.port, result.address);
    if (length > 0) (void)!::write(reportFd, line, static_cast<std::size_t>(length));
  }
  ::_exit(failures == 0 ? 0 : 1);
}

TEST(ResolveServerSpec, FailedLookupsInAnEmptyNetworkNamespace) {
  int pipeFds[2];
  ASSERT_EQ(0, ::pipe(pipeFds));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0) << std::strerror(errno);
  if (child == 0) {
    ::close(pipeFds[0]);
    RunCasesIsolated(pipeFds[1]);
  }
  ::close(pipeFds[1]);
  std::string report;
  char chunk[512];
  for (ssize_t got; (got = ::read(pipeFds[0], chunk, sizeof chunk)) > 0;)
    report.append(chunk, static_cast<std::size_t>(got));
  ::close(pipeFds[0]);
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == NoNamespaceStatus)
    GTEST_SKIP() << "cannot create a network namespace (needs root): the failing lookups were "
                    "not run, since outside one they would query the DNS server";
  EXPECT_EQ(0, WEXITSTATUS(status)) << report;
}

}  // namespace
}  // namespace natprobe
