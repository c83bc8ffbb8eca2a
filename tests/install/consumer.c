// A plain C program built against the installed headers and libraries: zlib's calls write a
// QUOR frame and read it back.
#include <klex.h>
#include <quor.h>
#include <stdio.h>
#include <string.h>
int main(void) {
    const char text[] = "hello hello hello hello";
    unsigned char out[256], back[64];
    uLongf n = sizeof out, m = sizeof back;
    if (compress(out, &n, (const Bytef*)text, sizeof text) != Z_OK) return 1;
    if (uncompress(back, &m, out, n) != Z_OK || m != sizeof text || memcmp(back, text, m)) return 2;
    printf("ok %lu bytes, QUOR frame: %u, %s\n", (unsigned long)n, QUOR_isFrame(out, n), QUOR_versionString());
    return 0;
}
