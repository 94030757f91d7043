// The seam between a probe's logic and the world. An engine is a state machine
// with no clock and no sockets of its own: it is told what happened (a wait that
// timed out, a datagram, a request handed to the platform) with the time it
// happened, and says what to do next (wait, send, sleep, or stop). DriveProbe does
// what it says with a clock and a transport. The library drives its engines with
// the steady clock and real sockets; tests drive the same engines with a fake
// clock and a scripted network, so that a whole run takes microseconds. The
// three meet as templates checked by concepts, not through virtual calls:
// nothing needs choosing at run time.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>

#include "net/defaults.h"
#include "net/endpoint.h"
#include "net/socket_layer.h"

namespace natprobe {

// What an engine asks for next.
enum class ProbeActionKind : std::uint8_t {
  Wait,   // wait for a datagram on any socket, for at most microseconds (0: a poll)
  Send,   // send bytes from socket to destination; OnSent follows
  Sleep,  // let more than microseconds pass without reading any socket
  Done,   // the run is over
};

template <class Endpoint>
struct ProbeAction {
  ProbeActionKind kind;
  std::uint32_t microseconds;  // Wait: the time-out; Sleep: the least time to let pass
  int socket;                  // Send: the transport's socket to send from
  Endpoint destination;        // Send
  const std::uint8_t* bytes;   // Send: owned by the engine, valid until its next call
  std::size_t length;          // Send

  // One constructor per kind, so that an engine says what it asks for and
  // never spells the fields another kind leaves empty.
  static constexpr ProbeAction Done() {
    return {.kind = ProbeActionKind::Done,
            .microseconds = 0,
            .socket = 0,
            .destination = {},
            .bytes = nullptr,
            .length = 0};
  }
  static constexpr ProbeAction Wait(std::uint32_t timeoutMicroseconds) {
    return {.kind = ProbeActionKind::Wait,
            .microseconds = timeoutMicroseconds,
            .socket = 0,
            .destination = {},
            .bytes = nullptr,
            .length = 0};
  }
  static constexpr ProbeAction Sleep(std::uint32_t leastMicroseconds) {
    return {.kind = ProbeActionKind::Sleep,
            .microseconds = leastMicroseconds,
            .socket = 0,
            .destination = {},
            .bytes = nullptr,
            .length = 0};
  }
  static constexpr ProbeAction Send(int fromSocket, const Endpoint& to,
                                    const std::uint8_t* datagram, std::size_t datagramLength) {
    return {.kind = ProbeActionKind::Send,
            .microseconds = 0,
            .socket = fromSocket,
            .destination = to,
            .bytes = datagram,
            .length = datagramLength};
  }
};

// A clock: monotonic time in microseconds, from any origin, and a sleep that
// returns once more than microseconds have passed.
template <class C>
concept ProbeClock = requires(C& clock, std::uint32_t microseconds) {
  { clock.NowMicroseconds() } -> std::same_as<std::uint64_t>;
  clock.Sleep(microseconds);
};

// The sockets of one run, by index (0 to SocketCount() - 1, at most
// MaxWaitSockets). Wait returns -1 when the wait itself failed, 0 on time-out,
// otherwise the number of readable sockets, with readable[i] set for each.
// Receive reads one datagram from a readable socket (its size and its sender,
// or -1); Send is true when the platform took the whole datagram.
template <class T, class Endpoint>
concept ProbeTransport = requires(T& transport, const T& constTransport, bool* readable,
                                  std::uint32_t timeoutMicroseconds, int socket,
                                  std::uint8_t (&buffer)[DatagramBufferSize], Endpoint& from,
                                  const Endpoint& destination, const std::uint8_t* bytes,
                                  std::size_t length) {
  { constTransport.SocketCount() } -> std::same_as<int>;
  { transport.Wait(readable, timeoutMicroseconds) } -> std::same_as<int>;
  { transport.Receive(socket, buffer, from) } -> std::same_as<int>;
  { transport.Send(socket, bytes, length, destination) } -> std::same_as<bool>;
};

// What DriveProbe needs of an engine. Every call gets the clock's time when it
// is made; NextAction is asked again after each action has been carried out.
template <class E>
concept ProbeEngine = requires(E& engine, std::uint64_t now, int socket,
                               const typename E::Endpoint& from, const std::uint8_t* bytes,
                               std::size_t length, bool accepted) {
  { engine.NextAction(now) } -> std::same_as<ProbeAction<typename E::Endpoint>>;
  engine.OnSent(now, accepted);                         // after each Send: did it go out
  engine.OnWaitTimedOut(now);                           // a Wait ended with nothing to read
  engine.OnDatagram(now, socket, from, bytes, length);  // a datagram read after a Wait
};

// Runs engine until it says Done. After a Wait that found datagrams, one is read
// from each readable socket, lowest index first. False when the readiness wait
// itself failed; the engine is then left as it was.
template <ProbeEngine Engine, ProbeClock Clock, ProbeTransport<typename Engine::Endpoint> Transport>
bool DriveProbe(Engine& engine, Clock& clock, Transport& transport) {
  using Endpoint = typename Engine::Endpoint;
  for (;;) {
    const ProbeAction<Endpoint> action = engine.NextAction(clock.NowMicroseconds());
    switch (action.kind) {
      case ProbeActionKind::Done:
        return true;
      case ProbeActionKind::Send: {
        const bool accepted =
            transport.Send(action.socket, action.bytes, action.length, action.destination);
        engine.OnSent(clock.NowMicroseconds(), accepted);
        break;
      }
      case ProbeActionKind::Sleep:
        clock.Sleep(action.microseconds);
        break;
      case ProbeActionKind::Wait: {
        bool readable[MaxWaitSockets] = {};
        const int ready = transport.Wait(readable, action.microseconds);
        if (ready < 0) return false;
        if (ready == 0) {
          engine.OnWaitTimedOut(clock.NowMicroseconds());
          break;
        }
        for (int socket = 0; socket < transport.SocketCount(); ++socket) {
          if (!readable[socket]) continue;
          std::uint8_t buffer[DatagramBufferSize];
          Endpoint from{};
          const int count = transport.Receive(socket, buffer, from);
          // A failed receive (such as a queued ICMP error) is skipped: it only
          // leaves a request unanswered.
          if (count < 0) continue;
          engine.OnDatagram(clock.NowMicroseconds(), socket, from, buffer,
                            static_cast<std::size_t>(count));
        }
        break;
      }
    }
  }
}

// The library's clock: steady time; Sleep pauses as PauseTicks does, asleep.
class SteadyProbeClock {
 public:
  std::uint64_t NowMicroseconds();
  void Sleep(std::uint32_t microseconds);
};
static_assert(ProbeClock<SteadyProbeClock>);

// The library's transport: IPv4 UDP sockets that the caller opened and closes.
class SocketTransport {
 public:
  SocketTransport(const SocketHandle* sockets, int count) : sockets_(sockets), count_(count) {}
  int SocketCount() const { return count_; }
  int Wait(bool* readable, std::uint32_t timeoutMicroseconds);
  int Receive(int socket, std::uint8_t (&buffer)[DatagramBufferSize], EndpointAddress& from);
  bool Send(int socket, const std::uint8_t* bytes, std::size_t length,
            const EndpointAddress& destination);

 private:
  const SocketHandle* sockets_;
  int count_;
};
static_assert(ProbeTransport<SocketTransport, EndpointAddress>);

}  // namespace natprobe
