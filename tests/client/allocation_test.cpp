// The library allocates nothing on the heap in its own code. This binary
// replaces malloc and operator new and counts what the calling thread allocates
// while an export runs (the scripted server's thread is not counted). Linux
// only, and not under a sanitizer, which brings its own allocator.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "../support/heap_counter.h"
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

}  // namespace
}  // namespace natprobe::testing
