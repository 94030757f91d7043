// Everything the library asks of the operating system's sockets and clock.
// socket_layer_posix.cpp and socket_layer_win.cpp each implement all of it; no
// other file includes a platform header or tests for a platform.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/defaults.h"
#include "net/endpoint.h"

namespace natprobe {

using SocketHandle = std::intptr_t;  // a Win64 SOCKET fits; -1 means "no socket" on both
inline constexpr SocketHandle NoSocket = -1;

// Starts the socket layer once per process (Winsock 2.2). Ends the process with
// exit status 1 when the platform refuses; never released afterwards.
void EnsureSocketLayer();

// An IPv4 UDP socket bound to port (0: system-chosen) on address, or NoSocket.
// address 0, and 0x0100007F compared in host order, bind to the wildcard address.
// Nothing is left open on failure; no options are set; the socket blocks.
SocketHandle BindUdpSocket(std::uint16_t port, std::uint32_t address);

// Sends one datagram. Both parts of destination 0: the socket's connected peer;
// exactly one part 0: nothing is sent. True only if the whole datagram went out.
bool SendToDestination(SocketHandle socket, const std::uint8_t* bytes, std::size_t length,
                       EndpointAddress destination);

// One blocking receive of at most DatagramBufferSize bytes. Returns the count (a
// zero byte follows the data when count + 1 < DatagramBufferSize) and the sender,
// or -1 on a platform error.
int ReceiveDatagram(SocketHandle socket, std::uint8_t (&buffer)[DatagramBufferSize],
                    EndpointAddress& from);

// Waits until one of count sockets (1 to MaxWaitSockets) is readable or
// timeoutMicroseconds pass.
// Returns -1 when the wait itself failed, 0 on time-out, otherwise the number of
// readable sockets with readable[i] set for each (and cleared for the others).
int WaitReadable(const SocketHandle* sockets, bool* readable, int count,
                 std::uint32_t timeoutMicroseconds);

void CloseSocket(SocketHandle socket);

// The local address and port a socket is bound to; false on a platform error.
bool GetBoundEndpoint(SocketHandle socket, EndpointAddress& local);

// Looks a host name up (IPv4, first address of the answer); false when it fails.
bool LookUpHostName(const char* name, std::uint32_t& address);

// Fills bytes from the operating system's secure random source; false on failure.
bool FillSecureRandom(void* bytes, std::size_t length);

void SleepMilliseconds(std::uint32_t milliseconds);

// The width in columns of the terminal that standard error writes to; 0 when it
// is not a terminal or the width is unknown. The library never draws anything;
// the command asks, to fit its progress line.
int StandardErrorColumns();

}  // namespace natprobe
