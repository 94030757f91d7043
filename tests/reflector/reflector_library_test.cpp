// The shared library end to end against the reflector on loopback, in both wire
// formats: the probe, the mapped-address query, and the exchange on the caller's
// own socket. This binary calls the exports of the built shared library (it does
// not link the library's code statically), so it checks what a host gets.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

#include "natprobe.h"
#include "net/socket_layer.h"
#include "reflector/reflector.h"
#include "reflector_fixture.h"

namespace natprobe {
namespace {

constexpr std::uint32_t Loopback = 0x7F000001;
constexpr std::uint32_t AnswerWaitMicroseconds = 2000000;

class LibraryAgainstReflector : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    opened_ = OpenTestReflector(reflector_);
    if (!opened_.opened) return;
    server_ = "127.0.0.1:" + std::to_string(ReflectorListeningPort(reflector_, 0));
    thread_ = std::thread([] { RunReflector(reflector_, stop_); });
  }

  static void TearDownTestSuite() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    CloseReflector(reflector_);
  }

  void SetUp() override { ASSERT_TRUE(opened_.opened) << opened_.note; }

  // A port that was free a moment ago, for the query's local endpoint.
  static int FreeLocalPort() {
    const SocketHandle socket = BindUdpSocket(0, Loopback);
    EndpointAddress local{};
    const bool known = socket != NoSocket && GetBoundEndpoint(socket, local);
    CloseSocket(socket);
    return known ? local.port : 0;
  }

  // One request from the caller's socket and its parsed answer.
  static void ExchangeOnOwnSocket(int (*send)(StunSocket, const char*),
                                  int (*parse)(const char*, int, char*, int*)) {
    const StunSocket socket = StunOpenPort(0);
    ASSERT_NE(NATPROBE_NO_SOCKET, socket);
    const auto handle = static_cast<SocketHandle>(socket);
    EndpointAddress local{};
    ASSERT_TRUE(GetBoundEndpoint(handle, local));
    ASSERT_EQ(0, send(socket, server_.c_str()));
    // StunGetMessage blocks without limit; wait first, so a lost answer fails the test.
    bool readable = false;
    ASSERT_EQ(1, WaitReadable(&handle, &readable, 1, AnswerWaitMicroseconds)) << "no answer";
    char buffer[2048];
    char fromText[16];
    int fromPort = 0;
    const int count = StunGetMessage(socket, buffer, fromText, &fromPort);
    ASSERT_GT(count, 0);
    EXPECT_EQ("127.0.0.1:" + std::to_string(fromPort), server_);
    EXPECT_STREQ("127.0.0.1", fromText);
    char mappedText[16];
    int mappedPort = 0;
    EXPECT_EQ(1, parse(buffer, count, mappedText, &mappedPort));
    EXPECT_STREQ("127.0.0.1", mappedText);
    EXPECT_EQ(local.port, mappedPort);
    CloseSocket(handle);
  }

  static inline Reflector reflector_;
  static inline std::atomic<bool> stop_{false};
  static inline TestReflector opened_;
  static inline std::thread thread_;
  static inline std::string server_;
};

TEST_F(LibraryAgainstReflector, ProbeFindsOpenInternetInBothFormats) {
  // Without an alternate address the change-IP test goes unanswered, and a host
  // whose mapped address is its own then counts as behind a symmetric firewall.
  const int expected = opened_.withAlternate ? NatOpenInternet : NatSymmetricFirewall;
  if (!opened_.withAlternate) std::printf("no alternate address here: %s\n", opened_.note.c_str());
  EXPECT_EQ(expected, StunProbeForNATTypeV1(server_.c_str())) << "classic";
  EXPECT_EQ(expected, StunProbeForNATType(server_.c_str())) << "extended";
}

TEST_F(LibraryAgainstReflector, QueryReportsLoopbackAndTheLocalPortInBothFormats) {
  using Query = int (*)(const char*, int, const char*, int, char*, int*);
  const struct {
    const char* name;
    Query query;
  } formats[] = {{"classic", StunSendStunPackageV1}, {"extended", StunSendStunPackage}};
  for (const auto& format : formats) {
    SCOPED_TRACE(format.name);
    const int localPort = FreeLocalPort();
    ASSERT_NE(0, localPort);
    char mappedText[16] = "unset";
    int mappedPort = 0;
    ASSERT_EQ(0, format.query("127.0.0.1", localPort, server_.c_str(), 0, mappedText, &mappedPort));
    EXPECT_STREQ("127.0.0.1", mappedText);
    EXPECT_EQ(localPort, mappedPort);
  }
}

TEST_F(LibraryAgainstReflector, CallersSocketExchangeParsesInBothFormats) {
  {
    SCOPED_TRACE("classic");
    ExchangeOnOwnSocket(SendStunPackageV1, ParseStunPackageV1);
  }
  {
    SCOPED_TRACE("extended");
    ExchangeOnOwnSocket(SendStunPackage, ParseStunPackage);
  }
}

}  // namespace
}  // namespace natprobe
