// The socket owner: what it closes, and when. A closed socket is seen by its
// port: a second socket can bind the port only once the first is gone.
#include "net/unique_socket.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

#include "loopback.h"

namespace natprobe {
namespace {

using test::Loopback;

// The port socket is bound to on 127.0.0.1 (0 when it cannot be read).
std::uint16_t PortOf(SocketHandle socket) {
  EndpointAddress local{};
  return GetBoundEndpoint(socket, local) ? local.port : 0;
}

// Whether port on 127.0.0.1 is free: a socket binds it (and is closed again).
bool PortIsFree(std::uint16_t port) {
  const SocketHandle probe = BindUdpSocket(port, Loopback);
  CloseSocket(probe);
  return probe != NoSocket;
}

TEST(UniqueSocket, ClosesExactlyWhatItOwnsOnEveryWayOut) {
  EnsureSocketLayer();
  struct OwnerCase {
    const char* name;
    // Takes the owner of a fresh socket; returns whether that socket must be
    // closed by now. handedOut gets a handle the case took over, if any.
    bool (*act)(UniqueSocket& owner, SocketHandle& handedOut);
  };
  const OwnerCase cases[] = {
      {"kept by its owner", [](UniqueSocket&, SocketHandle&) { return false; }},
      {"reset to nothing",
       [](UniqueSocket& owner, SocketHandle&) {
         owner.reset();
         return !owner;
       }},
      {"reset to another socket",
       [](UniqueSocket& owner, SocketHandle& handedOut) {
         handedOut = BindUdpSocket(0, Loopback);
         owner.reset(handedOut);
         handedOut = owner.release();  // the case closes the newcomer itself
         return true;
       }},
      {"owner destroyed",
       [](UniqueSocket& owner, SocketHandle&) {
         { const UniqueSocket gone{owner.release()}; }
         return true;
       }},
      {"moved into a new owner that is destroyed",
       [](UniqueSocket& owner, SocketHandle&) {
         { const UniqueSocket moved{std::move(owner)}; }
         return !owner;
       }},
      {"moved into a new owner that is kept",
       [](UniqueSocket& owner, SocketHandle& handedOut) {
         UniqueSocket moved{std::move(owner)};
         owner = UniqueSocket{};  // the moved-from owner closes nothing
         handedOut = moved.release();
         return false;
       }},
      {"move-assigned over",
       [](UniqueSocket& owner, SocketHandle&) {
         owner = UniqueSocket{};
         return !owner;
       }},
      {"released",
       [](UniqueSocket& owner, SocketHandle& handedOut) {
         handedOut = owner.release();
         return false;
       }},
  };
  for (const OwnerCase& c : cases) {
    SCOPED_TRACE(c.name);
    SocketHandle handedOut = NoSocket;
    std::uint16_t port = 0;
    {
      UniqueSocket owner{BindUdpSocket(0, Loopback)};
      ASSERT_TRUE(owner);
      port = PortOf(owner.get());
      ASSERT_NE(0, port);
      ASSERT_FALSE(PortIsFree(port)) << "a bound port must be taken";
      const bool closed = c.act(owner, handedOut);
      EXPECT_EQ(closed, PortIsFree(port)) << "inside the owner's scope";
    }
    // Whatever the owner still held is closed at the end of its scope; a
    // handle given up is not.
    const bool handedOutOurs = handedOut != NoSocket && PortOf(handedOut) == port;
    EXPECT_EQ(!handedOutOurs, PortIsFree(port)) << "after the owner's scope";
    CloseSocket(handedOut);
  }
}

TEST(UniqueSocket, AnEmptyOwnerHoldsNoSocket) {
  const UniqueSocket none;
  EXPECT_FALSE(none);
  EXPECT_EQ(NoSocket, none.get());
  const UniqueSocket failed{NoSocket};
  EXPECT_FALSE(failed);
}

}  // namespace
}  // namespace natprobe
