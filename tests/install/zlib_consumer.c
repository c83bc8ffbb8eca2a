// A zlib program, unchanged but for the header, built with `pkg-config klex` alone: klex.h
// includes zlib.h, and libklex brings libquor with it.
#include <klex.h>
#include <stdio.h>
#include <string.h>
int main(void) {
    const char text[] = "zlib program on libklex, zlib program on libklex";
    unsigned char packed[256], back[64];
    uLongf n = sizeof packed, m = sizeof back;
    if (compress(packed, &n, (const Bytef*)text, sizeof text) != Z_OK) return 1;
    if (uncompress(back, &m, packed, n) != Z_OK || m != sizeof text || memcmp(back, text, m)) return 2;
    printf("ok, zlib %s, QUOR frame: %d\n", zlibVersion(), packed[0] == 0x28 && packed[1] == 0xb5);
    return 0;
}
