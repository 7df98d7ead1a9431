// revname: print the reverse-lookup name of each IPv4 or IPv6 address given.

#include <qel/net.h>

#include <cstdio>
#include <sys/socket.h>

int main(int argc, char **argv) {
  for (int i = 1; i < argc; i++) {
    unsigned char a[16];
    if (qel_net_pton(AF_INET6, argv[i], a) == 1) {
      for (int j = 15; j >= 0; j--)
        printf("%X.%X.", a[j] & 0xf, (a[j] >> 4) & 0xf);
      printf("IP6.ARPA\n");
    } else if (qel_net_pton(AF_INET, argv[i], a) == 1) {
      printf("%u.%u.%u.%u.IN-ADDR.ARPA\n", a[3], a[2], a[1], a[0]);
    } else {
      return 1;
    }
  }
  return fflush(stdout) == 0 && !ferror(stdout) ? 0 : 1;
}
