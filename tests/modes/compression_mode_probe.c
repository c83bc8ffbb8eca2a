/* Run with KLEX_COMPRESSION (and KLEX_DECOMPRESSION) set in the environment, which libklex reads
 * as it is loaded. Names the format each kind of compression request writes and checks it against
 * the mode given as the argument:
 *   quor          every request writes QUOR frames
 *   zlib-streams  zlib-stream requests (deflateInit, windowBits 8..15, compress, compress2) write
 *                 QUOR frames; gzip and raw deflate requests write what the system zlib writes
 *   zlib          every request writes what the system zlib writes
 * With KLEX_DECOMPRESSION=zlib, a QUOR frame given to inflate is zlib's to refuse. */
#include <klex.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static const unsigned char kMagic[4] = {0x28, 0xB5, 0x2F, 0xFD};
static unsigned char g_text[20000];

static int isQuor(const unsigned char* data) { return memcmp(data, kMagic, 4) == 0; }

/* Compresses g_text through a stream opened with windowBits (0: deflateInit). */
static int streamWritesQuor(int windowBits, unsigned char* out, uLong* size) {
    z_stream strm;
    memset(&strm, 0, sizeof strm);
    int rc = windowBits == 0 ? deflateInit(&strm, 6)
                             : deflateInit2(&strm, 6, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) return -1;
    strm.next_in = g_text;
    strm.avail_in = sizeof g_text;
    strm.next_out = out;
    strm.avail_out = (uInt)*size;
    rc = deflate(&strm, Z_FINISH);
    *size = strm.total_out;
    deflateEnd(&strm);
    return rc == Z_STREAM_END ? isQuor(out) : -1;
}

/* Writes g_text through the gzip-file functions into a temporary file; whether it holds a QUOR
 * frame (1), a gzip member (0), or the write failed (-1). */
static int gzipFileWritesQuor(void) {
    char path[] = "/tmp/klex-mode-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return -1;
    close(fd);
    gzFile file = gzopen(path, "wb");
    int result = -1;
    if (file != NULL && gzwrite(file, g_text, sizeof g_text) == (int)sizeof g_text && gzclose(file) == Z_OK) {
        unsigned char head[4] = {0};
        FILE* written = fopen(path, "rb");
        if (written != NULL && fread(head, 1, 4, written) == 4)
            result = isQuor(head) ? 1 : head[0] == 0x1f && head[1] == 0x8b ? 0 : -1;
        if (written != NULL) fclose(written);
    }
    unlink(path);
    return result;
}

static int failures = 0;

static void expect(const char* what, int got, int expected) {
    if (got != expected) {
        fprintf(stderr, "%s: %s, expected %s\n", what, got < 0 ? "failed" : got ? "QUOR frame" : "zlib's format",
                expected ? "QUOR frame" : "zlib's format");
        ++failures;
    }
}

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const int all = strcmp(argv[1], "quor") == 0;
    const int zlibStreams = strcmp(argv[1], "zlib-streams") == 0;
    const int none = strcmp(argv[1], "zlib") == 0;
    if (!all && !zlibStreams && !none) return 2;
    for (size_t i = 0; i < sizeof g_text; ++i) g_text[i] = (unsigned char)("klex modes "[i % 11] + (i / 997) % 3);

    unsigned char out[40000];
    uLong size = sizeof out;
    expect("deflateInit", streamWritesQuor(0, out, &size), !none);
    size = sizeof out;
    expect("deflateInit2, windowBits 15", streamWritesQuor(15, out, &size), !none);
    size = sizeof out;
    const int gzip = streamWritesQuor(31, out, &size);
    expect("deflateInit2, gzip", gzip, all);
    if (gzip == 0 && (out[0] != 0x1f || out[1] != 0x8b)) {
        fprintf(stderr, "a gzip request did not write a gzip member\n");
        ++failures;
    }
    size = sizeof out;
    expect("deflateInit2, raw deflate", streamWritesQuor(-15, out, &size), all);
    size = sizeof out;
    expect("compress2", compress2(out, &size, g_text, sizeof g_text, 6) == Z_OK ? isQuor(out) : -1, !none);
    expect("gzopen and gzwrite", gzipFileWritesQuor(), all);

    /* The decompression setting: a QUOR frame reaches zlib, which refuses it, when it is forced. */
    const char* decoding = getenv("KLEX_DECOMPRESSION");
    const int forced = decoding != NULL && strcmp(decoding, "zlib") == 0;
    size = sizeof out;
    unsigned char frame[40000];
    uLong frameSize = sizeof frame;
    KLEX_useQUORcompression(1);
    if (compress2(frame, &frameSize, g_text, sizeof g_text, 6) != Z_OK || !isQuor(frame)) return 1;
    z_stream strm;
    memset(&strm, 0, sizeof strm);
    if (inflateInit(&strm) != Z_OK) return 1;
    strm.next_in = frame;
    strm.avail_in = (uInt)frameSize;
    strm.next_out = out;
    strm.avail_out = sizeof out;
    const int rc = inflate(&strm, Z_FINISH);
    inflateEnd(&strm);
    if ((rc == Z_STREAM_END) == forced) {
        fprintf(stderr, "inflate of a QUOR frame answered %d with zlib decoding %s\n", rc, forced ? "forced" : "not forced");
        ++failures;
    }
    return failures == 0 ? 0 : 1;
}
