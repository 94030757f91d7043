/* natprobe: a client of the classic STUN binding protocol (RFC 3489).
 *
 * A host loads this library to learn how it can be reached over UDP: the public
 * address and port a server sees for a local endpoint, or the NAT type of the path
 * to that server. Every call blocks its caller; the probe takes several seconds.
 *
 * Exports whose names end in V1 speak the classic format (default server port 3478);
 * the others speak the extended format with 32-bit types and lengths (default port
 * 4000, except StunSendStunPackage, which defaults to 3478). */
#ifndef NATPROBE_H
#define NATPROBE_H

#include <stdint.h>

#if defined(_WIN32)
/* The same type as Winsock's SOCKET (UINT_PTR), spelled without pulling in
 * <winsock2.h>, so that hosts may include <windows.h> in either order. */
typedef uintptr_t StunSocket;
#define NATPROBE_API
#else
typedef int StunSocket;
#define NATPROBE_API __attribute__((visibility("default")))
#endif

/* "No socket", as an argument and as a result (INVALID_SOCKET on Windows). */
#define NATPROBE_NO_SOCKET ((StunSocket)(-1))

/* What the probe found. The probe exports return one of these, or -1 when the
 * server text does not resolve. */
typedef enum NatType {
  NatProbeFailure = 1,       /* the sockets could not be opened or waited on */
  NatOpenInternet = 2,       /* no translator, and unsolicited traffic gets in */
  NatUdpBlocked = 3,         /* the server never answered */
  NatFullCone = 4,           /* translator; anyone may send to the mapping */
  NatRestrictedCone = 5,     /* translator; only addresses the host sent to */
  NatPortRestrictedCone = 6, /* translator; only the exact address and port */
  NatSymmetric = 7,          /* translator; a new mapping per destination */
  NatSymmetricFirewall = 8   /* no translator, but only replies get in */
} NatType;

#ifdef __cplusplus
/* Nothing crosses the C boundary as an exception. */
#define NATPROBE_NOEXCEPT noexcept
extern "C" {
#else
#define NATPROBE_NOEXCEPT
#endif

/* An IPv4 UDP socket bound to the low 16 bits of port on all local addresses
 * (0: the system chooses), or NATPROBE_NO_SOCKET. The caller closes it. On Windows
 * the host must have started Winsock, or called one of the other exports first. */
NATPROBE_API StunSocket StunOpenPort(int port) NATPROBE_NOEXCEPT;

/* A random port in 16384..32767. */
NATPROBE_API int StunRandomPort(void) NATPROBE_NOEXCEPT;

/* Blocks until one datagram arrives on socket. buffer must hold 2048 bytes,
 * addressText 16. Returns the byte count (data followed by a zero byte) with the
 * sender's dotted address and port, or -1 (also for an empty datagram or one of
 * 2047 bytes or more). A null buffer gives -1 without receiving; addressText and
 * port may be null. */
NATPROBE_API int StunGetMessage(StunSocket socket, char* buffer, char* addressText,
                                int* port) NATPROBE_NOEXCEPT;

/* Classifies the path to server ("host" or "host:port") into a NatType; -1 when
 * the server text does not resolve. */
NATPROBE_API int StunProbeForNATType(const char* server) NATPROBE_NOEXCEPT;
NATPROBE_API int StunProbeForNATTypeV1(const char* server) NATPROBE_NOEXCEPT;

/* Sends three binding requests from localAddress:localPort ("" is all local
 * addresses, port 0 a random one) and reports the public endpoint the server saw.
 * A non-zero serverPort replaces the port of the server text. mappedAddress (16
 * bytes) and mappedPort may be null. 0 on success, -1 on failure. */
NATPROBE_API int StunSendStunPackage(const char* localAddress, int localPort, const char* server,
                                     int serverPort, char* mappedAddress,
                                     int* mappedPort) NATPROBE_NOEXCEPT;
NATPROBE_API int StunSendStunPackageV1(const char* localAddress, int localPort, const char* server,
                                       int serverPort, char* mappedAddress,
                                       int* mappedPort) NATPROBE_NOEXCEPT;

/* Sends one binding request from the caller's socket to server. 0, or -1 for no
 * socket or a server text that does not resolve (a failed send is not reported). */
NATPROBE_API int SendStunPackage(StunSocket socket, const char* server) NATPROBE_NOEXCEPT;
NATPROBE_API int SendStunPackageV1(StunSocket socket, const char* server) NATPROBE_NOEXCEPT;

/* Decodes count bytes of a received answer and writes its MAPPED-ADDRESS as dotted
 * text (16 bytes) and a port ("0.0.0.0" and 0 when absent); either may be null.
 * 1 if the datagram decoded completely, else 0. */
NATPROBE_API int ParseStunPackage(const char* bytes, int count, char* addressText,
                                  int* port) NATPROBE_NOEXCEPT;
NATPROBE_API int ParseStunPackageV1(const char* bytes, int count, char* addressText,
                                    int* port) NATPROBE_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* NATPROBE_H */
