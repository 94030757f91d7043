// The library allocates nothing on the heap in its own code. This binary
// replaces malloc and operator new and counts what the calling thread allocates
// while an export runs (the scripted server's thread is not counted). Linux
// only, and not under a sanitizer, which brings its own allocator.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "../support/heap_counter.h"
#include "client/punch_machine.h"
#include "natprobe.h"
#include "responder.h"

namespace {
// Volatile: the compiler takes malloc for a builtin that touches no program
// state, and would otherwise drop the stores around a call to it.
thread_local volatile bool counting = false;
thread_local volatile long allocations = 0;
}  // namespace

void natprobe::testing::OnHeapAllocation() {
  if (counting) allocations = allocations + 1;
}

namespace natprobe::testing {
namespace {

// StunGetMessage blocks without a time-out: make sure an answer is there first.
bool AnswerArrives(StunSocket socket) {
  const SocketHandle handle = static_cast<SocketHandle>(socket);
  bool readable = false;
  return WaitReadable(&handle, &readable, 1, 2000000) == 1;
}

template <class F>
long AllocationsDuring(F&& call) {
  allocations = 0;
  counting = true;
  call();
  counting = false;
  return allocations;
}

// The compiler may drop an allocation whose pointer goes nowhere; a volatile
// store keeps the pairs below real.
void* volatile allocationSink = nullptr;

TEST(Allocation, CounterSeesAllocations) {
  // Without this the test below could pass by counting nothing.
  EXPECT_GE(AllocationsDuring([] {
              int* p = new int(1);
              allocationSink = p;
              delete p;
            }),
            1);
  EXPECT_GE(AllocationsDuring([] {
              allocationSink = malloc(16);
              free(allocationSink);
            }),
            1);
}

TEST(Allocation, NoExportAllocates) {
  Responder classic(ServerBinds<ClassicWire>(), ServerScript<ClassicWire>(AnswerAll()));
  Responder extended(ServerBinds<ExtendedWire>(), ServerScript<ExtendedWire>(AnswerAll()));
  ASSERT_TRUE(classic.ok() && extended.ok());
  const std::string classicText = ServerText(classic.endpoint(0));
  const std::string extendedText = ServerText(extended.endpoint(0));
  const char* c = classicText.c_str();
  const char* e = extendedText.c_str();
  const int extendedPort = extended.endpoint(0).port;

  int result = 0;
  EXPECT_EQ(0, AllocationsDuring([&] { result = StunProbeForNATTypeV1(c); }));
  EXPECT_EQ(NatOpenInternet, result);
  EXPECT_EQ(0, AllocationsDuring([&] { result = StunProbeForNATType(e); }));
  EXPECT_EQ(NatOpenInternet, result);

  char address[16];
  int port = 0;
  EXPECT_EQ(
      0, AllocationsDuring([&] { result = StunSendStunPackageV1("", 0, c, 0, address, &port); }));
  EXPECT_EQ(0, result);
  EXPECT_EQ(0, AllocationsDuring([&] {
              result =
                  StunSendStunPackage("127.0.0.1", 0, "127.0.0.2", extendedPort, address, &port);
            }));
  EXPECT_EQ(0, result);

  StunSocket socket = NATPROBE_NO_SOCKET;
  EXPECT_EQ(0, AllocationsDuring([&] { socket = StunOpenPort(0); }));
  ASSERT_NE(NATPROBE_NO_SOCKET, socket);
  EXPECT_EQ(0, AllocationsDuring([&] { result = StunRandomPort(); }));
  EXPECT_EQ(0, AllocationsDuring([&] { result = SendStunPackageV1(socket, c); }));
  EXPECT_EQ(0, result);
  char buffer[2048];
  int count = 0;
  ASSERT_TRUE(AnswerArrives(socket));
  EXPECT_EQ(0, AllocationsDuring([&] { count = StunGetMessage(socket, buffer, address, &port); }));
  ASSERT_GT(count, 0);
  EXPECT_EQ(0,
            AllocationsDuring([&] { result = ParseStunPackageV1(buffer, count, address, &port); }));
  EXPECT_EQ(1, result);
  EXPECT_EQ(0, AllocationsDuring([&] { result = SendStunPackage(socket, e); }));
  ASSERT_TRUE(AnswerArrives(socket));
  EXPECT_EQ(0, AllocationsDuring([&] { count = StunGetMessage(socket, buffer, address, &port); }));
  ASSERT_GT(count, 0);
  EXPECT_EQ(0,
            AllocationsDuring([&] { result = ParseStunPackage(buffer, count, address, &port); }));
  EXPECT_EQ(1, result);
  CloseSocket(static_cast<SocketHandle>(socket));
}

bool CountedIds(void* bytes, std::size_t length) {
  static unsigned char next = 0;
  std::memset(bytes, ++next, length);
  return true;
}

// Two punch machines that reach each other at once, a datagram passed from
// one to the other as soon as it is sent; the setups and the machines are
// built before counting, the whole run (checks, answers, grace) is counted.
TEST(Allocation, PunchMachineRunAllocatesNothing) {
  PunchSetup setups[2] = {};
  for (int h = 0; h < 2; ++h) {
    setups[h].session.self = h == 0 ? RendezvousRole::Maker : RendezvousRole::Taker;
    setups[h].local = IpEndpoint{MakeIpv4Address(0x7F000001), static_cast<std::uint16_t>(5000 + h)};
    std::memset(setups[h].session.selfNonce, h + 1, PunchNonceSize);
    std::memset(setups[h].session.peerNonce, 2 - h, PunchNonceSize);
  }
  for (int h = 0; h < 2; ++h) {
    setups[h].peer.count = 1;
    setups[h].peer.candidates[0] = {CandidateKind::Host, setups[1 - h].local};
  }
  PunchMachine machines[2] = {PunchMachine(setups[0], 0, CountedIds),
                              PunchMachine(setups[1], 0, CountedIds)};
  EXPECT_EQ(0, AllocationsDuring([&] {
              std::uint64_t now = 0;
              for (int step = 0;
                   step < 10000 && !(machines[0].Finished() && machines[1].Finished()); ++step) {
                std::uint64_t next = UINT64_MAX;
                for (int h = 0; h < 2; ++h) {
                  const PunchAction action = machines[h].Poll(now);
                  if (action.kind == PunchActionKind::Send) {
                    machines[1 - h].Receive(now, setups[h].local, action.bytes, action.length);
                    next = now;
                  } else if (action.kind == PunchActionKind::Wait) {
                    next = std::min(next, action.until);
                  }
                }
                if (next != UINT64_MAX) now = next;
              }
            }));
  EXPECT_EQ(machines[0].Report().end, PunchEnd::Succeeded);
  EXPECT_EQ(machines[1].Report().end, PunchEnd::Succeeded);
}

}  // namespace
}  // namespace natprobe::testing
