/* A tiny C host built against an installed natprobe: it links, loads the shared
 * library and calls exports that need no server. */
#include <natprobe.h>
#include <stdio.h>
#include <string.h>

int main(void) {
  char address[16] = "unset";
  int port = -1;
  const char shortDatagram[10] = {0};
  const int randomPort = StunRandomPort();
  if (randomPort < 16384 || randomPort > 32767) {
    printf("StunRandomPort gave %d\n", randomPort);
    return 1;
  }
  /* Port 80 is refused before any name is looked up or datagram sent. */
  if (StunProbeForNATTypeV1("127.0.0.1:80") != -1) {
    printf("StunProbeForNATTypeV1 accepted port 80\n");
    return 1;
  }
  if (ParseStunPackageV1(shortDatagram, 10, address, &port) != 0 ||
      strcmp(address, "0.0.0.0") != 0 || port != 0) {
    printf("ParseStunPackageV1 decoded 10 bytes as %s:%d\n", address, port);
    return 1;
  }
  printf("natprobe host ok (random port %d)\n", randomPort);
  return 0;
}
