/* A C program built against the public header alone and linked to the shared
 * library, as a host application would be. It calls the exports that need no
 * server and checks what C sees of the types. */
#include <stdio.h>
#include <string.h>

#include "natprobe.h"

static int failures = 0;

static void Check(int condition, const char* what) {
  if (!condition) {
    fprintf(stderr, "FAIL: %s\n", what);
    ++failures;
  }
}

int main(void) {
  char buffer[2048];
  char addressText[16] = "untouched";
  int port = -7;
  int i;
  StunSocket socket;

  Check(sizeof(StunSocket) >= sizeof(int), "StunSocket is at least an int");
#if defined(_WIN32)
  Check(sizeof(StunSocket) == sizeof(void*), "StunSocket is pointer-sized, like SOCKET");
#endif
  Check(NatProbeFailure == 1 && NatSymmetricFirewall == 8, "NatType values");

  for (i = 0; i < 100; ++i) {
    const int random = StunRandomPort();
    Check(random >= 16384 && random <= 32767, "StunRandomPort in 16384..32767");
  }

  memset(buffer, 'x', sizeof buffer);
  Check(StunGetMessage(NATPROBE_NO_SOCKET, buffer, addressText, &port) == -1,
        "StunGetMessage on no socket fails");
  Check(buffer[0] == 'x' && strcmp(addressText, "untouched") == 0 && port == -7,
        "StunGetMessage on no socket touches nothing");

  /* Nobody started the socket layer in this process: on Windows the open must
   * fail (Winsock is not started), elsewhere it needs no start-up. */
  socket = StunOpenPort(0);
#if defined(_WIN32)
  Check(socket == NATPROBE_NO_SOCKET, "StunOpenPort before Winsock is started gives no socket");
#else
  Check(socket != NATPROBE_NO_SOCKET, "StunOpenPort(0) opens a socket");
#endif

  if (failures == 0) printf("consumer: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
