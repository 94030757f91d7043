/* A small host for the NAT lab: it loads the shared library as any application
 * would and runs one of its operations against a server, then prints one
 * machine-readable line of key=value pairs for lab.sh to check.
 *
 *   lab_host probe classic|extended SERVER
 *   lab_host query classic|extended SERVER LOCALPORT
 *   lab_host socket classic|extended SERVER LOCALPORT
 *   lab_host random-port
 *
 * The classic calls are the V1 exports; the extended calls use port 4000, which
 * the extended query does not default to. */
#define _POSIX_C_SOURCE 200809L

#if defined(_WIN32)
#include <winsock2.h>
#else
#include <poll.h>
#include <unistd.h>
#endif

#include <natprobe.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

enum { ExtendedServerPort = 4000, SocketTries = 3, SocketWaitMs = 1000 };

static const char* NatName(int result) {
  switch (result) {
    case NatProbeFailure:
      return "NatProbeFailure";
    case NatOpenInternet:
      return "NatOpenInternet";
    case NatUdpBlocked:
      return "NatUdpBlocked";
    case NatFullCone:
      return "NatFullCone";
    case NatRestrictedCone:
      return "NatRestrictedCone";
    case NatPortRestrictedCone:
      return "NatPortRestrictedCone";
    case NatSymmetric:
      return "NatSymmetric";
    case NatSymmetricFirewall:
      return "NatSymmetricFirewall";
    case -1:
      return "Unresolved";
    default:
      return "Unknown";
  }
}

/* The host's own readiness wait on its socket: 1 when a datagram is waiting. */
static int WaitReadable(StunSocket handle, int timeoutMs) {
#if defined(_WIN32)
  WSAPOLLFD ready = {.fd = handle, .events = POLLRDNORM, .revents = 0};
  return WSAPoll(&ready, 1, timeoutMs) == 1;
#else
  struct pollfd ready = {.fd = handle, .events = POLLIN, .revents = 0};
  return poll(&ready, 1, timeoutMs) == 1;
#endif
}

static void CloseHostSocket(StunSocket handle) {
#if defined(_WIN32)
  closesocket(handle);
#else
  close(handle);
#endif
}

/* Milliseconds on a monotonic clock. */
static long long NowMs(void) {
#if defined(_WIN32)
  return (long long)GetTickCount64();
#else
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
#endif
}

static int RunProbe(int classic, const char* format, const char* server) {
  long long start = NowMs();
  int result = classic ? StunProbeForNATTypeV1(server) : StunProbeForNATType(server);
  printf("probe format=%s server=%s nat=%d name=%s ms=%lld\n", format, server, result,
         NatName(result), NowMs() - start);
  return 0;
}

static int RunQuery(int classic, const char* format, const char* server, int localPort) {
  char address[16] = "";
  int port = -1;
  long long start = NowMs();
  int rc = classic ? StunSendStunPackageV1("", localPort, server, 0, address, &port)
                   : StunSendStunPackage("", localPort, server, ExtendedServerPort, address, &port);
  printf("query format=%s server=%s local=%d rc=%d address=%s port=%d ms=%lld\n", format, server,
         localPort, rc, address[0] ? address : "-", port, NowMs() - start);
  return 0;
}

/* The exchange on a socket the host owns: send, wait with the host's own
 * time-out (StunGetMessage has none), receive, parse. A lost request or answer is
 * retried a few times, as a host on a lossy path would. */
static int RunSocket(int classic, const char* format, const char* server, int localPort) {
  StunSocket handle = StunOpenPort(localPort);
  if (handle == NATPROBE_NO_SOCKET) {
    printf("socket format=%s local=%d open=0 answered=0 parsed=0\n", format, localPort);
    return 0;
  }
  int answered = 0;
  int count = -1;
  char buffer[2048];
  char from[16] = "";
  int fromPort = 0;
  for (int attempt = 0; attempt < SocketTries && !answered; ++attempt) {
    int sent = classic ? SendStunPackageV1(handle, server) : SendStunPackage(handle, server);
    if (sent != 0) {
      break;
    }
    if (WaitReadable(handle, SocketWaitMs)) {
      count = StunGetMessage(handle, buffer, from, &fromPort);
      answered = count > 0;
    }
  }
  CloseHostSocket(handle);
  if (!answered) {
    printf("socket format=%s local=%d open=1 answered=0 parsed=0\n", format, localPort);
    return 0;
  }
  char address[16] = "";
  int port = -1;
  int parsed = classic ? ParseStunPackageV1(buffer, count, address, &port)
                       : ParseStunPackage(buffer, count, address, &port);
  printf(
      "socket format=%s local=%d open=1 answered=1 bytes=%d from=%s:%d parsed=%d address=%s "
      "port=%d\n",
      format, localPort, count, from, fromPort, parsed, address, port);
  return 0;
}

static int Usage(void) {
  fprintf(stderr,
          "usage: lab_host probe classic|extended SERVER\n"
          "       lab_host query|socket classic|extended SERVER LOCALPORT\n"
          "       lab_host random-port\n");
  return 2;
}

int main(int argc, char** argv) {
  setvbuf(stdout, NULL, _IOLBF, 0);
#if defined(_WIN32)
  /* StunOpenPort needs Winsock started; a Windows host does this itself. */
  WSADATA winsock;
  if (WSAStartup(MAKEWORD(2, 2), &winsock) != 0) {
    fprintf(stderr, "lab_host: WSAStartup failed\n");
    return 1;
  }
#endif
  if (argc == 2 && strcmp(argv[1], "random-port") == 0) {
    printf("%d\n", StunRandomPort());
    return 0;
  }
  if (argc < 4) {
    return Usage();
  }
  const char* operation = argv[1];
  const char* format = argv[2];
  const char* server = argv[3];
  int classic = strcmp(format, "classic") == 0;
  if (!classic && strcmp(format, "extended") != 0) {
    return Usage();
  }
  if (argc == 4 && strcmp(operation, "probe") == 0) {
    return RunProbe(classic, format, server);
  }
  if (argc != 5) {
    return Usage();
  }
  int localPort = atoi(argv[4]);
  if (strcmp(operation, "query") == 0) {
    return RunQuery(classic, format, server, localPort);
  }
  if (strcmp(operation, "socket") == 0) {
    return RunSocket(classic, format, server, localPort);
  }
  return Usage();
}
