/*
 * natprobe-example-own-socket SERVER[:PORT]
 *
 * Behaviour discovery on the application's own sockets. A NAT's mapping
 * belongs to a socket: only findings made on the socket that carries the
 * application's traffic are true for that traffic. So here the application
 * opens the sockets, owns the loop and the clock, and drives a session of the
 * discovery library, which does no I/O of its own:
 *
 *   natprobe_session_poll     what to do next: send these bytes, wait until,
 *                             or done
 *   natprobe_session_owns     whether a received datagram is the session's
 *   natprobe_session_receive  hand it one of its datagrams
 *
 * Meanwhile the application goes on with its own traffic on the same socket:
 * it sends a few datagrams from the mapping socket to a peer of its own (an
 * echo "sink" on loopback, which sends each one back), and reads the echoes
 * from the mapping socket between the server's answers. natprobe_session_owns
 * tells the two apart: a STUN answer to one of the session's requests goes to
 * the session, everything else is the application's.
 *
 * The findings are printed as the JSON document of `natprobe behavior --json`,
 * and a line about the application's own traffic goes to stderr.
 *
 * SERVER is a numeric address or a name (looked up with getaddrinfo).
 * Exit status: 0 the discovery completed, 1 the server could not be reached,
 * 2 usage error.
 *
 * Plain C99 over BSD sockets and select(); builds with the system compiler on
 * Linux and with mingw-w64 or MSVC on Windows (link ws2_32 there).
 */
#if !defined(_WIN32) && !defined(_POSIX_C_SOURCE)
#define _POSIX_C_SOURCE 200112L /* getaddrinfo, clock_gettime */
#endif

#include <natprobe_discovery.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
typedef SOCKET socket_t;
typedef int length_t; /* the length type of sendto and recvfrom */
#define close_socket closesocket
#else
#include <netdb.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
typedef int socket_t;
typedef size_t length_t;
#define INVALID_SOCKET (-1)
#define close_socket close
#endif

enum { EXIT_DONE = 0, EXIT_UNREACHED = 1, EXIT_USAGE = 2 };

/* The sockets, by the index the session knows them by; the sink is ours only. */
enum { MAPPING = 0, FILTERING = 1, SOCKETS = 2 };

/* The application's own traffic: this many datagrams, one every 200 ms. */
enum { OWN_DATAGRAMS = 5 };
static const uint64_t OWN_INTERVAL_US = 200000;

/* A monotonic clock in microseconds: the session's only notion of time. */
static uint64_t now_us(void) {
#if defined(_WIN32)
  LARGE_INTEGER count, frequency;
  QueryPerformanceCounter(&count);
  QueryPerformanceFrequency(&frequency);
  return (uint64_t)(count.QuadPart / frequency.QuadPart) * 1000000u +
         (uint64_t)(count.QuadPart % frequency.QuadPart) * 1000000u / (uint64_t)frequency.QuadPart;
#else
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (uint64_t)now.tv_sec * 1000000u + (uint64_t)now.tv_nsec / 1000u;
#endif
}

/* SERVER[:PORT] into an endpoint: numeric forms through the library, anything
 * else as NAME or NAME:PORT through getaddrinfo (the first address it gives).
 * Returns EXIT_DONE, EXIT_USAGE for a malformed text or EXIT_UNREACHED for a
 * name that does not resolve. */
static int resolve_server(const char* text, natprobe_endpoint* server) {
  char name[256];
  const char* colon = strchr(text, ':');
  long port = NATPROBE_DEFAULT_PORT;
  struct addrinfo hints;
  struct addrinfo* found = NULL;
  int status;

  if (natprobe_endpoint_parse(text, NATPROBE_DEFAULT_PORT, server) == NATPROBE_OK)
    return server->port != 0 ? EXIT_DONE : EXIT_USAGE;
  if (text[0] == '[' || (colon != NULL && strchr(colon + 1, ':') != NULL)) return EXIT_USAGE;
  if (colon != NULL) {
    char* end = NULL;
    port = strtol(colon + 1, &end, 10);
    if (colon[1] == '\0' || *end != '\0' || port < 1 || port > 65535) return EXIT_USAGE;
  }
  const size_t length = colon != NULL ? (size_t)(colon - text) : strlen(text);
  if (length == 0 || length >= sizeof name) return EXIT_USAGE;
  memcpy(name, text, length);
  name[length] = '\0';

  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  if (getaddrinfo(name, NULL, &hints, &found) != 0 || found == NULL) return EXIT_UNREACHED;
  status = natprobe_endpoint_from_sockaddr(found->ai_addr, (size_t)found->ai_addrlen, server);
  freeaddrinfo(found);
  if (status != NATPROBE_OK) return EXIT_UNREACHED;
  server->port = (uint16_t)port;
  return EXIT_DONE;
}

/* A UDP socket bound to address (port 0: the system chooses); *bound gets the
 * endpoint as bound, with its port read back. INVALID_SOCKET on failure. */
static socket_t open_socket(const natprobe_endpoint* address, natprobe_endpoint* bound) {
  struct sockaddr_storage storage;
  size_t length = 0;
  socklen_t bound_length = (socklen_t)sizeof storage;
  socket_t s;
  if (natprobe_endpoint_to_sockaddr(address, &storage, sizeof storage, &length) != NATPROBE_OK)
    return INVALID_SOCKET;
  s = socket(storage.ss_family, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return INVALID_SOCKET;
  if (bind(s, (struct sockaddr*)&storage, (socklen_t)length) != 0 ||
      getsockname(s, (struct sockaddr*)&storage, &bound_length) != 0 ||
      natprobe_endpoint_from_sockaddr(&storage, (size_t)bound_length, bound) != NATPROBE_OK) {
    close_socket(s);
    return INVALID_SOCKET;
  }
  return s;
}

/* Whether the session was told right that address is this host's own: a
 * public endpoint that is one of our addresses means there is no translator.
 * An address is ours when a socket can be bound to it. */
static int is_local_address(void* context, const natprobe_endpoint* address) {
  natprobe_endpoint any = *address, bound;
  socket_t s;
  (void)context;
  any.port = 0;
  s = open_socket(&any, &bound);
  if (s == INVALID_SOCKET) return 0;
  close_socket(s);
  return 1;
}

/* sendto on an endpoint; 1 when the platform took the whole datagram. */
static int send_to(socket_t s, const void* bytes, size_t length, const natprobe_endpoint* to) {
  struct sockaddr_storage storage;
  size_t address_length = 0;
  if (natprobe_endpoint_to_sockaddr(to, &storage, sizeof storage, &address_length) != NATPROBE_OK)
    return 0;
  return sendto(s, (const char*)bytes, (length_t)length, 0, (struct sockaddr*)&storage,
                (socklen_t)address_length) == (long)length;
}

/* recvfrom into buffer; the byte count (-1: nothing, or an error the platform
 * reports on the socket, such as Windows' "port unreachable", which a
 * listening socket simply goes on past). */
static long receive_from(socket_t s, uint8_t* buffer, size_t size, natprobe_endpoint* from) {
  struct sockaddr_storage storage;
  socklen_t length = (socklen_t)sizeof storage;
  long count =
      (long)recvfrom(s, (char*)buffer, (length_t)size, 0, (struct sockaddr*)&storage, &length);
  if (count < 0) return -1;
  if (natprobe_endpoint_from_sockaddr(&storage, (size_t)length, from) != NATPROBE_OK) return -1;
  return count;
}

static void print_json(const natprobe_behavior_result* result) {
  static char fixed[16384];
  char* buffer = fixed;
  size_t written = 0;
  int status = natprobe_behavior_json(result, buffer, sizeof fixed, &written);
  if (status == NATPROBE_E_BUFFER_TOO_SMALL && (buffer = malloc(written)) != NULL)
    status = natprobe_behavior_json(result, buffer, written, &written);
  if (status == NATPROBE_OK)
    printf("%s\n", buffer);
  else
    fprintf(stderr, "natprobe-example-own-socket: no JSON: %s\n", natprobe_status_text(status));
  if (buffer != fixed) free(buffer);
}

int main(int argc, char** argv) {
  natprobe_config config;
  natprobe_behavior_result result;
  natprobe_action action;
  natprobe_session* session = NULL;
  natprobe_endpoint wildcard, loopback, sink_endpoint;
  socket_t sockets[SOCKETS] = {INVALID_SOCKET, INVALID_SOCKET};
  socket_t sink = INVALID_SOCKET;
  void* memory = NULL;
  uint8_t datagram[2048];
  unsigned own_tries = 0, own_sent = 0, own_back = 0, session_datagrams = 0;
  uint64_t own_due;
  int status, i, exit_status = EXIT_UNREACHED;

  if (argc != 2) {
    fprintf(stderr, "usage: natprobe-example-own-socket SERVER[:PORT]\n");
    return EXIT_USAGE;
  }
#if defined(_WIN32)
  WSADATA winsock;
  if (WSAStartup(MAKEWORD(2, 2), &winsock) != 0) return EXIT_UNREACHED;
#endif

  natprobe_config_init(&config, NATPROBE_JOB_BEHAVIOR);
  status = resolve_server(argv[1], &config.server);
  if (status != EXIT_DONE) {
    fprintf(stderr, "natprobe-example-own-socket: %s '%s'\n",
            status == EXIT_USAGE ? "not a SERVER[:PORT]:" : "cannot resolve", argv[1]);
    return status;
  }

  /* The application's sockets: the mapping socket (the one its traffic will
   * use, and the one the findings are about), the filtering socket (a fresh
   * one, which has sent nothing before the filtering tests), both on every
   * address of the server's family; and the sink, its peer on loopback. */
  memset(&wildcard, 0, sizeof wildcard);
  wildcard.family = config.server.family;
  loopback = wildcard;
  if (loopback.family == NATPROBE_FAMILY_IPV4) {
    loopback.address[0] = 127;
    loopback.address[3] = 1;
  } else {
    loopback.address[15] = 1;
  }
  for (i = 0; i < SOCKETS; ++i) {
    sockets[i] = open_socket(&wildcard, &config.sockets[i]);
    if (sockets[i] == INVALID_SOCKET) {
      fprintf(stderr, "natprobe-example-own-socket: cannot open a UDP socket\n");
      goto done;
    }
  }
  config.socket_count = SOCKETS;
  sink = open_socket(&loopback, &sink_endpoint);
  if (sink == INVALID_SOCKET) {
    fprintf(stderr, "natprobe-example-own-socket: cannot open the loopback sink\n");
    goto done;
  }
  /* Sessions do no I/O, so they cannot try the public address themselves. */
  config.is_local_address = is_local_address;

  /* The session lives in memory of ours, sized by the library. */
  memory = malloc(natprobe_session_size(NATPROBE_JOB_BEHAVIOR));
  if (memory == NULL) goto done;
  status = natprobe_session_init(memory, natprobe_session_size(NATPROBE_JOB_BEHAVIOR), &config,
                                 now_us(), &session);
  if (status != NATPROBE_OK) {
    fprintf(stderr, "natprobe-example-own-socket: %s\n", natprobe_status_text(status));
    goto done;
  }

  own_due = now_us();
  for (;;) {
    uint64_t now = now_us(), wake;
    fd_set readable;
    struct timeval timeout;
    socket_t highest = sink;

    action.struct_size = (uint32_t)sizeof action;
    status = natprobe_session_poll(session, now, &action);
    if (status != NATPROBE_OK) {
      fprintf(stderr, "natprobe-example-own-socket: %s\n", natprobe_status_text(status));
      goto done;
    }
    if (action.kind == NATPROBE_ACTION_DONE) break;
    if (action.kind == NATPROBE_ACTION_SEND) {
      const int accepted =
          send_to(sockets[action.socket], action.bytes, action.length, &action.destination);
      natprobe_session_sent(session, now_us(), accepted);
      continue;
    }

    /* WAIT: our own traffic when it is due, then select until the session's
     * wake-up time, our next datagram or a datagram on any socket. */
    if (own_tries < OWN_DATAGRAMS && now >= own_due) {
      char text[32];
      const int length = snprintf(text, sizeof text, "application datagram %u", ++own_tries);
      if (send_to(sockets[MAPPING], text, (size_t)length, &sink_endpoint)) ++own_sent;
      own_due = now + OWN_INTERVAL_US;
    }
    wake = action.wake_at_us;
    if (own_tries < OWN_DATAGRAMS && own_due < wake) wake = own_due;
    now = now_us();
    wake = wake > now ? wake - now : 0;
    timeout.tv_sec = (long)(wake / 1000000u);
    timeout.tv_usec = (long)(wake % 1000000u);
    FD_ZERO(&readable);
    FD_SET(sink, &readable);
    for (i = 0; i < SOCKETS; ++i) {
      FD_SET(sockets[i], &readable);
      if (sockets[i] > highest) highest = sockets[i];
    }
    if (select((int)highest + 1, &readable, NULL, NULL, &timeout) < 0) {
      fprintf(stderr, "natprobe-example-own-socket: select failed\n");
      goto done;
    }

    /* The sink plays the application's peer: it sends every datagram back. */
    if (FD_ISSET(sink, &readable)) {
      natprobe_endpoint from;
      const long count = receive_from(sink, datagram, sizeof datagram, &from);
      if (count >= 0) send_to(sink, datagram, (size_t)count, &from);
    }
    for (i = 0; i < SOCKETS; ++i) {
      natprobe_endpoint from;
      long count;
      int owned = 0;
      if (!FD_ISSET(sockets[i], &readable)) continue;
      count = receive_from(sockets[i], datagram, sizeof datagram, &from);
      if (count < 0) continue;
      natprobe_session_owns(session, datagram, (size_t)count, &owned);
      if (owned) {
        ++session_datagrams;
        natprobe_session_receive(session, now_us(), (uint32_t)i, &from, datagram, (size_t)count);
      } else if (i == MAPPING) {
        ++own_back; /* the application's own traffic: here, an echo from the sink */
      }
    }
  }

  natprobe_behavior_result_init(&result);
  status = natprobe_session_behavior_result(session, &result);
  if (status != NATPROBE_OK) {
    fprintf(stderr, "natprobe-example-own-socket: %s\n", natprobe_status_text(status));
    goto done;
  }
  print_json(&result);
  fprintf(stderr,
          "natprobe-example-own-socket: on the mapping socket beside the session's %u "
          "datagrams: %u of our own sent to %s port %u, %u came back\n",
          session_datagrams, own_sent,
          loopback.family == NATPROBE_FAMILY_IPV4 ? "127.0.0.1" : "::1",
          (unsigned)sink_endpoint.port, own_back);
  /* Completed, or out of budget once the server had answered: findings to use. */
  if (result.udp_answered &&
      (result.end == NATPROBE_END_COMPLETED || result.end == NATPROBE_END_BUDGET))
    exit_status = EXIT_DONE;
  else
    fprintf(stderr, "natprobe-example-own-socket: the server was not reached\n");

done:
  for (i = 0; i < SOCKETS; ++i)
    if (sockets[i] != INVALID_SOCKET) close_socket(sockets[i]);
  if (sink != INVALID_SOCKET) close_socket(sink);
  free(memory); /* nothing to release in the session itself */
  return exit_status;
}
