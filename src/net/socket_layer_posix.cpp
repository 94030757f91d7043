// The socket layer on POSIX systems (Linux): BSD sockets, poll and getrandom.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "net/socket_layer.h"

namespace natprobe {
namespace {

std::atomic<bool> socketLayerStarted{false};

sockaddr_in MakeSocketAddress(std::uint16_t port, std::uint32_t address) {
  sockaddr_in socketAddress{};
  socketAddress.sin_family = AF_INET;
  socketAddress.sin_port = htons(port);
  socketAddress.sin_addr.s_addr = htonl(address);
  return socketAddress;
}

int Descriptor(SocketHandle socket) { return static_cast<int>(socket); }

}  // namespace

void EnsureSocketLayer() {
  // POSIX sockets need no start-up: only the flag remains.
  socketLayerStarted.store(true, std::memory_order_relaxed);
}

SocketHandle BindUdpSocket(std::uint16_t port, std::uint32_t address) {
  const int descriptor = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (descriptor < 0) return NoSocket;
  // 0x0100007F is 127.0.0.1 in network order read as a host-order number; it
  // binds to the wildcard address like 0 does.
  const std::uint32_t bindAddress = (address == 0 || address == 0x0100007Fu) ? 0 : address;
  const sockaddr_in socketAddress = MakeSocketAddress(port, bindAddress);
  if (::bind(descriptor, reinterpret_cast<const sockaddr*>(&socketAddress), sizeof socketAddress) !=
      0) {
    ::close(descriptor);
    return NoSocket;
  }
  return descriptor;
}

bool SendToDestination(SocketHandle socket, const std::uint8_t* bytes, std::size_t length,
                       EndpointAddress destination) {
  if (socket == NoSocket) return false;
  ssize_t sent = -1;
  if (destination.port == 0 && destination.address == 0) {
    // Only a socket the host connected itself has a peer; the library never connects one.
    sent = ::send(Descriptor(socket), bytes, length, MSG_NOSIGNAL);
  } else if (destination.port == 0 || destination.address == 0) {
    return false;
  } else {
    const sockaddr_in to = MakeSocketAddress(destination.port, destination.address);
    sent = ::sendto(Descriptor(socket), bytes, length, MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  // A failed send is dropped here on purpose: the caller only needs to know it
  // did not go out, and nothing is retried.
  return sent > 0 && static_cast<std::size_t>(sent) == length;
}

int ReceiveDatagram(SocketHandle socket, std::uint8_t (&buffer)[DatagramBufferSize],
                    EndpointAddress& from) {
  sockaddr_in sender{};
  socklen_t senderLength = sizeof sender;
  const ssize_t count = ::recvfrom(Descriptor(socket), buffer, DatagramBufferSize, 0,
                                   reinterpret_cast<sockaddr*>(&sender), &senderLength);
  if (count < 0) return -1;
  from.port = ntohs(sender.sin_port);
  from.address = ntohl(sender.sin_addr.s_addr);
  const auto received = static_cast<std::size_t>(count);
  if (received > 0 && received + 1 < DatagramBufferSize) buffer[received] = 0;
  return static_cast<int>(count);
}

int WaitReadable(const SocketHandle* sockets, bool* readable, int count,
                 std::uint32_t timeoutMicroseconds) {
  // poll rather than select: select writes out of bounds for a descriptor at or
  // above FD_SETSIZE, which a busy host process can easily hold.
  if (count < 1 || count > MaxWaitSockets) return -1;
  pollfd entries[MaxWaitSockets] = {};
  for (int i = 0; i < count; ++i) {
    entries[i].fd = Descriptor(sockets[i]);
    entries[i].events = POLLIN;
  }
  // Round up, so that a wait never ends before its time-out.
  const auto timeoutMilliseconds = static_cast<int>((timeoutMicroseconds + 999u) / 1000u);
  int ready = 0;
  do {
    ready = ::poll(entries, static_cast<nfds_t>(count), timeoutMilliseconds);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return -1;
  int readableCount = 0;
  for (int i = 0; i < count; ++i) {
    // An error condition (such as an ICMP port unreachable queued on the socket)
    // also counts as readable: the receive then fails and is skipped.
    readable[i] = (entries[i].revents & (POLLIN | POLLERR)) != 0;
    if (entries[i].revents & POLLNVAL) return -1;
    readableCount += readable[i] ? 1 : 0;
  }
  return readableCount;
}

void CloseSocket(SocketHandle socket) {
  if (socket != NoSocket) ::close(Descriptor(socket));
}

bool GetBoundEndpoint(SocketHandle socket, EndpointAddress& local) {
  sockaddr_in bound{};
  socklen_t boundLength = sizeof bound;
  if (::getsockname(Descriptor(socket), reinterpret_cast<sockaddr*>(&bound), &boundLength) != 0)
    return false;
  local.port = ntohs(bound.sin_port);
  local.address = ntohl(bound.sin_addr.s_addr);
  return true;
}

bool LookUpHostName(const char* name, std::uint32_t& address) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* answer = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &answer) != 0 || answer == nullptr) return false;
  const auto* first = reinterpret_cast<const sockaddr_in*>(answer->ai_addr);
  address = ntohl(first->sin_addr.s_addr);
  ::freeaddrinfo(answer);
  return true;
}

namespace {

// Reads length bytes from /dev/urandom, for systems where getrandom is missing
// (old kernels) or filtered out (some sandboxes).
bool ReadDevUrandom(unsigned char* at, std::size_t length) {
  const int descriptor = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return false;
  while (length > 0) {
    const ssize_t got = ::read(descriptor, at, length);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    at += got;
    length -= static_cast<std::size_t>(got);
  }
  ::close(descriptor);
  return length == 0;
}

}  // namespace

bool FillSecureRandom(void* bytes, std::size_t length) {
  auto* at = static_cast<unsigned char*>(bytes);
  while (length > 0) {
    const ssize_t got = ::getrandom(at, length, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == ENOSYS || errno == EPERM)) return ReadDevUrandom(at, length);
    if (got <= 0) return false;
    at += got;
    length -= static_cast<std::size_t>(got);
  }
  return true;
}

void SleepMilliseconds(std::uint32_t milliseconds) {
  timespec left{static_cast<time_t>(milliseconds / 1000),
                static_cast<long>(milliseconds % 1000) * 1000000L};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

int StandardErrorColumns() {
  winsize size{};
  // Fails (ENOTTY) when standard error is a file or a pipe.
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

}  // namespace natprobe
