/*
 * An ordinary zlib program, linked against the system zlib alone, run with libklex preloaded.
 *
 *   preload_probe --write-gzip DATA OUT.gz   (run without libklex: writes DATA as gzip)
 *   preload_probe DATA DATA.gz               (run with libklex preloaded: the checks below)
 *
 * The checks: zlib's names bind to libklex (versioned ones included); compress and uncompress,
 * deflate and inflate round trips give the data back as QUOR frames; gzip data passes through
 * inflate (handed to zlib); inflateReset2 is reached through its versioned reference; gzwrite
 * then gzread round trips through libklex's gzip-file layer; several threads inflate QUOR and
 * gzip data at once. Every stream allocation is counted and must be released.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <zlib.h>

typedef struct {
    unsigned char* bytes;
    size_t size;
} Buffer;

static int failures = 0;

static void fail(const char* format, ...) {
    va_list va;
    va_start(va, format);
    fputs("preload_probe: ", stderr);
    vfprintf(stderr, format, va);
    fputc('\n', stderr);
    va_end(va);
    ++failures;
}

static Buffer read_file(const char* path) {
    Buffer buffer = {NULL, 0};
    FILE* file = fopen(path, "rb");
    if (file == NULL) return buffer;
    fseek(file, 0, SEEK_END);
    const long size = ftell(file);
    fseek(file, 0, SEEK_SET);
    buffer.bytes = malloc(size > 0 ? (size_t)size : 1);
    if (buffer.bytes != NULL && fread(buffer.bytes, 1, (size_t)size, file) == (size_t)size) buffer.size = (size_t)size;
    fclose(file);
    return buffer;
}

static int same(const Buffer* a, const unsigned char* bytes, size_t size) {
    return a->size == size && memcmp(a->bytes, bytes, size) == 0;
}

static int is_quor_frame(const unsigned char* bytes, size_t size) {
    static const unsigned char magic[4] = {0x28, 0xB5, 0x2F, 0xFD};
    return size >= 4 && memcmp(bytes, magic, 4) == 0;
}

/* ---- allocation counting ------------------------------------------------------------------ */

static atomic_long live_allocations;

static voidpf counting_alloc(voidpf opaque, uInt items, uInt size) {
    (void)opaque;
    void* p = calloc(items, size);
    if (p != NULL) atomic_fetch_add(&live_allocations, 1);
    return p;
}

static void counting_free(voidpf opaque, voidpf address) {
    (void)opaque;
    if (address != NULL) atomic_fetch_sub(&live_allocations, 1);
    free(address);
}

static void counted_stream(z_stream* strm) {
    memset(strm, 0, sizeof *strm);
    strm->zalloc = counting_alloc;
    strm->zfree = counting_free;
}

/* ---- the checks --------------------------------------------------------------------------- */

static void check_bound_to_libklex(const char* name, const char* version) {
    void* address = version != NULL ? dlvsym(RTLD_DEFAULT, name, version) : dlsym(RTLD_DEFAULT, name);
    Dl_info info;
    if (address == NULL || dladdr(address, &info) == 0 || strstr(info.dli_fname, "libklex") == NULL) {
        fail("%s%s%s does not resolve to libklex", name, version ? "@" : "", version ? version : "");
    }
}

static void check_compress_round_trip(const Buffer* data) {
    uLongf packed_size = compressBound(data->size);
    unsigned char* packed = malloc(packed_size);
    unsigned char* unpacked = malloc(data->size);
    uLongf unpacked_size = data->size;
    if (compress2(packed, &packed_size, data->bytes, data->size, 6) != Z_OK) {
        fail("compress2 failed");
    } else if (!is_quor_frame(packed, packed_size)) {
        fail("compress2 did not write a QUOR frame");
    } else if (uncompress(unpacked, &unpacked_size, packed, packed_size) != Z_OK ||
               !same(data, unpacked, unpacked_size)) {
        fail("uncompress did not give the data back");
    }
    free(packed);
    free(unpacked);
}

/* Compresses `data` with deflate through a small output window; the result is a QUOR frame. */
static Buffer deflate_in_pieces(const Buffer* data) {
    const size_t capacity = compressBound(data->size);
    Buffer out = {malloc(capacity), 0};
    z_stream strm;
    counted_stream(&strm);
    if (deflateInit(&strm, Z_DEFAULT_COMPRESSION) != Z_OK) {
        fail("deflateInit failed");
        return out;
    }
    strm.next_in = data->bytes;
    strm.avail_in = (uInt)data->size;
    int status = Z_OK;
    while (status == Z_OK && out.size < capacity) {
        strm.next_out = out.bytes + out.size;
        strm.avail_out = (uInt)(capacity - out.size < 4096 ? capacity - out.size : 4096);
        status = deflate(&strm, Z_FINISH);
        out.size = (size_t)(strm.next_out - out.bytes);
    }
    if (status != Z_STREAM_END) fail("deflate returned %d", status);
    if (deflateEnd(&strm) != Z_OK) fail("deflateEnd failed");
    if (!is_quor_frame(out.bytes, out.size)) fail("deflate did not write a QUOR frame");
    return out;
}

/* Inflates `packed` into `expected.size` bytes through small windows on an initialised stream;
 * 1 when the result is `expected` and the stream ended. */
static int inflate_all(z_stream* strm, const Buffer* packed, const Buffer* expected) {
    unsigned char* out = malloc(expected->size + 1);
    strm->next_in = packed->bytes;
    strm->avail_in = 0;
    strm->next_out = out;
    size_t offered = 0;
    int status = Z_OK;
    while (status == Z_OK) {
        const size_t piece = packed->size - offered < 1000 ? packed->size - offered : 1000;
        strm->avail_in += (uInt)piece;
        offered += piece;
        const size_t produced = (size_t)(strm->next_out - out);
        strm->avail_out = (uInt)(expected->size + 1 - produced < 3000 ? expected->size + 1 - produced : 3000);
        status = inflate(strm, Z_NO_FLUSH);
        if (status == Z_BUF_ERROR && offered < packed->size) status = Z_OK;
    }
    const int ok = status == Z_STREAM_END && same(expected, out, (size_t)(strm->next_out - out));
    free(out);
    return ok;
}

static void check_inflate(const char* what, const Buffer* packed, const Buffer* data, int window_bits) {
    z_stream strm;
    counted_stream(&strm);
    if (inflateInit2(&strm, window_bits) != Z_OK) {
        fail("inflateInit2 failed for %s", what);
        return;
    }
    if (!inflate_all(&strm, packed, data)) fail("inflate of %s did not give the data back", what);
    if (inflateEnd(&strm) != Z_OK) fail("inflateEnd failed after %s", what);
}

/* inflateReset2 must reach libklex: zlib's own would refuse the QUOR stream's context. */
static void check_inflate_reset2(const Buffer* quor, const Buffer* gzip, const Buffer* data) {
    z_stream strm;
    counted_stream(&strm);
    if (inflateInit2(&strm, 15) != Z_OK) {
        fail("inflateInit2 failed");
        return;
    }
    if (!inflate_all(&strm, quor, data)) fail("inflate of QUOR data before inflateReset2 failed");
    if (inflateReset2(&strm, 15) != Z_OK) fail("inflateReset2 refused a QUOR stream");
    if (!inflate_all(&strm, quor, data)) fail("inflate of QUOR data after inflateReset2 failed");
    if (inflateReset2(&strm, 31) != Z_OK) fail("inflateReset2 to gzip failed");
    if (!inflate_all(&strm, gzip, data)) fail("inflate of gzip data after inflateReset2 failed");
    inflateEnd(&strm);
}

static void check_gzip_file_round_trip(const Buffer* data, const char* gzip_path) {
    char directory[] = "/tmp/klex_preload_XXXXXX";
    if (mkdtemp(directory) == NULL) {
        fail("cannot create a temporary directory");
        return;
    }
    char path[sizeof directory + 16];
    snprintf(path, sizeof path, "%s/data.gz", directory);

    gzFile out = gzopen(path, "wb");
    if (out == NULL || gzwrite(out, data->bytes, (unsigned)data->size) != (int)data->size || gzclose(out) != Z_OK) {
        fail("gzwrite of %s failed", path);
    }
    Buffer written = read_file(path);
    if (!is_quor_frame(written.bytes, written.size)) fail("gzwrite did not write QUOR frames");
    free(written.bytes);

    const char* readable[] = {path, gzip_path};
    for (size_t i = 0; i < sizeof readable / sizeof readable[0]; ++i) {
        unsigned char* back = malloc(data->size + 1);
        gzFile in = gzopen(readable[i], "rb");
        const int got = in != NULL ? gzread(in, back, (unsigned)data->size + 1) : -1;
        if (got != (int)data->size || !same(data, back, (size_t)got)) fail("gzread of %s did not give the data back", readable[i]);
        if (in != NULL && gzclose(in) != Z_OK) fail("gzclose of %s failed", readable[i]);
        free(back);
    }
    unlink(path);
    rmdir(directory);
}

typedef struct {
    const Buffer* quor;
    const Buffer* gzip;
    const Buffer* data;
    atomic_int* bad;
} ThreadWork;

static void* inflate_repeatedly(void* argument) {
    const ThreadWork* work = argument;
    for (int round = 0; round < 12; ++round) {
        const Buffer* packed = round % 2 == 0 ? work->quor : work->gzip;
        z_stream strm;
        counted_stream(&strm);
        if (inflateInit2(&strm, 47) != Z_OK || !inflate_all(&strm, packed, work->data)) atomic_fetch_add(work->bad, 1);
        inflateEnd(&strm);
    }
    return NULL;
}

static void check_threads(const Buffer* quor, const Buffer* gzip, const Buffer* data) {
    enum { kThreads = 8 };
    atomic_int bad = 0;
    pthread_t threads[kThreads];
    ThreadWork work = {quor, gzip, data, &bad};
    for (int i = 0; i < kThreads; ++i) pthread_create(&threads[i], NULL, inflate_repeatedly, &work);
    for (int i = 0; i < kThreads; ++i) pthread_join(threads[i], NULL);
    if (bad != 0) fail("%d of %d inflations in threads went wrong", (int)bad, kThreads * 12);
}

static int write_gzip(const char* data_path, const char* out_path) {
    Buffer data = read_file(data_path);
    gzFile out = gzopen(out_path, "wb9");
    const int ok = data.bytes != NULL && out != NULL && gzwrite(out, data.bytes, (unsigned)data.size) == (int)data.size;
    if (out == NULL || gzclose(out) != Z_OK || !ok) {
        fprintf(stderr, "preload_probe: cannot write %s\n", out_path);
        return 1;
    }
    free(data.bytes);
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 4 && strcmp(argv[1], "--write-gzip") == 0) return write_gzip(argv[2], argv[3]);
    if (argc != 3) {
        fprintf(stderr, "usage: preload_probe DATA DATA.gz | preload_probe --write-gzip DATA OUT.gz\n");
        return 2;
    }
    Buffer data = read_file(argv[1]);
    Buffer gzip = read_file(argv[2]);
    if (data.size == 0 || gzip.size < 2 || gzip.bytes[0] != 0x1F || gzip.bytes[1] != 0x8B) {
        fprintf(stderr, "preload_probe: cannot read %s and its gzip copy %s\n", argv[1], argv[2]);
        return 2;
    }

    check_bound_to_libklex("deflate", NULL);
    check_bound_to_libklex("inflate", NULL);
    check_bound_to_libklex("gzopen", NULL);
    check_bound_to_libklex("inflateReset2", "ZLIB_1.2.3.4");
    check_bound_to_libklex("deflatePrime", "ZLIB_1.2.0.8");
    check_bound_to_libklex("gzbuffer", "ZLIB_1.2.3.5");
    check_bound_to_libklex("gzfread", "ZLIB_1.2.9");

    check_compress_round_trip(&data);
    Buffer quor = deflate_in_pieces(&data);
    check_inflate("QUOR data", &quor, &data, 15);
    check_inflate("gzip data", &gzip, &data, 31);
    check_inflate_reset2(&quor, &gzip, &data);
    check_gzip_file_round_trip(&data, argv[2]);
    check_threads(&quor, &gzip, &data);

    if (atomic_load(&live_allocations) != 0) fail("%ld stream allocations never freed", atomic_load(&live_allocations));
    free(quor.bytes);
    free(gzip.bytes);
    free(data.bytes);
    if (failures == 0) printf("preload_probe: every check passed\n");
    return failures == 0 ? 0 : 1;
}
