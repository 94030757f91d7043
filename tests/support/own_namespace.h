// Runs a test's body in a child process inside a new, empty network namespace
// (Linux, root), so that a test can build routers and links of its own without
// touching the host's. The child's gtest assertions print as usual; its exit
// status tells the parent whether any failed. Without the right to make a
// namespace the test is skipped.
#pragma once

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace natprobe::test {

inline constexpr int NoNamespaceStatus = 77;
inline constexpr unsigned NamespaceChildSeconds = 30;  // a hung child is killed, not waited for

template <typename Body>
void RunInOwnNamespace(Body body) {
  std::fflush(stdout);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0) << std::strerror(errno);
  if (child == 0) {
    ::alarm(NamespaceChildSeconds);
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(NoNamespaceStatus);
    body();
    std::fflush(stdout);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  if (WEXITSTATUS(status) == NoNamespaceStatus)
    GTEST_SKIP() << "cannot create a network namespace (needs root)";
  EXPECT_EQ(0, WEXITSTATUS(status)) << "the child's failures are printed above";
}

}  // namespace natprobe::test
