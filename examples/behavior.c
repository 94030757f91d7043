/*
 * natprobe-example-behavior SERVER[:PORT]
 *
 * The shortest host of the discovery library: one blocking call,
 * natprobe_behavior_discover, that opens its own two sockets, runs every
 * behaviour test against SERVER and returns the findings, printed here as the
 * same JSON document `natprobe behavior --json` prints.
 *
 * SERVER is a numeric address (192.0.2.1, 2001:db8::1, [2001:db8::1]:3478) or
 * a name, looked up here with getaddrinfo: the library itself never resolves
 * names, so that the host decides how (and whether) a name is looked up.
 *
 * Exit status: 0 the discovery completed, 1 the server could not be reached
 * (no answer, a name that does not resolve, the platform reported it
 * unreachable, or no socket), 2 usage error.
 *
 * Plain C99; builds with the system compiler on Linux and with mingw-w64 or
 * MSVC on Windows (link ws2_32 there).
 */
#if !defined(_WIN32) && !defined(_POSIX_C_SOURCE)
#define _POSIX_C_SOURCE 200112L /* getaddrinfo */
#endif

#include <natprobe_discovery.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <sys/socket.h>
#endif

enum { EXIT_DONE = 0, EXIT_UNREACHED = 1, EXIT_USAGE = 2 };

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
  /* Not a numeric endpoint. An IPv6 form that did not parse is a typing error,
   * not a name. */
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

/* The findings as JSON on stdout. The document is a few kilobytes; a buffer
 * that is too small is told the size it needs. */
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
    fprintf(stderr, "natprobe-example-behavior: no JSON: %s\n", natprobe_status_text(status));
  if (buffer != fixed) free(buffer);
}

int main(int argc, char** argv) {
  natprobe_config config;
  natprobe_behavior_result result;
  int status;

  if (argc != 2) {
    fprintf(stderr, "usage: natprobe-example-behavior SERVER[:PORT]\n");
    return EXIT_USAGE;
  }

#if defined(_WIN32)
  /* For getaddrinfo here; the library starts Winsock for its own sockets. */
  WSADATA winsock;
  if (WSAStartup(MAKEWORD(2, 2), &winsock) != 0) return EXIT_UNREACHED;
#endif

  /* Every field gets its default: the library's own sockets, the default
   * budget, no lifetime test. */
  natprobe_config_init(&config, NATPROBE_JOB_BEHAVIOR);
  status = resolve_server(argv[1], &config.server);
  if (status != EXIT_DONE) {
    fprintf(stderr, "natprobe-example-behavior: %s '%s'\n",
            status == EXIT_USAGE ? "not a SERVER[:PORT]:" : "cannot resolve", argv[1]);
    return status;
  }

  natprobe_behavior_result_init(&result);
  status = natprobe_behavior_discover(&config, NULL, &result);

  /* The result holds what was learnt whatever the status: print it always. */
  print_json(&result);
  if (status != NATPROBE_OK) {
    fprintf(stderr, "natprobe-example-behavior: %s\n", natprobe_status_text(status));
    return EXIT_UNREACHED;
  }
  return EXIT_DONE;
}
