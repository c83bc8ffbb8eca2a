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
 * gzip data at once; the rest of zlib's interface (deflateBound, the dictionary reads, inflateMark
 * and the other stream queries, uncompress2, the checksums and version queries) is answered by
 * libklex on its QUOR streams, refused with a message where there is no answer, and gives zlib's
 * own answers on zlib's streams and without a stream. Every stream allocation is counted and must
 * be released.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <zlib.h>

/* The receiver of a Buffer owns `bytes` and frees it. `size` is the test for usable content,
   because `bytes` can be allocated while `size` is still 0. */
typedef struct {
    unsigned char* bytes;
    size_t size;
} Buffer;

/* A plain int with no lock, so `fail` belongs to the main thread. Code that runs in the worker
   threads counts its errors in an atomic instead. */
static int failures = 0;

/* Records the failure and returns, so one run can report several broken checks. It doesn't leave
   the caller: a check that can't go on after a failure has to return by itself. The count decides
   the exit status in `main`. */
static void fail(const char* format, ...) {
    va_list va;
    va_start(va, format);
    fputs("preload_probe: ", stderr);
    vfprintf(stderr, format, va);
    fputc('\n', stderr);
    va_end(va);
    ++failures;
}

/* Reports trouble through the result and not through `fail`. A file that can't be opened gives
   NULL and 0, and a short read gives an allocated buffer with size 0. An empty file also gives an
   allocated buffer with size 0. */
static Buffer read_file(const char* path) {
    Buffer buffer = {NULL, 0};
    FILE* file = fopen(path, "rb");
    if (file == NULL) return buffer;
    fseek(file, 0, SEEK_END);
    const long size = ftell(file);
    fseek(file, 0, SEEK_SET);
    /* At least one byte is requested, so an empty file still gets a non-null pointer where
       malloc(0) might return NULL. `write_gzip` relies on this to tell an empty input from one
       that couldn't be opened. */
    buffer.bytes = malloc(size > 0 ? (size_t)size : 1);
    if (buffer.bytes != NULL && fread(buffer.bytes, 1, (size_t)size, file) == (size_t)size) buffer.size = (size_t)size;
    fclose(file);
    return buffer;
}

/* The sizes are compared first, so memcmp runs just when both sides hold that many bytes. A result
   that is too short or too long is a mismatch, not a prefix match. */
static int same(const Buffer* a, const unsigned char* bytes, size_t size) {
    return a->size == size && memcmp(a->bytes, bytes, size) == 0;
}

/* Gives exactly 0 or 1, which `check_uncompress2` needs because it compares the result with its
   own 0 or 1 flag. The size test comes first, so an empty or NULL buffer is answered without being
   read. */
static int is_quor_frame(const unsigned char* bytes, size_t size) {
    static const unsigned char magic[4] = {0x28, 0xB5, 0x2F, 0xFD};
    return size >= 4 && memcmp(bytes, magic, 4) == 0;
}

/* ---- allocation counting ------------------------------------------------------------------ */

static atomic_long live_allocations;

/* calloc returns zeroed memory and fails if `items * size` overflows. The count rises just for a
   successful allocation, and atomically, because `check_threads` runs streams in several threads
   at once. */
static voidpf counting_alloc(voidpf opaque, uInt items, uInt size) {
    (void)opaque;
    void* p = calloc(items, size);
    if (p != NULL) atomic_fetch_add(&live_allocations, 1);
    return p;
}

/* A NULL address is not counted, since it never raised the count. Counting it would drive the
   total below zero and could hide a real leak elsewhere. */
static void counting_free(voidpf opaque, voidpf address) {
    (void)opaque;
    if (address != NULL) atomic_fetch_sub(&live_allocations, 1);
    free(address);
}

/* Clearing must come before the two allocators are set. It also gives inflateInit2 the defined
   `next_in` and `avail_in` that it requires, and leaves `msg` NULL, so a message seen later was
   put there by the library. */
static void counted_stream(z_stream* strm) {
    memset(strm, 0, sizeof *strm);
    strm->zalloc = counting_alloc;
    strm->zfree = counting_free;
}

/* ---- the checks --------------------------------------------------------------------------- */

/* Names, with zlib's versions, that must bind to libklex: a sample of the stream, gzip-file and
 * versioned ones, and every function without a stream of its own or that QUOR streams refuse. */
static const struct {
    const char* name;
    /* NULL means that the name is looked up without a version, through dlsym instead of dlvsym. */
    const char* version;
} kBoundNames[] = {
    {"deflate", NULL},
    {"inflate", NULL},
    {"gzopen", NULL},
    {"inflateReset2", "ZLIB_1.2.3.4"},
    {"deflatePrime", "ZLIB_1.2.0.8"},
    {"gzbuffer", "ZLIB_1.2.3.5"},
    {"gzfread", "ZLIB_1.2.9"},
    {"deflateBound", "ZLIB_1.2.0"},
    {"compressBound", "ZLIB_1.2.0"},
    {"deflateGetDictionary", "ZLIB_1.2.9"},
    {"deflateResetKeep", "ZLIB_1.2.5.2"},
    {"inflateGetDictionary", "ZLIB_1.2.7.1"},
    {"inflateSyncPoint", NULL},
    {"inflateMark", "ZLIB_1.2.3.4"},
    {"inflateCodesUsed", "ZLIB_1.2.9"},
    {"inflateValidate", "ZLIB_1.2.9"},
    {"inflateUndermine", "ZLIB_1.2.3.3"},
    {"inflateResetKeep", "ZLIB_1.2.5.2"},
    {"uncompress2", "ZLIB_1.2.9"},
    {"zlibVersion", NULL},
    {"zlibCompileFlags", "ZLIB_1.2.0.2"},
    {"zError", NULL},
    {"adler32", NULL},
    {"adler32_z", "ZLIB_1.2.9"},
    {"adler32_combine", "ZLIB_1.2.2"},
    {"adler32_combine64", "ZLIB_1.2.3.3"},
    {"crc32", NULL},
    {"crc32_z", "ZLIB_1.2.9"},
    {"crc32_combine", "ZLIB_1.2.2"},
    {"crc32_combine64", "ZLIB_1.2.3.3"},
    {"crc32_combine_gen", "ZLIB_1.2.12"},
    {"crc32_combine_gen64", "ZLIB_1.2.12"},
    {"crc32_combine_op", "ZLIB_1.2.12"},
    {"get_crc_table", NULL},
};

/* RTLD_DEFAULT searches the global scope in load order, where a preloaded library comes ahead of
   the system zlib. dladdr then names the object that contains the address found, and the test
   looks for "libklex" anywhere in that path. `info` is read just after dladdr has succeeded,
   because the conditions are tested in order. */
static void check_bound_to_libklex(const char* name, const char* version) {
    void* address = version != NULL ? dlvsym(RTLD_DEFAULT, name, version) : dlsym(RTLD_DEFAULT, name);
    Dl_info info;
    if (address == NULL || dladdr(address, &info) == 0 || strstr(info.dli_fname, "libklex") == NULL) {
        fail("%s%s%s does not resolve to libklex", name, version ? "@" : "", version ? version : "");
    }
}

/* The size variables work in both directions: they go in as the room available and come back as
   the bytes written. The chain of conditions stops at the first failure, so `uncompress` never
   runs on output that was already found wrong, and both buffers are freed on each path. */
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
    /* The whole input is offered at once and Z_FINISH is passed from the first call on, as zlib
       requires once finishing has begun. Just the output side is cut into pieces. */
    strm.next_in = data->bytes;
    strm.avail_in = (uInt)data->size;
    int status = Z_OK;
    /* deflate returns Z_OK while it still needs output room, which keeps the loop going. With a
       capacity of 10000 the windows are at most 4096, 4096 and 1808 bytes. If the room runs out
       first, the status is still Z_OK and the test after the loop reports it. */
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
    /* The spare byte lets a decoder that produces too much show itself: for 5000 expected bytes it
       could write 5001, and `same` would then reject the length. */
    unsigned char* out = malloc(expected->size + 1);
    strm->next_in = packed->bytes;
    strm->avail_in = 0;
    strm->next_out = out;
    size_t offered = 0;
    int status = Z_OK;
    while (status == Z_OK) {
        /* Input is added in steps of up to 1000 bytes on top of whatever inflate left unread. 2500
           packed bytes are offered as 1000, 1000 and 500, then 0 in later rounds. `next_in` needs
           no adjusting, since inflate advances it through one contiguous buffer. */
        const size_t piece = packed->size - offered < 1000 ? packed->size - offered : 1000;
        strm->avail_in += (uInt)piece;
        offered += piece;
        const size_t produced = (size_t)(strm->next_out - out);
        /* The output window is set afresh in each round to at most 3000 bytes and never beyond the
           end of `out`. Near the end it shrinks to what is left, and can reach 0. */
        strm->avail_out = (uInt)(expected->size + 1 - produced < 3000 ? expected->size + 1 - produced : 3000);
        status = inflate(strm, Z_NO_FLUSH);
        /* Z_BUF_ERROR means that a call made no progress, which is no failure while input remains
           to be offered. Once everything has been offered it ends the loop, so truncated data
           can't make it spin for ever. */
        if (status == Z_BUF_ERROR && offered < packed->size) status = Z_OK;
    }
    const int ok = status == Z_STREAM_END && same(expected, out, (size_t)(strm->next_out - out));
    free(out);
    return ok;
}

/* `window_bits` follows zlib's convention: 15 expects a zlib wrapper with the largest window, and
   31 (16 + 15) expects gzip. QUOR data is passed with 15 and has to be recognised all the same. */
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
    /* The result is not tested here. Memory that the stream fails to release still shows in the
       allocation count that `main` reads at the end. */
    inflateEnd(&strm);
}

static void check_gzip_file_round_trip(const Buffer* data, const char* gzip_path) {
    /* This has to be an array and not a pointer to a literal, because mkdtemp writes the chosen
       name over the Xs. */
    char directory[] = "/tmp/klex_preload_XXXXXX";
    if (mkdtemp(directory) == NULL) {
        fail("cannot create a temporary directory");
        return;
    }
    /* The template takes 25 bytes with its terminator, so this gives 41, and the longest path
       built here, with "/data.gz" added, needs 33. */
    char path[sizeof directory + 16];
    snprintf(path, sizeof path, "%s/data.gz", directory);

    gzFile out = gzopen(path, "wb");
    /* gzclose writes out what is still buffered, so the file can be read back just after it has
       returned. Its result counts as part of the write for the same reason. */
    if (out == NULL || gzwrite(out, data->bytes, (unsigned)data->size) != (int)data->size || gzclose(out) != Z_OK) {
        fail("gzwrite of %s failed", path);
    }
    Buffer written = read_file(path);
    if (!is_quor_frame(written.bytes, written.size)) fail("gzwrite did not write QUOR frames");
    free(written.bytes);

    /* The same reading code runs over the file just written and over the gzip copy from the
       command line, so both formats must pass through one gzopen and gzread path. */
    const char* readable[] = {path, gzip_path};
    for (size_t i = 0; i < sizeof readable / sizeof readable[0]; ++i) {
        unsigned char* back = malloc(data->size + 1);
        gzFile in = gzopen(readable[i], "rb");
        /* One byte more than expected is requested, so content that is too long gives a count of
           size + 1 instead of looking right. A file that won't open gives -1, which fails the
           first comparison before the cast to size_t is reached. */
        const int got = in != NULL ? gzread(in, back, (unsigned)data->size + 1) : -1;
        if (got != (int)data->size || !same(data, back, (size_t)got)) fail("gzread of %s did not give the data back", readable[i]);
        if (in != NULL && gzclose(in) != Z_OK) fail("gzclose of %s failed", readable[i]);
        free(back);
    }
    /* The file has to go first, because rmdir removes just an empty directory. */
    unlink(path);
    rmdir(directory);
}

/* One instance is shared by all the threads. The buffers are only read, and `bad` is the one thing
   the threads write to. */
typedef struct {
    const Buffer* quor;
    const Buffer* gzip;
    const Buffer* data;
    atomic_int* bad;
} ThreadWork;

/* Even rounds take QUOR data and odd rounds gzip, so a thread does six of each and the two formats
   overlap across threads. Window bits of 47 (32 + 15) ask zlib to detect a zlib or gzip header by
   itself, so one setting serves both. */
static void* inflate_repeatedly(void* argument) {
    const ThreadWork* work = argument;
    for (int round = 0; round < 12; ++round) {
        const Buffer* packed = round % 2 == 0 ? work->quor : work->gzip;
        z_stream strm;
        counted_stream(&strm);
        /* Errors go to the shared atomic and not to `fail`, whose counter is not protected against
           several threads. */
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
    /* The joins must come before this function returns: `bad` and `work` live in its stack frame
       and the threads hold pointers to them. They also make the final value of `bad` complete
       before it is read. With 8 threads of 12 rounds, the total is 96. */
    for (int i = 0; i < kThreads; ++i) pthread_join(threads[i], NULL);
    if (bad != 0) fail("%d of %d inflations in threads went wrong", (int)bad, kThreads * 12);
}

/* ---- the rest of zlib's interface ---------------------------------------------------------- */

/* zlib's own definition of a function, looked up in libz.so.1 itself rather than in the global
 * scope (where libklex comes first): the answers libklex must give for zlib's streams. */
static void* zlib_own(const char* name) {
    static void* handle = NULL;
    /* RTLD_NOLOAD gives a handle to the copy that is already in the process and never loads one.
       The handle is kept in a static without a lock, which is enough because the worker threads
       don't call this function. */
    if (handle == NULL) handle = dlopen("libz.so.1", RTLD_NOW | RTLD_NOLOAD);
    void* address = handle != NULL ? dlsym(handle, name) : NULL;
    if (address == NULL) {
        fprintf(stderr, "preload_probe: the system zlib lacks %s\n", name);
        /* Ends the program with status 2 instead of counting a failure: without zlib's own
           function there is nothing to compare libklex with. */
        exit(2);
    }
    return address;
}
/* Takes the pointer type from the declaration in zlib.h and the lookup name from the same word, so
   the two can't disagree. It needs the name of a real function; for the init calls that zlib.h
   defines as macros, use the underscored function behind them. */
#define ZLIB_OWN(name) ((__typeof__(&name))zlib_own(#name))

/* The compression switch, which only libklex has. */
static void use_quor_compression(int turn_on) {
    void (*set)(int) = (void (*)(int))dlsym(RTLD_DEFAULT, "KLEX_useQUORcompression");
    if (set == NULL) {
        fprintf(stderr, "preload_probe: KLEX_useQUORcompression is not in the process\n");
        exit(2);
    }
    set(turn_on);
}

/* The length passed on is `sizeof`, which includes the terminating zero byte. The length read back
   is compared with the same `sizeof`, so the zero is part of the dictionary. */
static const unsigned char kDictionary[] = "the quick brown fox jumps over the lazy dog, and again";

/* Answered by libklex: zlib reads a stream it did not set up as an inconsistent one and answers
 * with its conservative bound, larger than the bound of a QUOR frame, which is compressBound's.
 * Output of that size takes the whole frame in one call. */
static void check_deflate_bound_on_quor_stream(const Buffer* data) {
    z_stream strm;
    counted_stream(&strm);
    if (deflateInit(&strm, Z_DEFAULT_COMPRESSION) != Z_OK) {
        fail("deflateInit failed");
        return;
    }
    /* Asked before any data goes in, as a caller does who wants to size the output buffer for a
       single call. */
    const uLong bound = deflateBound(&strm, data->size);
    if (bound != compressBound(data->size)) {
        fail("deflateBound of a QUOR stream is %lu, not the QUOR bound %lu", bound, compressBound(data->size));
    }
    unsigned char* out = malloc(bound);
    strm.next_in = data->bytes;
    strm.avail_in = (uInt)data->size;
    strm.next_out = out;
    strm.avail_out = (uInt)bound;
    /* Just one call is made, so any status but Z_STREAM_END means that the bound was too small for
       the frame. `total_out` is then the length of the frame. */
    if (deflate(&strm, Z_FINISH) != Z_STREAM_END || !is_quor_frame(out, strm.total_out)) {
        fail("deflate into deflateBound's room did not finish a QUOR frame");
    }
    deflateEnd(&strm);
    free(out);
}

/* A query on a QUOR-side stream, as a call of zlib's, and libklex's refusal of it. */
typedef struct {
    const char* name;
    long (*call)(z_stream* strm);
    /* In `kInflateAnswers` this field holds the exact answer expected, not a refusal, and it is
       compared directly instead of through `is_refusal`. */
    long refusal;
} StreamQuery;

/* inflateMark has no single error value: every negative answer refuses. */
#define ANY_NEGATIVE LONG_MIN

static int is_refusal(long answer, long refusal) { return refusal == ANY_NEGATIVE ? answer < 0 : answer == refusal; }

static long query_deflateGetDictionary(z_stream* strm) {
    /* 32768 bytes is zlib's largest window, so a dictionary of any length it can report fits. The
       same size is used for the other dictionary buffers. */
    Bytef dictionary[32768];
    uInt length = 0;
    return deflateGetDictionary(strm, dictionary, &length);
}
static long query_deflateResetKeep(z_stream* strm) { return deflateResetKeep(strm); }
static long query_inflateGetDictionary(z_stream* strm) {
    Bytef dictionary[32768];
    uInt length = 0;
    return inflateGetDictionary(strm, dictionary, &length);
}
static long query_inflateSyncPoint(z_stream* strm) { return inflateSyncPoint(strm); }
static long query_inflateMark(z_stream* strm) { return inflateMark(strm); }
/* zlib returns an unsigned long and signals an error with its largest value. The cast turns that
   into -1, the value listed in the table. */
static long query_inflateCodesUsed(z_stream* strm) { return (long)inflateCodesUsed(strm); }
static long query_inflateValidate(z_stream* strm) { return inflateValidate(strm, 0); }
static long query_inflateUndermine(z_stream* strm) { return inflateUndermine(strm, 1); }
static long query_inflateResetKeep(z_stream* strm) { return inflateResetKeep(strm); }

/* An entry here must both return its code and leave a message in `msg`. A query that is answered
   instead of refused doesn't belong in this table, which is why deflateGetDictionary has its own
   block below. */
static const StreamQuery kDeflateQueries[] = {
    {"deflateResetKeep", query_deflateResetKeep, Z_STREAM_ERROR},
};

/* These are called after part of a frame has been decoded, not on an untouched stream, so the
   library already knows that the data is QUOR. */
static const StreamQuery kInflateQueries[] = {
    {"inflateValidate", query_inflateValidate, Z_STREAM_ERROR},
    {"inflateResetKeep", query_inflateResetKeep, Z_STREAM_ERROR},
};

/* Queries a QUOR stream answers as zlib answers for a stream that cannot report, going on. */
static const StreamQuery kInflateAnswers[] = {
    {"inflateSyncPoint", query_inflateSyncPoint, 0},
    {"inflateMark", query_inflateMark, -65536},
    {"inflateCodesUsed", query_inflateCodesUsed, -1},
    {"inflateUndermine", query_inflateUndermine, Z_DATA_ERROR},
    {"inflateGetDictionary", query_inflateGetDictionary, Z_OK},
};

/* Each query on a fresh QUOR-side stream (a refusal ends the stream): libklex refuses it and says
 * why in msg; zlib, reached with libklex's context, would answer without a message. */
static void check_queries_on_quor_streams(const Buffer* quor) {
    for (size_t i = 0; i < sizeof kDeflateQueries / sizeof kDeflateQueries[0]; ++i) {
        z_stream strm;
        counted_stream(&strm);
        if (deflateInit(&strm, Z_DEFAULT_COMPRESSION) != Z_OK) {
            fail("deflateInit failed");
            continue;
        }
        const long answer = kDeflateQueries[i].call(&strm);
        /* The code alone proves little, since zlib can return the same Z_STREAM_ERROR. The message
           is what tells the two apart, and `counted_stream` started it as NULL. */
        if (!is_refusal(answer, kDeflateQueries[i].refusal) || strm.msg == NULL) {
            fail("%s on a QUOR deflate stream answered %ld (%s), not libklex's refusal", kDeflateQueries[i].name,
                 answer, strm.msg ? strm.msg : "no message");
        }
        deflateEnd(&strm);
    }
    {
        z_stream strm;
        counted_stream(&strm);
        if (deflateInit(&strm, Z_DEFAULT_COMPRESSION) != Z_OK) fail("deflateInit failed");
        /* An answer is expected here, not a refusal, so Z_OK is compared directly and no message
           is asked for. */
        const long answer = query_deflateGetDictionary(&strm);
        if (answer != Z_OK) fail("deflateGetDictionary on a QUOR deflate stream answered %ld, not Z_OK", answer);
        deflateEnd(&strm);
    }
    /* Shared by the streams in the loop below, because the decoded bytes are never looked at. */
    unsigned char out[4096];
    for (size_t i = 0; i < sizeof kInflateQueries / sizeof kInflateQueries[0]; ++i) {
        z_stream strm;
        counted_stream(&strm);
        if (inflateInit(&strm) != Z_OK) {
            fail("inflateInit failed");
            continue;
        }
        strm.next_in = quor->bytes;  /* part of the frame: the stream is QUOR-side and under way */
        strm.avail_in = (uInt)(quor->size < 1000 ? quor->size : 1000);
        strm.next_out = out;
        strm.avail_out = sizeof out;
        /* Z_OK is required, so the frame must not end within this first piece. The sample data
           therefore has to be large enough that 1000 packed bytes or 4096 decoded ones don't
           finish it. */
        if (inflate(&strm, Z_NO_FLUSH) != Z_OK) fail("inflate of the start of a QUOR frame failed");
        const long answer = kInflateQueries[i].call(&strm);
        if (!is_refusal(answer, kInflateQueries[i].refusal) || strm.msg == NULL) {
            fail("%s on a QUOR inflate stream answered %ld (%s), not libklex's refusal", kInflateQueries[i].name,
                 answer, strm.msg ? strm.msg : "no message");
        }
        inflateEnd(&strm);
    }
    for (size_t i = 0; i < sizeof kInflateAnswers / sizeof kInflateAnswers[0]; ++i) {
        z_stream strm;
        counted_stream(&strm);
        /* Unlike the loop above, this one decodes to the end, so the room has to hold the whole
           result. Sample data of more than 1 MiB would not reach Z_STREAM_END below. */
        unsigned char* whole = malloc(1 << 20);
        if (inflateInit(&strm) != Z_OK) fail("inflateInit failed");
        strm.next_in = quor->bytes;
        strm.avail_in = (uInt)(quor->size < 1000 ? quor->size : 1000);
        strm.next_out = whole;
        strm.avail_out = 1 << 20;
        if (inflate(&strm, Z_NO_FLUSH) != Z_OK) fail("inflate of the start of a QUOR frame failed");
        const long answer = kInflateAnswers[i].call(&strm);
        if (answer != kInflateAnswers[i].refusal) {
            fail("%s on a QUOR inflate stream answered %ld, not %ld", kInflateAnswers[i].name, answer,
                 kInflateAnswers[i].refusal);
        }
        /* Resumes at the first byte not yet consumed, which `total_in` gives. If 1000 bytes of a
           5000-byte frame were taken, 4000 remain. `next_out` is left alone, so output carries on
           where it stopped, and reaching the end shows that the query did not disturb the stream. */
        strm.next_in = quor->bytes + strm.total_in;
        strm.avail_in = (uInt)(quor->size - strm.total_in);
        if (inflate(&strm, Z_FINISH) != Z_STREAM_END) fail("%s ended the QUOR stream", kInflateAnswers[i].name);
        inflateEnd(&strm);
        free(whole);
    }
}

/* Answers on zlib's streams are zlib's: the plain name and zlib's own function agree on the same
 * stream. A compression stream opened while the switch is off is zlib's, with a dictionary set. */
static void check_queries_on_zlib_deflate_stream(const Buffer* data) {
    use_quor_compression(0);
    z_stream strm;
    counted_stream(&strm);
    /* The dictionary has to be set after initialisation and before the first deflate call, as
       zlib's wrapped format requires. */
    if (deflateInit2(&strm, 6, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK ||
        deflateSetDictionary(&strm, kDictionary, sizeof kDictionary) != Z_OK) {
        fail("deflateInit2 and deflateSetDictionary failed with the switch off");
        use_quor_compression(1);
        return;
    }
    Bytef dictionary[32768], own_dictionary[32768];
    uInt length = 0, own_length = 0;
    const int answer = deflateGetDictionary(&strm, dictionary, &length);
    const int own_answer = ZLIB_OWN(deflateGetDictionary)(&strm, own_dictionary, &own_length);
    /* The lengths are compared before the bytes, so memcmp reads just what both calls have filled
       in. */
    if (answer != Z_OK || answer != own_answer || length != own_length || length != sizeof kDictionary ||
        memcmp(dictionary, own_dictionary, length) != 0) {
        fail("deflateGetDictionary on a zlib stream answered %d with %u bytes, zlib %d with %u", answer, length,
             own_answer, own_length);
    }
    /* Asked after the dictionary is set, because a preset dictionary adds a four-byte identifier
       to the zlib header and the bound has to leave room for it. */
    const uLong bound = deflateBound(&strm, data->size);
    if (bound != ZLIB_OWN(deflateBound)(&strm, data->size)) fail("deflateBound on a zlib stream is not zlib's");

    unsigned char* out = malloc(bound);
    strm.next_in = data->bytes;
    strm.avail_in = (uInt)data->size;
    strm.next_out = out;
    strm.avail_out = (uInt)bound;
    if (deflate(&strm, Z_FINISH) != Z_STREAM_END || is_quor_frame(out, strm.total_out)) {
        fail("deflate of a zlib stream into deflateBound's room did not finish zlib data");
    }
    /* A `total_in` of 0 shows that the reset really happened, since the deflate call above had
       consumed the whole input. */
    if (deflateResetKeep(&strm) != Z_OK || strm.total_in != 0) fail("deflateResetKeep on a zlib stream failed");
    if (deflateEnd(&strm) != Z_OK) fail("deflateEnd of a zlib stream failed");
    free(out);
    use_quor_compression(1);
}

/* Gzip data hands a stream that libklex initialised to zlib; halfway through the data every
 * query gives the answer zlib gives on a stream of its own fed the same bytes, and the stream
 * then reaches the end of the data intact. */
static void check_queries_on_gzip_inflate_stream(const Buffer* gzip, const Buffer* data) {
    z_stream strm, own;
    counted_stream(&strm);
    counted_stream(&own);
    unsigned char* out = malloc(data->size + 1);
    unsigned char* own_out = malloc(data->size + 1);
    if (inflateInit2(&strm, 31) != Z_OK ||
        ZLIB_OWN(inflateInit2_)(&own, 31, ZLIB_VERSION, (int)sizeof own) != Z_OK) {
        fail("inflateInit2 failed");
        free(out);
        free(own_out);
        return;
    }
    strm.next_in = own.next_in = gzip->bytes;
    /* Both streams get the same first half, for example 500 bytes of 1001, and output room for all
       the data. They therefore stop for want of input and not of room, which leaves them at the
       same point for the comparison. */
    strm.avail_in = own.avail_in = (uInt)(gzip->size / 2);
    strm.next_out = out;
    own.next_out = own_out;
    strm.avail_out = own.avail_out = (uInt)data->size + 1;
    if (inflate(&strm, Z_NO_FLUSH) != Z_OK || ZLIB_OWN(inflate)(&own, Z_NO_FLUSH) != Z_OK)
        fail("inflate of the first half of gzip data failed");

    Bytef dictionary[32768], own_dictionary[32768];
    uInt length = 0, own_length = 0;
    const int answer = inflateGetDictionary(&strm, dictionary, &length);
    const int own_answer = ZLIB_OWN(inflateGetDictionary)(&own, own_dictionary, &own_length);
    /* A length of 0 counts as a failure, because two empty dictionaries would agree without
       proving anything. */
    if (answer != Z_OK || answer != own_answer || length != own_length || length == 0 ||
        memcmp(dictionary, own_dictionary, length) != 0) {
        fail("inflateGetDictionary on a gzip stream answered %d with %u bytes, zlib %d with %u", answer, length,
             own_answer, own_length);
    }
    /* The calls are made in the initialisers, on `strm` through the plain names and on `own`
       through zlib's. The arguments 1 for inflateValidate and 0 for inflateUndermine keep normal
       checking on, so the second half is still verified in full. */
    const struct {
        const char* name;
        long answer, own_answer;
    } answers[] = {
        {"inflateMark", inflateMark(&strm), ZLIB_OWN(inflateMark)(&own)},
        {"inflateCodesUsed", (long)inflateCodesUsed(&strm), (long)ZLIB_OWN(inflateCodesUsed)(&own)},
        {"inflateSyncPoint", inflateSyncPoint(&strm), ZLIB_OWN(inflateSyncPoint)(&own)},
        {"inflateValidate", inflateValidate(&strm, 1), ZLIB_OWN(inflateValidate)(&own, 1)},
        {"inflateUndermine", inflateUndermine(&strm, 0), ZLIB_OWN(inflateUndermine)(&own, 0)},
    };
    for (size_t i = 0; i < sizeof answers / sizeof answers[0]; ++i) {
        if (answers[i].answer != answers[i].own_answer) {
            fail("%s on a gzip stream answered %ld, zlib %ld", answers[i].name, answers[i].answer,
                 answers[i].own_answer);
        }
    }
    ZLIB_OWN(inflateEnd)(&own);
    free(own_out);
    /* What is left is worked out from `next_in` and not from the half size, so bytes offered
       earlier but not consumed are counted too. `next_in` and the output window carry on
       unchanged. */
    strm.avail_in = (uInt)(gzip->size - (size_t)(strm.next_in - gzip->bytes));
    if (inflate(&strm, Z_NO_FLUSH) != Z_STREAM_END || !same(data, out, strm.total_out)) {
        fail("inflate of gzip data did not give the data back after the queries");
    }
    /* The end of the data has been reached, so `total_out` was the full size. Zero now shows that
       the reset took effect. */
    if (inflateResetKeep(&strm) != Z_OK || strm.total_out != 0) fail("inflateResetKeep on a gzip stream failed");
    if (inflateEnd(&strm) != Z_OK) fail("inflateEnd of a gzip stream failed");
    free(out);
}

/* uncompress2 reads QUOR frames and reports the length of the one frame or zlib stream it
 * decoded; zlib data compressed with the switch off goes to zlib, as does zlib's uncompress,
 * which calls uncompress2 itself. */
static void check_uncompress2(const Buffer* data) {
    for (int quor_side = 1; quor_side >= 0; --quor_side) {
        const char* what = quor_side ? "a QUOR frame" : "zlib data";
        use_quor_compression(quor_side);
        uLongf packed_size = compressBound(data->size);
        /* The seven extra bytes hold the filler written behind the packed data. */
        unsigned char* packed = malloc(packed_size + 7);
        unsigned char* unpacked = malloc(data->size);
        /* Comparing with `quor_side` catches both mistakes: zlib data when a frame was due, and a
           frame when the switch was off. */
        if (compress2(packed, &packed_size, data->bytes, data->size, 6) != Z_OK ||
            is_quor_frame(packed, packed_size) != quor_side) {
            fail("compress2 did not write %s", what);
        }
        memset(packed + packed_size, 0xA5, 7);  /* what follows the data is not taken */
        uLongf unpacked_size = data->size;
        /* Goes in as the bytes available and must come back as the bytes used. With 500 packed
           bytes, 507 are offered and 500 must be reported. */
        uLong source_size = packed_size + 7;
        const int status = uncompress2(unpacked, &unpacked_size, packed, &source_size);
        if (status != Z_OK || source_size != packed_size || !same(data, unpacked, unpacked_size)) {
            fail("uncompress2 of %s answered %d, took %lu of %lu bytes", what, status, source_size, packed_size);
        }
        /* uncompress2 has overwritten this with the decoded length, so the capacity is set again
           before the next call. That call gets the exact packed length, without the filler. */
        unpacked_size = data->size;
        if (uncompress(unpacked, &unpacked_size, packed, packed_size) != Z_OK || !same(data, unpacked, unpacked_size)) {
            fail("uncompress of %s did not give the data back", what);
        }
        free(packed);
        free(unpacked);
    }
    use_quor_compression(1);
}

/* The functions without a stream give zlib's own answers. */
static void check_streamless_functions(const Buffer* data) {
    /* The data is split so that the combine functions have two parts to join: 1001 bytes give 500
       and 501. Each part starts from the initial value of its checksum, 1 for Adler-32 and 0 for
       CRC-32, as combining requires, and the length passed on is that of the second part. */
    const uInt half = (uInt)(data->size / 2);
    const uInt rest = (uInt)(data->size - half);
    const uLong adler_first = ZLIB_OWN(adler32)(1, data->bytes, half);
    const uLong adler_rest = ZLIB_OWN(adler32)(1, data->bytes + half, rest);
    const uLong crc_first = ZLIB_OWN(crc32)(0, data->bytes, half);
    const uLong crc_rest = ZLIB_OWN(crc32)(0, data->bytes + half, rest);
    /* Two entries differ from the pattern. crc32_combine_op is compared with zlib's crc32_combine,
       because applying an operator made for `rest` bytes must give the same joined value.
       get_crc_table is compared by address, so libklex has to return zlib's own table and not an
       equal copy. */
    const struct {
        const char* name;
        unsigned long answer, own_answer;
    } answers[] = {
        {"adler32", adler32(1, data->bytes, (uInt)data->size), ZLIB_OWN(adler32)(1, data->bytes, (uInt)data->size)},
        {"adler32_z", adler32_z(1, data->bytes, data->size), ZLIB_OWN(adler32_z)(1, data->bytes, data->size)},
        {"adler32_combine", adler32_combine(adler_first, adler_rest, rest),
         ZLIB_OWN(adler32_combine)(adler_first, adler_rest, rest)},
        {"adler32_combine64", adler32_combine64(adler_first, adler_rest, rest),
         ZLIB_OWN(adler32_combine64)(adler_first, adler_rest, rest)},
        {"crc32", crc32(0, data->bytes, (uInt)data->size), ZLIB_OWN(crc32)(0, data->bytes, (uInt)data->size)},
        {"crc32_z", crc32_z(0, data->bytes, data->size), ZLIB_OWN(crc32_z)(0, data->bytes, data->size)},
        {"crc32_combine", crc32_combine(crc_first, crc_rest, rest), ZLIB_OWN(crc32_combine)(crc_first, crc_rest, rest)},
        {"crc32_combine64", crc32_combine64(crc_first, crc_rest, rest),
         ZLIB_OWN(crc32_combine64)(crc_first, crc_rest, rest)},
        {"crc32_combine_gen", crc32_combine_gen(rest), ZLIB_OWN(crc32_combine_gen)(rest)},
        {"crc32_combine_gen64", crc32_combine_gen64(rest), ZLIB_OWN(crc32_combine_gen64)(rest)},
        {"crc32_combine_op", crc32_combine_op(crc_first, crc_rest, crc32_combine_gen(rest)),
         ZLIB_OWN(crc32_combine)(crc_first, crc_rest, rest)},
        {"get_crc_table", (unsigned long)(size_t)get_crc_table(), (unsigned long)(size_t)ZLIB_OWN(get_crc_table)()},
        {"zlibCompileFlags", zlibCompileFlags(), ZLIB_OWN(zlibCompileFlags)()},
        {"compressBound", compressBound(data->size), ZLIB_OWN(compressBound)(data->size)},
    };
    for (size_t i = 0; i < sizeof answers / sizeof answers[0]; ++i) {
        if (answers[i].answer != answers[i].own_answer) {
            fail("%s answered %lu, zlib %lu", answers[i].name, answers[i].answer, answers[i].own_answer);
        }
    }
    /* Strings are compared by content, so a different pointer to the same text is accepted. */
    if (strcmp(zlibVersion(), ZLIB_OWN(zlibVersion)()) != 0) fail("zlibVersion is not zlib's");
    if (strcmp(zError(Z_DATA_ERROR), ZLIB_OWN(zError)(Z_DATA_ERROR)) != 0) fail("zError is not zlib's");
}

static int write_gzip(const char* data_path, const char* out_path) {
    Buffer data = read_file(data_path);
    gzFile out = gzopen(out_path, "wb9");
    /* An empty input counts as success, since its `bytes` is non-null and gzwrite returns 0 for 0
       bytes. The pointer test is what catches a file that couldn't be opened. */
    const int ok = data.bytes != NULL && out != NULL && gzwrite(out, data.bytes, (unsigned)data.size) == (int)data.size;
    /* The order matters: gzclose is called whenever the output was opened, even if the write
       failed, and its result shows whether the buffered data reached the file. */
    if (out == NULL || gzclose(out) != Z_OK || !ok) {
        fprintf(stderr, "preload_probe: cannot write %s\n", out_path);
        return 1;
    }
    free(data.bytes);
    return 0;
}

/* The exit status tells the cases apart: 0 for success, 1 for a failed check or a failed gzip
   write, and 2 when the probe couldn't run as asked, through wrong arguments, unusable input or a
   missing symbol. */
int main(int argc, char** argv) {
    if (argc == 4 && strcmp(argv[1], "--write-gzip") == 0) return write_gzip(argv[2], argv[3]);
    if (argc != 3) {
        fprintf(stderr, "usage: preload_probe DATA DATA.gz | preload_probe --write-gzip DATA OUT.gz\n");
        return 2;
    }
    Buffer data = read_file(argv[1]);
    Buffer gzip = read_file(argv[2]);
    /* The sizes are tested before the bytes, so a file that couldn't be read is never
       dereferenced. The two values are the gzip signature; any other file would make the gzip
       checks fail for the wrong reason. Empty data is turned away too, because the later checks
       need content. */
    if (data.size == 0 || gzip.size < 2 || gzip.bytes[0] != 0x1F || gzip.bytes[1] != 0x8B) {
        fprintf(stderr, "preload_probe: cannot read %s and its gzip copy %s\n", argv[1], argv[2]);
        return 2;
    }

    for (size_t i = 0; i < sizeof kBoundNames / sizeof kBoundNames[0]; ++i) {
        check_bound_to_libklex(kBoundNames[i].name, kBoundNames[i].version);
    }

    check_compress_round_trip(&data);
    /* This frame is the input of the inflate, reset, thread and query checks below, so a fault in
       deflate can show up there as well. The first message printed is the one to follow. */
    Buffer quor = deflate_in_pieces(&data);
    check_inflate("QUOR data", &quor, &data, 15);
    check_inflate("gzip data", &gzip, &data, 31);
    check_inflate_reset2(&quor, &gzip, &data);
    check_gzip_file_round_trip(&data, argv[2]);
    check_threads(&quor, &gzip, &data);
    check_deflate_bound_on_quor_stream(&data);
    check_queries_on_quor_streams(&quor);
    check_queries_on_zlib_deflate_stream(&data);
    check_queries_on_gzip_inflate_stream(&gzip, &data);
    check_uncompress2(&data);
    check_streamless_functions(&data);

    /* Has to come after the last check, when the streams are closed and the threads joined. A
       positive count is memory that was never released, and a negative one means more releases
       than allocations. */
    if (atomic_load(&live_allocations) != 0) fail("%ld stream allocations never freed", atomic_load(&live_allocations));
    free(quor.bytes);
    free(gzip.bytes);
    free(data.bytes);
    if (failures == 0) printf("preload_probe: every check passed\n");
    return failures == 0 ? 0 : 1;
}
