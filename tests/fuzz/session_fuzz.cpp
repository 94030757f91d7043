// The discovery library's sessions fed by the fuzzer: the job, the format and
// then a stream of host calls in any order (polls at any time, forward or
// back, sent with either answer, datagrams of the fuzzer's bytes on any socket
// index from any sender, some carrying the ID of the request just handed out,
// cancels), each answered with a status. Then the clock runs on with every
// request unanswered: the session must say DONE within its bounds, and its
// result must be readable.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "discovery/session.h"
#include "natprobe_discovery.h"

namespace {

using natprobe::DatagramBufferSize;

void Check(bool condition) {
  if (!condition) std::abort();
}

bool CountingIds(void* bytes, std::size_t length) {
  static std::uint32_t counter = 0;
  std::memset(bytes, 0x5A, length);
  ++counter;
  std::memcpy(bytes, &counter, sizeof counter);
  return true;
}

// The fuzzer's bytes, read from the front; zeros once they run out.
struct Input {
  const std::uint8_t* data;
  std::size_t size;
  std::uint8_t Byte() {
    if (size == 0) return 0;
    --size;
    return *data++;
  }
  std::uint32_t Word() {
    std::uint32_t value = Byte();
    value = value << 8 | Byte();
    return value;
  }
};

natprobe_endpoint V4(std::uint32_t address, std::uint16_t port) {
  natprobe_endpoint endpoint{};
  endpoint.family = NATPROBE_FAMILY_IPV4;
  endpoint.address[0] = static_cast<std::uint8_t>(address >> 24);
  endpoint.address[1] = static_cast<std::uint8_t>(address >> 16);
  endpoint.address[2] = static_cast<std::uint8_t>(address >> 8);
  endpoint.address[3] = static_cast<std::uint8_t>(address);
  endpoint.port = port;
  return endpoint;
}

constexpr std::uint32_t Server = 0xC6336410;  // 198.51.100.16, never reached
constexpr std::uint32_t Other = 0xC6336411;   // its other address
constexpr std::uint32_t Host = 0xC0000205;    // 192.0.2.5
constexpr int MaxCalls = 4096;                // host calls taken from one input
constexpr int MaxPollsToEnd = 100000;         // far more than any run takes

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input input{data, size};
  const std::uint32_t job = 1u + input.Byte() % 3u;
  natprobe_config config;
  natprobe_config_init(&config, job);
  config.server = V4(Server, 3478);
  config.format = input.Byte() % 3u;
  const std::uint32_t lifetimes[] = {1000, 5000, 0};
  config.lifetime_max_ms = lifetimes[input.Byte() % 3u];
  config.budget_ms = input.Byte() % 2u == 0 ? 0 : 200;
  config.socket_count = job == NATPROBE_JOB_MAPPED ? 1 : job == NATPROBE_JOB_BEHAVIOR ? 2 : 6;
  for (std::uint32_t i = 0; i < config.socket_count; ++i)
    config.sockets[i] = V4(Host, static_cast<std::uint16_t>(40000 + i));

  alignas(16) static unsigned char memory[natprobe::SessionBlockFor<natprobe::LifetimeMachine> +
                                          natprobe::SessionBlockFor<natprobe::BehaviorMachine>];
  natprobe_session* session = nullptr;
  std::uint64_t now = 1000000;
  Check(natprobe::InitSession(memory, sizeof memory, &config, now, CountingIds, &session) ==
        NATPROBE_OK);

  natprobe_action action{};
  action.struct_size = sizeof action;
  std::uint8_t lastRequest[DatagramBufferSize] = {};
  std::size_t lastLength = 0;
  for (int call = 0; call < MaxCalls && input.size > 0; ++call) {
    int status = NATPROBE_OK;
    switch (input.Byte() % 6) {
      case 0:  // a poll, a little later
        now += input.Word() * 16u;
        status = natprobe_session_poll(session, now, &action);
        Check(status == NATPROBE_OK);
        if (action.kind == NATPROBE_ACTION_SEND) {
          Check(action.socket < config.socket_count && action.bytes != nullptr &&
                action.length <= sizeof lastRequest);
          std::memcpy(lastRequest, action.bytes, action.length);
          lastLength = action.length;
        }
        if (action.kind == NATPROBE_ACTION_WAIT) Check(action.wake_at_us >= now);
        break;
      case 1:  // the platform's word on the last SEND
        status = natprobe_session_sent(session, now, input.Byte() & 1);
        Check(status == NATPROBE_OK || status == NATPROBE_E_BAD_STATE);
        break;
      case 2:
      case 3: {  // a datagram, with the last request's header when asked
        std::uint8_t datagram[DatagramBufferSize];
        const std::size_t length = input.Byte() * 4u % sizeof datagram;
        for (std::size_t i = 0; i < length; ++i) datagram[i] = input.Byte();
        const std::uint8_t how = input.Byte();
        if ((how & 1) != 0 && lastLength >= 24 && length >= 24)
          std::memcpy(datagram + 4, lastRequest + 4, 20);
        if ((how & 2) != 0 && length >= 4) {  // an answer's type and length
          datagram[0] = 0x01;
          datagram[1] = 0x01;
          datagram[2] = static_cast<std::uint8_t>((length - 20) >> 8);
          datagram[3] = static_cast<std::uint8_t>(length - 20);
        }
        const std::uint32_t senders[] = {Server, Other, Host, 0x7F000035};
        const natprobe_endpoint from = V4(senders[(how >> 2) % 4], (how & 16) != 0 ? 3479 : 3478);
        const std::uint32_t socket = input.Byte() % (config.socket_count + 1);
        now += input.Byte();
        int owned = 0;
        Check(natprobe_session_owns(session, datagram, length, &owned) == NATPROBE_OK);
        status = natprobe_session_receive(session, now, socket, &from, datagram, length);
        Check(status == NATPROBE_OK || status == NATPROBE_E_NOT_OURS ||
              status == NATPROBE_E_BAD_STATE || status == NATPROBE_E_INVALID_ARGUMENT);
        if (socket < config.socket_count && status != NATPROBE_E_BAD_STATE)
          Check((status == NATPROBE_OK) == (owned == 1));
        break;
      }
      case 4: {  // the clock, backwards as well
        const std::uint32_t back = input.Word();
        status = natprobe_session_poll(session, now >= back ? now - back : 0, &action);
        Check(status == NATPROBE_OK || (back != 0 && status == NATPROBE_E_INVALID_ARGUMENT));
        break;
      }
      case 5:
        if (input.Byte() % 8 == 0) Check(natprobe_session_cancel(session, now) == NATPROBE_OK);
        break;
    }
  }

  // With nothing answered from here on, the session ends by itself.
  bool done = false;
  for (int poll = 0; poll < MaxPollsToEnd && !done; ++poll) {
    Check(natprobe_session_poll(session, now, &action) == NATPROBE_OK);
    done = action.kind == NATPROBE_ACTION_DONE;
    if (action.kind == NATPROBE_ACTION_WAIT) now = action.wake_at_us;
    if (action.kind == NATPROBE_ACTION_SEND) now += 1;
  }
  Check(done);
  natprobe_mapped_result mapped;
  natprobe_mapped_result_init(&mapped);
  natprobe_behavior_result behavior;
  natprobe_behavior_result_init(&behavior);
  natprobe_lifetime_result lifetime;
  natprobe_lifetime_result_init(&lifetime);
  const int results[] = {natprobe_session_mapped_result(session, &mapped),
                         natprobe_session_behavior_result(session, &behavior),
                         natprobe_session_lifetime_result(session, &lifetime)};
  for (std::uint32_t j = 1; j <= 3; ++j)
    Check(results[j - 1] == (j == job ? NATPROBE_OK : NATPROBE_E_WRONG_JOB));
  Check(job != NATPROBE_JOB_BEHAVIOR || behavior.end <= NATPROBE_END_NOT_SENT);
  return 0;
}
