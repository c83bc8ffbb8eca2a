/*
 * _klex: the C side of the klex package. zlib's Python interface over libklex (which writes
 * QUOR frames, and reads them beside zlib, gzip and raw deflate data), the codec's own calls
 * over libquor, and libklex's gzip-file handles.
 *
 * Every call goes through klex.h's z_ names, which only libklex defines: the system libz that
 * CPython's own zlib module loads exports the plain names alone, so neither module can bind to
 * the other's library whatever the load order.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>
#include <pythread.h>

#include <errno.h>
#include <limits.h>
#include <string.h>

#include <klex.h>
#include <quor.h>

/* Inputs or outputs from this size on run with the GIL released: below it, taking and giving
 * the lock back costs more than other threads gain. */
#define GIL_THRESHOLD (64 * 1024)
/* The default for bufsize in zl_decompress and for length in Decompress_flush. The docstring of
   decompress spells it out as 16384, so the two have to change together. */
#define DEF_BUF_SIZE (16 * 1024)
#define DEF_MEM_LEVEL 8

enum { FORMAT_QUOR = 0, FORMAT_ZLIB = 1 };

static PyObject *ZlibError; /* klex.zlib.error */
static PyObject *QuorError; /* klex.quor.error */
/* Read by format_arg at the time of a call, so a change takes effect for the next call that names
   no format and leaves existing streams alone. */
static int default_format = FORMAT_QUOR;

/* ---- arguments ------------------------------------------------------------------------------ */

/* Sorts vectorcall arguments into out[] by position or keyword name. The first npos_only
 * names are positional only, names from npos_max on keyword only. Missing ones stay NULL. */
static int parse_args(const char *fname, PyObject *const *args, Py_ssize_t nargs,
                      PyObject *kwnames, const char *const *names, int nnames, int npos_only,
                      int npos_max, int nrequired, PyObject **out)
{
    /* Cleared first because NULL has two uses: below it shows that a name has not been filled yet,
       and to the caller it means absent. The references put into out are borrowed from args. */
    for (int i = 0; i < nnames; i++)
        out[i] = NULL;
    if (nargs > npos_max) {
        PyErr_Format(PyExc_TypeError, "%s() takes at most %d positional argument%s (%zd given)",
                     fname, npos_max, npos_max == 1 ? "" : "s", nargs);
        return -1;
    }
    for (Py_ssize_t i = 0; i < nargs; i++)
        out[i] = args[i];
    /* In a vectorcall the keyword values follow the positional ones in args, in the order of
       kwnames; nargs counts the positional ones alone. */
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; k++) {
        const char *key = PyUnicode_AsUTF8(PyTuple_GET_ITEM(kwnames, k));
        if (!key)
            return -1;
        int found = -1;
        /* The search starts past the positional-only names, so compress(data=b'x') is reported as
           an unexpected keyword. */
        for (int i = npos_only; i < nnames; i++)
            if (strcmp(key, names[i]) == 0) {
                found = i;
                break;
            }
        if (found < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%s'", fname, key);
            return -1;
        }
        /* A filled slot means that the same argument came by position as well; without this test
           the keyword would silently win. */
        if (out[found]) {
            PyErr_Format(PyExc_TypeError, "argument for %s() given by name ('%s') and position (%d)",
                         fname, key, found + 1);
            return -1;
        }
        out[found] = args[nargs + k];
    }
    /* Required names have to come first in names, since just the first nrequired slots are looked
       at. */
    for (int i = 0; i < nrequired; i++)
        if (!out[i]) {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %d)", fname,
                         names[i], i + 1);
            return -1;
        }
    return 0;
}

/* An integer argument (anything with __index__), or dflt when absent. */
static int ssize_arg(PyObject *obj, Py_ssize_t dflt, Py_ssize_t *value)
{
    if (!obj) {
        *value = dflt;
        return 0;
    }
    /* PyNumber_Index takes ints and objects with __index__ and refuses floats and None with
       TypeError, so None does not stand for the default here. */
    PyObject *index = PyNumber_Index(obj);
    if (!index)
        return -1;
    Py_ssize_t v = PyLong_AsSsize_t(index);
    Py_DECREF(index);
    /* -1 is both a valid value and the error mark of PyLong_AsSsize_t, so the exception state
       decides. The caller's value stays untouched on failure. */
    if (v == -1 && PyErr_Occurred())
        return -1;
    *value = v;
    return 0;
}

static int int_arg(PyObject *obj, int dflt, int *value)
{
    /* Goes through Py_ssize_t so that a number too large for int is seen before the cast. With a
       64-bit Py_ssize_t, 2**31 is refused here, while 2**70 already fails in ssize_arg. */
    Py_ssize_t v;
    if (ssize_arg(obj, dflt, &v) < 0)
        return -1;
    if (v > INT_MAX || v < INT_MIN) {
        PyErr_SetString(PyExc_OverflowError, v > 0 ? "signed integer is greater than maximum"
                                                   : "signed integer is less than minimum");
        return -1;
    }
    *value = (int)v;
    return 0;
}

/* The one optional positional argument of the streams' flush(). */
static int flush_arg(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, PyObject **arg)
{
    /* With one positional-only name and none required, a keyword is refused and a missing argument
       leaves NULL, which int_arg and ssize_arg turn into the caller's default. */
    static const char *const names[] = {"arg"};
    return parse_args("flush", args, nargs, kwnames, names, 1, 1, 1, 0, arg);
}

static int format_arg(PyObject *obj, int *format)
{
    /* None and an absent argument both mean the current default. */
    if (!obj || obj == Py_None) {
        *format = default_format;
        return 0;
    }
    /* Anything but a string leaves s NULL without an exception and so reaches the ValueError
       below. A string that cannot be encoded as UTF-8 leaves s NULL with an exception set, and
       that one is kept. The match is exact, so 'ZLIB' is refused. */
    const char *s = PyUnicode_Check(obj) ? PyUnicode_AsUTF8(obj) : NULL;
    if (s && strcmp(s, "quor") == 0)
        *format = FORMAT_QUOR;
    else if (s && strcmp(s, "zlib") == 0)
        *format = FORMAT_ZLIB;
    else {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_ValueError, "format must be 'quor' or 'zlib', not %R", obj);
        return -1;
    }
    return 0;
}

static int workers_arg(PyObject *obj, unsigned *workers)
{
    int v;
    if (int_arg(obj, 0, &v) < 0)
        return -1;
    /* Checked while still signed; cast first, -1 would turn into 4294967295. */
    if (v < 0 || v > KLEX_WORKERS_MAX) {
        PyErr_Format(PyExc_ValueError, "workers must be from 0 to %d", KLEX_WORKERS_MAX);
        return -1;
    }
    *workers = (unsigned)v;
    return 0;
}

static int buffer_arg(PyObject *obj, Py_buffer *view)
{
    /* PyBUF_SIMPLE asks for one contiguous run of bytes, with len as its size in bytes. A view
       obtained here must be given back with PyBuffer_Release on every path; until then the
       exporter keeps the memory in place, which lets callers read it with the GIL released. */
    return PyObject_GetBuffer(obj, view, PyBUF_SIMPLE);
}

/* ---- errors --------------------------------------------------------------------------------- */

/* zlib.error with the standard module's wording: "Error N WHILE: MESSAGE". */
static void zlib_error(const z_stream *zst, int err, const char *msg)
{
    /* A version mismatch is named first, without looking at the stream. Otherwise the stream's own
       msg wins over the stock phrases, as it tells more: "incorrect header check" instead of
       "invalid input data" for Z_DATA_ERROR. */
    const char *zmsg = Z_NULL;
    if (err == Z_VERSION_ERROR)
        zmsg = "library version mismatch";
    if (zmsg == Z_NULL)
        zmsg = zst->msg;
    if (zmsg == Z_NULL) {
        switch (err) {
        case Z_BUF_ERROR: zmsg = "incomplete or truncated stream"; break;
        case Z_STREAM_ERROR: zmsg = "inconsistent stream state"; break;
        case Z_DATA_ERROR: zmsg = "invalid input data"; break;
        }
    }
    /* The precision in the format cuts the library's text at 200 bytes. A code with no text at
       all, such as Z_NEED_DICT without a msg, gives "Error 2 while decompressing data". */
    if (zmsg == Z_NULL)
        PyErr_Format(ZlibError, "Error %d %s", err, msg);
    else
        PyErr_Format(ZlibError, "Error %d %s: %.200s", err, msg, zmsg);
}

/* Returns NULL whichever exception it raises, so q_frame_info and defer_finish return its result
   as their own; q_compress and q_decompress ignore it and go on to their clean-up. */
static PyObject *quor_error(size_t result, const char *what)
{
    if (QUOR_getErrorCode(result) == QUOR_error_memory_allocation)
        return PyErr_NoMemory();
    PyErr_Format(QuorError, "%s: %s", what, QUOR_getErrorDescription(result));
    return NULL;
}

/* ---- the switch ----------------------------------------------------------------------------- */

/* libklex reads its process-wide compression switch when a stream is set up; the GIL keeps the
 * set-up and the switch back together. Returns the previous value. */
static int switch_to(int format)
{
    /* Read before the change, because the caller has to put it back with KLEX_useQUORcompression
       once its stream is set up. */
    int was = KLEX_isUsingQUORcompression();
    KLEX_useQUORcompression(format == FORMAT_QUOR);
    return was;
}

/* ---- output buffers ------------------------------------------------------------------------- */

typedef struct {
    /* Owned by the OutBuf until outbuf_finish gives it away and leaves NULL. While it is being
       filled, the stream's next_out points into it, and that pointer is the record of how much is
       used. */
    PyObject *bytes;
    Py_ssize_t max; /* most bytes it may hold */
} OutBuf;

/* Starts an output of size bytes, cut down to max, and points the stream at it. bytes is set to
   NULL when the allocation fails, so callers can pass it to Py_XDECREF without a test. */
static int outbuf_init(OutBuf *ob, Py_ssize_t size, Py_ssize_t max, z_stream *zst)
{
    if (size > max)
        size = max;
    ob->max = max;
    ob->bytes = PyBytes_FromStringAndSize(NULL, size);
    if (!ob->bytes)
        return -1;
    zst->next_out = (Bytef *)PyBytes_AS_STRING(ob->bytes);
    /* avail_out is an unsigned int in zlib, so a larger buffer is shown to the stream in windows;
       outbuf_arrange opens the next one. */
    zst->avail_out = (uInt)(size > UINT_MAX ? UINT_MAX : size);
    return 0;
}

/* Measured from next_out and not from avail_out, which may cover just a part of the buffer. It
   needs a next_out that points into the current object, so it has to run before a resize. */
static Py_ssize_t outbuf_used(OutBuf *ob, z_stream *zst)
{
    return (char *)zst->next_out - PyBytes_AS_STRING(ob->bytes);
}

/* Gives the stream room when it has none: -1 on error, -2 when the buffer is at its maximum. */
static int outbuf_arrange(OutBuf *ob, z_stream *zst)
{
    if (zst->avail_out)
        return 0;
    Py_ssize_t used = outbuf_used(ob, zst);
    Py_ssize_t cap = PyBytes_GET_SIZE(ob->bytes);
    /* With avail_out at 0 but space behind it, the window was smaller than the buffer, and moving
       it on is enough. The buffer grows just when it is really full. */
    if (used == cap) {
        if (cap >= ob->max)
            return -2;
        /* Adds 64 KiB to small buffers and doubles larger ones: 16384 becomes 81920, then 163840.
           Comparing cap with max - grow avoids an overflow in cap + grow and makes the last step
           land exactly on max. */
        Py_ssize_t grow = cap < 64 * 1024 ? 64 * 1024 : cap;
        Py_ssize_t newcap = cap > ob->max - grow ? ob->max : cap + grow;
        if (_PyBytes_Resize(&ob->bytes, newcap) < 0)
            return -1;
        cap = newcap;
    }
    Py_ssize_t room = cap - used;
    /* Computed anew, as the resize may have moved the object. */
    zst->next_out = (Bytef *)PyBytes_AS_STRING(ob->bytes) + used;
    zst->avail_out = (uInt)(room > UINT_MAX ? UINT_MAX : room);
    return 0;
}

/* Cuts the object to the bytes written and passes its ownership to the caller. ob->bytes is
   emptied so that a later Py_XDECREF of it, as in Compress_compress, does not free the result; a
   failed resize leaves NULL there as well. */
static PyObject *outbuf_finish(OutBuf *ob, z_stream *zst)
{
    Py_ssize_t used = outbuf_used(ob, zst);
    if (used != PyBytes_GET_SIZE(ob->bytes) && _PyBytes_Resize(&ob->bytes, used) < 0)
        return NULL;
    PyObject *r = ob->bytes;
    ob->bytes = NULL;
    return r;
}

/* Feeds input of any size in pieces the stream's unsigned counts hold. */
static void arrange_input(z_stream *zst, Py_ssize_t *remains)
{
    /* Expects avail_in to be 0 and leaves next_in alone, which the stream has moved forward
       through the same contiguous input. Of 5 GiB it offers 4294967295 bytes, and 1073741825
       remain for the next call. */
    zst->avail_in = (uInt)(*remains > UINT_MAX ? UINT_MAX : *remains);
    *remains -= zst->avail_in;
}

/* Runs one statement, with the GIL released when big is true. The statement then must not touch
   Python objects or raise; it may use raw memory that a buffer view or an unshared bytes object
   keeps in place. A result has to be assigned to a variable declared outside. */
#define CALL_MAYBE_UNLOCKED(big, stmt)        \
    do {                                      \
        if (big) {                            \
            Py_BEGIN_ALLOW_THREADS stmt;      \
            Py_END_ALLOW_THREADS              \
        } else {                              \
            stmt;                             \
        }                                     \
    } while (0)

/* ---- checksums ------------------------------------------------------------------------------ */

static PyObject *checksum(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                          const char *name, int crc)
{
    static const char *const names[] = {"data", "value"};
    PyObject *a[2];
    if (parse_args(name, args, nargs, kwnames, names, 2, 2, 2, 1, a) < 0)
        return NULL;
    /* The seeds are the checksums of empty input, 0 for CRC-32 and 1 for Adler-32, so a running
       checksum can be continued by passing the last result as value. */
    unsigned long value = crc ? 0 : 1;
    if (a[1]) {
        PyObject *index = PyNumber_Index(a[1]);
        if (!index)
            return NULL;
        value = PyLong_AsUnsignedLongMask(index) & 0xFFFFFFFFUL;
        Py_DECREF(index);
        if (PyErr_Occurred())
            return NULL;
    }
    Py_buffer data;
    if (buffer_arg(a[0], &data) < 0)
        return NULL;
    const Bytef *p = data.buf;
    Py_ssize_t len = data.len;
    if (len > 5 * 1024) {
        Py_BEGIN_ALLOW_THREADS
        while (len > 0) {
            /* Pieces of at most UINT_MAX bytes, each continuing from the value of the one before.
               The branch for small data needs no such loop, as its length is at most 5120. */
            uInt n = len > UINT_MAX ? UINT_MAX : (uInt)len;
            value = crc ? z_crc32(value, p, n) : z_adler32(value, p, n);
            p += n;
            len -= n;
        }
        Py_END_ALLOW_THREADS
    } else {
        value = crc ? z_crc32(value, p, (uInt)len) : z_adler32(value, p, (uInt)len);
    }
    PyBuffer_Release(&data);
    return PyLong_FromUnsignedLong(value & 0xFFFFFFFFUL);
}

static PyObject *zl_crc32(PyObject *m, PyObject *const *args, Py_ssize_t nargs, PyObject *kw)
{
    (void)m;
    return checksum(args, nargs, kw, "crc32", 1);
}

static PyObject *zl_adler32(PyObject *m, PyObject *const *args, Py_ssize_t nargs, PyObject *kw)
{
    (void)m;
    return checksum(args, nargs, kw, "adler32", 0);
}

/* ---- one-shot zlib calls -------------------------------------------------------------------- */

/* Levels a stream takes: libquor's table (-10 to 19, -1 standing for the default) for QUOR
 * frames, zlib's for the rest; libklex checks the same when it sets a stream up. */
static int level_ok(int format, int level)
{
    return format == FORMAT_QUOR ? level >= -10 && level <= 19 : level >= -1 && level <= 9;
}

/* Window sizes deflate takes: 9..15 for zlib streams, their negatives for raw deflate, 16 more
 * for gzip. */
static int deflate_wbits_ok(int wbits)
{
    /* Strips the form from the size: 25 gives 9 and passes, 16 gives 0 and fails, -8 gives 8 and
       fails. */
    int w = wbits < 0 ? -wbits : wbits > 15 ? wbits - 16 : wbits;
    return w >= 9 && w <= 15 && !(wbits > 15 && wbits < 25);
}

/* Window sizes inflate takes: 8..15 and 0 (the header's), their negatives for raw deflate, 16
 * more for gzip, 32 more for either. */
static int inflate_wbits_ok(int wbits)
{
    if (wbits == 0 || wbits == 16 || wbits == 32)
        return 1;
    /* For the positive forms the size sits in the low four bits: 31 & 15 and 47 & 15 are both 15.
       That test alone would let 56 through, as 56 & 15 is 8, so the upper bound of 47 is checked
       as well. */
    int w = wbits < 0 ? -wbits : wbits & 15;
    return w >= 8 && (wbits < 0 ? wbits >= -15 : wbits <= 47 && (wbits < 16 || wbits > 23) &&
                                                    (wbits < 32 || wbits > 39));
}

/* Runs data through a deflate stream that has been set up and returns the whole output. It ends
   the stream on every path, so the caller must not call z_deflateEnd after it. hint is the first
   size of the output buffer. */
static PyObject *deflate_all(z_stream *zst, Py_buffer *data, Py_ssize_t hint)
{
    OutBuf ob;
    int err;
    Py_ssize_t remains = data->len;
    int big = data->len >= GIL_THRESHOLD;
    zst->next_in = data->buf;
    zst->avail_in = 0;
    if (outbuf_init(&ob, hint, PY_SSIZE_T_MAX, zst) < 0)
        goto error;
    for (;;) {
        if (zst->avail_in == 0 && remains)
            arrange_input(zst, &remains);
        /* -1 comes with an exception from the resize; -2 means that the buffer is at its maximum
           and sets none, so MemoryError is raised for it. */
        int r = outbuf_arrange(&ob, zst);
        if (r < 0) {
            if (r == -2)
                PyErr_NoMemory();
            goto error;
        }
        uInt in = zst->avail_in, out = zst->avail_out;
        /* Z_FINISH has to wait for the last piece, as no new input may follow it. remains is 0
           once that piece is handed over, and from the start for empty data. */
        CALL_MAYBE_UNLOCKED(big, err = z_deflate(zst, remains ? Z_NO_FLUSH : Z_FINISH));
        if (err == Z_STREAM_END)
            break;
        /* Both counts unchanged means that the call did nothing, and repeating it would loop for
           ever. Z_BUF_ERROR with some progress is passed over. */
        if ((err != Z_OK && err != Z_BUF_ERROR) || (in == zst->avail_in && out == zst->avail_out)) {
            zlib_error(zst, err, "while compressing data");
            goto error;
        }
    }
    err = z_deflateEnd(zst);
    if (err != Z_OK) {
        zlib_error(zst, err, "while finishing compression");
        Py_XDECREF(ob.bytes);
        return NULL;
    }
    return outbuf_finish(&ob, zst);
error:
    z_deflateEnd(zst);
    Py_XDECREF(ob.bytes);
    return NULL;
}

static PyObject *zl_compress(PyObject *m, PyObject *const *args, Py_ssize_t nargs, PyObject *kw)
{
    (void)m;
    static const char *const names[] = {"data", "level", "wbits", "format"};
    PyObject *a[4];
    int level, wbits, format;
    if (parse_args("compress", args, nargs, kw, names, 4, 1, 3, 1, a) < 0 ||
        int_arg(a[1], Z_DEFAULT_COMPRESSION, &level) < 0 || int_arg(a[2], MAX_WBITS, &wbits) < 0 ||
        format_arg(a[3], &format) < 0)
        return NULL;
    Py_buffer data;
    if (buffer_arg(a[0], &data) < 0)
        return NULL;
    PyObject *result = NULL;
    /* Tested before a path is chosen because the limits differ: 15 is a level for QUOR frames and
       is refused for zlib. */
    if (!level_ok(format, level)) {
        PyErr_SetString(ZlibError, "Bad compression level");
        goto done;
    }
    if (format == FORMAT_QUOR && deflate_wbits_ok(wbits)) {
        /* One frame straight from libquor (which keeps a stream per thread for small
         * messages): no stream record to set up, and no switch to hold while the GIL is
         * released. */
        size_t bound = QUOR_compressBound((size_t)data.len), r;
        if (bound > PY_SSIZE_T_MAX) {
            PyErr_NoMemory();
            goto done;
        }
        result = PyBytes_FromStringAndSize(NULL, (Py_ssize_t)bound);
        if (!result)
            goto done;
        /* zlib's mark for the default is translated here, so libquor receives the default level by
           its number. */
        int qlevel = level == Z_DEFAULT_COMPRESSION ? QUOR_defaultCLevel() : level;
        CALL_MAYBE_UNLOCKED(data.len >= GIL_THRESHOLD,
                            r = QUOR_compress(PyBytes_AS_STRING(result), bound, data.buf,
                                              (size_t)data.len, qlevel));
        if (QUOR_isError(r)) {
            Py_CLEAR(result);
            if (QUOR_getErrorCode(r) == QUOR_error_memory_allocation)
                PyErr_SetString(PyExc_MemoryError, "Out of memory while compressing data");
            else
                PyErr_Format(ZlibError, "Error %d while compressing data: %s", Z_STREAM_ERROR,
                             QUOR_getErrorDescription(r));
            goto done;
        }
        if (_PyBytes_Resize(&result, (Py_ssize_t)r) < 0)
            result = NULL;
        goto done;
    }
    z_stream zst;
    memset(&zst, 0, sizeof zst);
    /* The switch is global, so it is set, used and put back without releasing the GIL in between;
       otherwise another thread's stream could be set up in the wrong format. */
    int was = switch_to(format);
    int err = z_deflateInit2(&zst, level, Z_DEFLATED, wbits, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY);
    KLEX_useQUORcompression(was);
    if (err == Z_MEM_ERROR)
        PyErr_SetString(PyExc_MemoryError, "Out of memory while compressing data");
    else if (err == Z_STREAM_ERROR)
        PyErr_SetString(ZlibError, "Bad compression level");
    else if (err != Z_OK) {
        z_deflateEnd(&zst);
        zlib_error(&zst, err, "while compressing data");
    } else {
        Py_ssize_t hint = data.len / 2 + 64;
        result = deflate_all(&zst, &data, hint);
    }
done:
    PyBuffer_Release(&data);
    return result;
}

/* A QUOR frame that records its size, decoded in one call; NULL without an exception when the
 * frame is not such (the stream decoder then gives the answer, errors included). */
static PyObject *quor_frame_oneshot(Py_buffer *data)
{
    if (data->len < 4 || !QUOR_isFrame(data->buf, (size_t)data->len) || (size_t)data->len > ULONG_MAX)
        return NULL;
    unsigned long long size = QUOR_getFrameContentSize(data->buf, (size_t)data->len);
    /* A header's size alone allocates nothing large: the stream decoder grows its buffer as
     * content arrives. */
    if (size >= QUOR_CONTENTSIZE_ERROR ||
        (size > (1u << 20) && size / 64 > (unsigned long long)data->len) || size > PY_SSIZE_T_MAX - 1)
        return NULL;
    PyObject *out = PyBytes_FromStringAndSize(NULL, (Py_ssize_t)size);
    /* Falls back to the growing buffer of zl_decompress instead of failing, so the MemoryError is
       taken back. */
    if (!out) {
        PyErr_Clear();
        return NULL;
    }
    uLongf dlen = (uLongf)size;
    uLong slen = (uLong)data->len;
    int err;
    /* uncompress2 needs room: an empty frame gets a byte it leaves unused. */
    Bytef one;
    Bytef *dst = size ? (Bytef *)PyBytes_AS_STRING(out) : &one;
    if (!size)
        dlen = 1;
    CALL_MAYBE_UNLOCKED(size >= GIL_THRESHOLD || data->len >= GIL_THRESHOLD,
                        err = z_uncompress2(dst, &dlen, data->buf, &slen));
    /* The content must have exactly the size that the header recorded; for an empty frame dlen has
       to go from 1 to 0. Otherwise the output is thrown away and zl_decompress decodes anew from
       the first byte, which also finds the error to report. */
    if (err != Z_OK || dlen != size) {
        Py_DECREF(out);
        return NULL;
    }
    return out;
}

/* Tries a QUOR frame of known size in one call, then falls back to an inflate stream whose output
   buffer starts at bufsize and grows. */
static PyObject *zl_decompress(PyObject *m, PyObject *const *args, Py_ssize_t nargs, PyObject *kw)
{
    (void)m;
    static const char *const names[] = {"data", "wbits", "bufsize"};
    PyObject *a[3];
    int wbits;
    Py_ssize_t bufsize;
    if (parse_args("decompress", args, nargs, kw, names, 3, 1, 3, 1, a) < 0 ||
        int_arg(a[1], MAX_WBITS, &wbits) < 0 || ssize_arg(a[2], DEF_BUF_SIZE, &bufsize) < 0)
        return NULL;
    if (bufsize < 0) {
        PyErr_SetString(PyExc_ValueError, "bufsize must be non-negative");
        return NULL;
    }
    if (bufsize == 0)
        bufsize = 1;
    Py_buffer data;
    if (buffer_arg(a[0], &data) < 0)
        return NULL;
    PyObject *result = inflate_wbits_ok(wbits) ? quor_frame_oneshot(&data) : NULL;
    if (result || PyErr_Occurred())
        goto done;

    z_stream zst;
    memset(&zst, 0, sizeof zst);
    int err = z_inflateInit2(&zst, wbits);
    if (err == Z_MEM_ERROR) {
        PyErr_SetString(PyExc_MemoryError, "Out of memory while decompressing data");
        goto done;
    }
    if (err != Z_OK) {
        z_inflateEnd(&zst);
        zlib_error(&zst, err, "while preparing to decompress data");
        goto done;
    }
    OutBuf ob;
    Py_ssize_t remains = data.len;
    int big = data.len >= GIL_THRESHOLD;
    zst.next_in = data.buf;
    zst.avail_in = 0;
    if (outbuf_init(&ob, bufsize, PY_SSIZE_T_MAX, &zst) < 0) {
        z_inflateEnd(&zst);
        goto done;
    }
    for (;;) {
        if (zst.avail_in == 0 && remains)
            arrange_input(&zst, &remains);
        int r = outbuf_arrange(&ob, &zst);
        if (r < 0) {
            if (r == -2)
                PyErr_NoMemory();
            goto fail;
        }
        uInt in = zst.avail_in, out = zst.avail_out;
        /* Small input can expand a lot, so the room in the output also decides whether the GIL is
           released. */
        CALL_MAYBE_UNLOCKED(big || zst.avail_out >= GIL_THRESHOLD,
                            err = z_inflate(&zst, remains ? Z_NO_FLUSH : Z_FINISH));
        if (err == Z_STREAM_END)
            break;
        if (err == Z_MEM_ERROR) {
            PyErr_SetString(PyExc_MemoryError, "Out of memory while decompressing data");
            goto fail;
        }
        if (err != Z_OK && err != Z_BUF_ERROR) {
            zlib_error(&zst, err, "while decompressing data");
            goto fail;
        }
        /* Truncated input ends here: Z_FINISH with nothing left to read makes no progress. The
           code is fixed to Z_BUF_ERROR, so the number is the one for an incomplete stream even if
           inflate answered Z_OK. */
        if (in == zst.avail_in && out == zst.avail_out) {
            zlib_error(&zst, Z_BUF_ERROR, "while decompressing data");
            goto fail;
        }
    }
    err = z_inflateEnd(&zst);
    if (err != Z_OK) {
        zlib_error(&zst, err, "while finishing decompression");
        Py_XDECREF(ob.bytes);
        goto done;
    }
    result = outbuf_finish(&ob, &zst);
    goto done;
fail:
    z_inflateEnd(&zst);
    Py_XDECREF(ob.bytes);
done:
    PyBuffer_Release(&data);
    return result;
}

/* ---- stream objects ------------------------------------------------------------------------- */

typedef struct {
    PyObject_HEAD
    z_stream zst;
    /* One record serves both stream types: Compress works with deferring, level, held and
       held_len, Decompress with eof, zdict, wbits, workers and the two bytes fields. zstream_new
       fills the bytes fields for either type, and they are replaced later, not cleared, so readers
       need no NULL test. */
    PyObject *unused_data;
    PyObject *unconsumed_tail;
    /* Kept by Decompress until inflate asks for it; Compress hands its dictionary over at creation
       and leaves this NULL. */
    PyObject *zdict;
    /* Taken with ENTER while the stream is in use, since the GIL may be released during the
       library calls. */
    PyThread_type_lock lock;
    char eof;
    /* True while zst has library state that must be ended. Finishing a stream clears it, and the
       methods test it before they run the stream. */
    char is_initialised;
    int wbits;       /* Decompress: what a copy begins with */
    unsigned workers;
    /* Compress streams of QUOR frames: the input held back while it is small, so that a
     * stream that ends before DEFER_MAX bytes is one call of libquor (see defer_take). */
    char deferring;
    int level;
    /* NULL or a block of DEFER_MAX bytes, of which the first held_len are in use. */
    char *held;
    Py_ssize_t held_len;
} ZStream;

/* A libklex stream sets up buffers and an engine for frames of any size at its first input,
 * which costs a small message far more than coding it; libquor's one-shot call keeps them per
 * thread. Streams hold input back up to this much and, finished by then, make it one frame
 * in one call. */
#define DEFER_MAX (64 * 1024)

/* Declared ahead of their full definitions because the functions below create objects of these
   types, while the definitions name those functions. */
static PyTypeObject CompressType;
static PyTypeObject DecompressType;

/* One thread at a time in a stream: a thread that finds it taken waits without the GIL. */
#define ENTER(self)                                               \
    do {                                                          \
        if (!PyThread_acquire_lock((self)->lock, 0)) {            \
            Py_BEGIN_ALLOW_THREADS                                \
            PyThread_acquire_lock((self)->lock, 1);               \
            Py_END_ALLOW_THREADS                                  \
        }                                                         \
    } while (0)
/* Must be reached on every path after ENTER. The lock is not recursive, so a method that holds it
   cannot call another one that enters the same stream. */
#define LEAVE(self) PyThread_release_lock((self)->lock)

static ZStream *zstream_new(PyTypeObject *type)
{
    /* PyObject_New leaves the fields after the header unset. They get their values before the
       first Py_DECREF, since zstream_dealloc frees whatever they point to. */
    ZStream *self = PyObject_New(ZStream, type);
    if (!self)
        return NULL;
    memset(&self->zst, 0, sizeof self->zst);
    self->eof = 0;
    self->is_initialised = 0;
    self->zdict = NULL;
    self->wbits = MAX_WBITS;
    self->workers = 0;
    self->deferring = 0;
    self->level = 0;
    self->held = NULL;
    self->held_len = 0;
    self->unused_data = PyBytes_FromStringAndSize(NULL, 0);
    self->unconsumed_tail = PyBytes_FromStringAndSize(NULL, 0);
    self->lock = PyThread_allocate_lock();
    /* The three allocations are checked together, as zstream_dealloc copes with a missing one. A
       failed lock sets no exception of its own, hence the message. */
    if (!self->unused_data || !self->unconsumed_tail || !self->lock) {
        if (!self->lock)
            PyErr_SetString(PyExc_MemoryError, "Unable to allocate lock");
        Py_DECREF(self);
        return NULL;
    }
    return self;
}

static void zstream_dealloc(ZStream *self, int compress)
{
    /* Ends the library state if there is any, with the End call that fits the type. A stream
       finished by flush has cleared the flag and is not ended twice. */
    if (self->is_initialised) {
        if (compress)
            z_deflateEnd(&self->zst);
        else
            z_inflateEnd(&self->zst);
    }
    PyMem_Free(self->held);
    if (self->lock)
        PyThread_free_lock(self->lock);
    Py_XDECREF(self->unused_data);
    Py_XDECREF(self->unconsumed_tail);
    Py_XDECREF(self->zdict);
    PyObject_Free(self);
}

static void Compress_dealloc(ZStream *self) { zstream_dealloc(self, 1); }
static void Decompress_dealloc(ZStream *self) { zstream_dealloc(self, 0); }

static PyObject *zl_compressobj(PyObject *m, PyObject *const *args, Py_ssize_t nargs, PyObject *kw)
{
    (void)m;
    static const char *const names[] = {"level", "method", "wbits", "memLevel", "strategy",
                                        "zdict", "format", "workers"};
    PyObject *a[8];
    int level, method, wbits, memlevel, strategy, format;
    unsigned workers;
    if (parse_args("compressobj", args, nargs, kw, names, 8, 0, 6, 0, a) < 0 ||
        int_arg(a[0], Z_DEFAULT_COMPRESSION, &level) < 0 || int_arg(a[1], Z_DEFLATED, &method) < 0 ||
        int_arg(a[2], MAX_WBITS, &wbits) < 0 || int_arg(a[3], DEF_MEM_LEVEL, &memlevel) < 0 ||
        int_arg(a[4], Z_DEFAULT_STRATEGY, &strategy) < 0 || format_arg(a[6], &format) < 0 ||
        workers_arg(a[7], &workers) < 0)
        return NULL;
    PyObject *zdict = a[5] == Py_None ? NULL : a[5];
    Py_buffer zdict_buf;
    if (zdict) {
        if (PyObject_GetBuffer(zdict, &zdict_buf, PyBUF_SIMPLE) < 0) {
            PyErr_SetString(PyExc_TypeError, "zdict argument must support the buffer protocol");
            return NULL;
        }
        /* z_deflateSetDictionary takes its length as a uInt; a cast without this test would cut a
           longer one short. */
        if ((size_t)zdict_buf.len > UINT_MAX) {
            PyBuffer_Release(&zdict_buf);
            PyErr_SetString(PyExc_OverflowError, "zdict length does not fit in an unsigned int");
            return NULL;
        }
    }
    ZStream *self = zstream_new(&CompressType);
    if (!self)
        goto fail;
    int was = switch_to(format);
    int err = z_deflateInit2(&self->zst, level, method, wbits, memlevel, strategy);
    KLEX_useQUORcompression(was);
    switch (err) {
    case Z_OK:
        self->is_initialised = 1;
        break;
    case Z_MEM_ERROR:
        PyErr_SetString(PyExc_MemoryError, "Can't allocate memory for compression object");
        goto fail;
    case Z_STREAM_ERROR:
        PyErr_SetString(PyExc_ValueError, "Invalid initialization option");
        goto fail;
    default:
        zlib_error(&self->zst, err, "while creating compression object");
        goto fail;
    }
    if (zdict) {
        err = z_deflateSetDictionary(&self->zst, zdict_buf.buf, (uInt)zdict_buf.len);
        if (err == Z_STREAM_ERROR) {
            PyErr_SetString(PyExc_ValueError, "Invalid dictionary");
            goto fail;
        }
        if (err != Z_OK) {
            zlib_error(&self->zst, err, "while setting zdict");
            goto fail;
        }
        /* Released here on success, so nothing after this line may jump to fail, which would
           release it a second time. */
        PyBuffer_Release(&zdict_buf);
    }
    if (workers && KLEX_isQUORcompressionStream(&self->zst))
        KLEX_setNbWorkers(&self->zst, workers);
    /* Holding back is limited to what QUOR_compress can do in defer_finish: it takes data and a
       level, with no place for a dictionary, workers or a strategy. */
    self->deferring = format == FORMAT_QUOR && !zdict && !workers && strategy == Z_DEFAULT_STRATEGY;
    /* Resolved now because defer_finish passes the level straight to libquor, which is given the
       default by number as in zl_compress. */
    self->level = level == Z_DEFAULT_COMPRESSION ? QUOR_defaultCLevel() : level;
    return (PyObject *)self;
fail:
    if (zdict)
        PyBuffer_Release(&zdict_buf);
    Py_XDECREF(self);
    return NULL;
}

/* Gives the stored dictionary to the stream; self->zdict must not be NULL. decompressobj_new calls
   it at once for raw deflate, and the loops of decompress and flush call it when inflate answers
   Z_NEED_DICT. The buffer view is taken afresh at each call and given back before the result is
   looked at. */
static int set_inflate_zdict(ZStream *self)
{
    Py_buffer zdict_buf;
    if (PyObject_GetBuffer(self->zdict, &zdict_buf, PyBUF_SIMPLE) < 0)
        return -1;
    if ((size_t)zdict_buf.len > UINT_MAX) {
        PyErr_SetString(PyExc_OverflowError, "zdict length does not fit in an unsigned int");
        PyBuffer_Release(&zdict_buf);
        return -1;
    }
    int err = z_inflateSetDictionary(&self->zst, zdict_buf.buf, (uInt)zdict_buf.len);
    PyBuffer_Release(&zdict_buf);
    if (err != Z_OK) {
        zlib_error(&self->zst, err, "while setting zdict");
        return -1;
    }
    return 0;
}

static ZStream *decompressobj_new(int wbits, PyObject *zdict, unsigned workers)
{
    ZStream *self = zstream_new(&DecompressType);
    if (!self)
        return NULL;
    self->wbits = wbits;
    self->workers = workers;
    Py_XINCREF(zdict);
    self->zdict = zdict;
    int err = z_inflateInit2(&self->zst, wbits);
    switch (err) {
    case Z_OK:
        self->is_initialised = 1;
        /* Raw deflate has no header to name a dictionary, so inflate would not ask for one. With a
           header the dictionary waits for Z_NEED_DICT. */
        if (self->zdict && wbits < 0 && set_inflate_zdict(self) < 0)
            goto fail;
        if (workers)
            KLEX_setNbWorkers(&self->zst, workers);
        return self;
    case Z_STREAM_ERROR:
        PyErr_SetString(PyExc_ValueError, "Invalid initialization option");
        break;
    case Z_MEM_ERROR:
        PyErr_SetString(PyExc_MemoryError, "Can't allocate memory for decompression object");
        break;
    default:
        zlib_error(&self->zst, err, "while creating decompression object");
        break;
    }
    /* Reached when the set-up failed, with is_initialised still 0. The jump to fail above is
       different: its stream is set up, and Py_DECREF ends it through zstream_dealloc. */
    z_inflateEnd(&self->zst);
    self->is_initialised = 0;
fail:
    Py_DECREF(self);
    return NULL;
}

static PyObject *zl_decompressobj(PyObject *m, PyObject *const *args, Py_ssize_t nargs, PyObject *kw)
{
    (void)m;
    static const char *const names[] = {"wbits", "zdict", "workers"};
    PyObject *a[3];
    int wbits;
    unsigned workers;
    if (parse_args("decompressobj", args, nargs, kw, names, 3, 0, 2, 0, a) < 0 ||
        int_arg(a[0], MAX_WBITS, &wbits) < 0 || workers_arg(a[2], &workers) < 0)
        return NULL;
    /* Checked at creation, so a wrong type fails here and not at the first call that needs the
       dictionary. None fails as well, unlike in compressobj. */
    if (a[1] && !PyObject_CheckBuffer(a[1])) {
        PyErr_SetString(PyExc_TypeError, "zdict argument must support the buffer protocol");
        return NULL;
    }
    return (PyObject *)decompressobj_new(wbits, a[1], workers);
}

/* Gives the stream len bytes, its output appended to ob. 0, or -1 with the error set. */
static int deflate_feed(ZStream *self, const void *buf, Py_ssize_t len, OutBuf *ob)
{
    Py_ssize_t remains = len;
    int big = len >= GIL_THRESHOLD, err;
    /* Set anew for each feed, as held input and the caller's data lie in different buffers. The
       data has to stay in place until this returns and no longer, since success leaves avail_in at
       0. */
    self->zst.next_in = (Bytef *)buf;
    self->zst.avail_in = 0;
    for (;;) {
        if (self->zst.avail_in == 0 && remains)
            arrange_input(&self->zst, &remains);
        int r = outbuf_arrange(ob, &self->zst);
        if (r < 0) {
            if (r == -2)
                PyErr_NoMemory();
            return -1;
        }
        uInt in = self->zst.avail_in, out = self->zst.avail_out;
        CALL_MAYBE_UNLOCKED(big, err = z_deflate(&self->zst, Z_NO_FLUSH));
        if (err != Z_OK && err != Z_BUF_ERROR) {
            zlib_error(&self->zst, err, "while compressing data");
            return -1;
        }
        /* Room left in the output shows that deflate has nothing more to write for now; taking the
           input is not enough by itself. This test comes before the one for no progress, because
           feeding no bytes may change neither count and is still a success. */
        if (self->zst.avail_in == 0 && remains == 0 && self->zst.avail_out != 0)
            return 0;
        if (in == self->zst.avail_in && out == self->zst.avail_out) {
            zlib_error(&self->zst, err, "while compressing data");
            return -1;
        }
    }
}

/* Ends the holding back: what was held goes to the stream first. 0, or -1. */
static int defer_release(ZStream *self, OutBuf *ob)
{
    /* Cleared for good: from now on input goes straight to the stream, and defer_finish is no
       longer an option. The block is freed even when the feed fails. */
    self->deferring = 0;
    int r = self->held_len ? deflate_feed(self, self->held, self->held_len, ob) : 0;
    PyMem_Free(self->held);
    self->held = NULL;
    self->held_len = 0;
    return r;
}

/* Holds len more bytes back when they fit: 1 when held, 0 when the stream is to take them. */
static int defer_take(ZStream *self, const void *buf, Py_ssize_t len)
{
    /* Written as a subtraction so that a sum cannot overflow. With 60000 bytes held, 5536 more
       still fit and 5537 do not. */
    if (!self->deferring || len > DEFER_MAX - self->held_len)
        return 0;
    /* Failing to get the block is not an error: 0 sends the input to the stream, and PyMem_Malloc
       sets no exception. */
    if (!self->held && !(self->held = PyMem_Malloc(DEFER_MAX)))
        return 0;
    memcpy(self->held + self->held_len, buf, (size_t)len);
    self->held_len += len;
    return 1;
}

static PyObject *Compress_compress(ZStream *self, PyObject *const *args, Py_ssize_t nargs,
                                   PyObject *kw)
{
    static const char *const names[] = {"data"};
    PyObject *a[1];
    if (parse_args("compress", args, nargs, kw, names, 1, 1, 1, 1, a) < 0)
        return NULL;
    Py_buffer data;
    if (buffer_arg(a[0], &data) < 0)
        return NULL;
    PyObject *result = NULL;
    OutBuf ob = {NULL, 0};
    ENTER(self);
    if (!self->is_initialised) {
        zlib_error(&self->zst, Z_STREAM_ERROR, "while compressing data");
        goto done;
    }
    if (defer_take(self, data.buf, data.len)) {
        result = PyBytes_FromStringAndSize(NULL, 0);
        goto done;
    }
    if (outbuf_init(&ob, (data.len + self->held_len) / 4 + 64, PY_SSIZE_T_MAX, &self->zst) < 0)
        goto done;
    /* The held bytes go first, as they came first. Both feeds append to the same output buffer. */
    if ((self->deferring && defer_release(self, &ob) < 0) ||
        deflate_feed(self, data.buf, data.len, &ob) < 0)
        goto done;
    result = outbuf_finish(&ob, &self->zst);
done:
    Py_XDECREF(ob.bytes);
    LEAVE(self);
    PyBuffer_Release(&data);
    return result;
}

/* A stream finished while it still holds its input back: one frame of libquor's one-shot
 * call, and the stream, never given anything, ends. */
static PyObject *defer_finish(ZStream *self)
{
    size_t bound = QUOR_compressBound((size_t)self->held_len), r;
    PyObject *out = PyBytes_FromStringAndSize(NULL, (Py_ssize_t)bound);
    if (!out)
        return NULL;
    /* A stream finished without any input has no held block, and "" stands in for it, so that an
       empty frame comes out. The GIL stays held, as there are at most DEFER_MAX bytes to code. */
    r = QUOR_compress(PyBytes_AS_STRING(out), bound, self->held ? self->held : "",
                      (size_t)self->held_len, self->level);
    if (QUOR_isError(r)) {
        Py_DECREF(out);
        return quor_error(r, "compression failed");
    }
    if (_PyBytes_Resize(&out, (Py_ssize_t)r) < 0)
        return NULL;
    PyMem_Free(self->held);
    self->held = NULL;
    self->held_len = 0;
    self->deferring = 0;
    /* The libklex stream is dropped unused. With is_initialised at 0, a later compress raises an
       error with the code Z_STREAM_ERROR. */
    z_deflateEnd(&self->zst);
    self->is_initialised = 0;
    return out;
}

static PyObject *Compress_flush(ZStream *self, PyObject *const *args, Py_ssize_t nargs,
                                PyObject *kw)
{
    PyObject *a;
    int mode;
    if (flush_arg(args, nargs, kw, &a) < 0 || int_arg(a, Z_FINISH, &mode) < 0)
        return NULL;
    /* Z_NO_FLUSH asks for nothing, so neither the lock nor the state is looked at, and input held
       back stays held. */
    if (mode == Z_NO_FLUSH)
        return PyBytes_FromStringAndSize(NULL, 0);
    PyObject *result = NULL;
    OutBuf ob = {NULL, 0};
    int err;
    ENTER(self);
    if (!self->is_initialised) {
        zlib_error(&self->zst, Z_STREAM_ERROR, "while flushing");
        goto done;
    }
    /* Just a finish can turn the held input into one frame. A sync or full flush asks for output
       now while the stream goes on, so the input is released to it below. */
    if (self->deferring && mode == Z_FINISH) {
        result = defer_finish(self);
        goto done;
    }
    if (outbuf_init(&ob, DEF_BUF_SIZE + self->held_len, PY_SSIZE_T_MAX, &self->zst) < 0)
        goto done;
    if (self->deferring && defer_release(self, &ob) < 0)
        goto done;
    self->zst.avail_in = 0;
    /* deflate has to be called again with the same mode as long as it fills the output; space left
       over shows that the flush is complete. */
    do {
        int r = outbuf_arrange(&ob, &self->zst);
        if (r < 0) {
            if (r == -2)
                PyErr_NoMemory();
            goto done;
        }
        /* Runs without the GIL whatever the sizes, as the amount of work stored up in the stream
           cannot be seen from here. */
        CALL_MAYBE_UNLOCKED(1, err = z_deflate(&self->zst, mode));
        if (err == Z_STREAM_ERROR) {
            zlib_error(&self->zst, err, "while flushing");
            goto done;
        }
    } while (self->zst.avail_out == 0);
    /* is_initialised is cleared before the result of z_deflateEnd is judged, so that the stream is
       not ended again. The branch below accepts Z_BUF_ERROR, which deflate gives for a flush with
       nothing to write. */
    if (err == Z_STREAM_END && mode == Z_FINISH) {
        err = z_deflateEnd(&self->zst);
        self->is_initialised = 0;
        if (err != Z_OK) {
            zlib_error(&self->zst, err, "while finishing compression");
            goto done;
        }
    } else if (err != Z_OK && err != Z_BUF_ERROR) {
        zlib_error(&self->zst, err, "while flushing");
        goto done;
    }
    result = outbuf_finish(&ob, &self->zst);
done:
    Py_XDECREF(ob.bytes);
    LEAVE(self);
    return result;
}

/* deflateCopy gives a stream that goes on as its source does, QUOR or zlib. Input held back
 * is not in the libklex stream yet, so the copy takes its own copy of it. */
static PyObject *Compress_copy(ZStream *self, PyObject *unused)
{
    (void)unused;
    PyObject *result = NULL;
    ENTER(self);
    if (!self->is_initialised) {
        PyErr_SetString(PyExc_ValueError, "Inconsistent stream state");
        goto done;
    }
    ZStream *copy = zstream_new(&CompressType);
    if (!copy)
        goto done;
    /* A full block even for a few held bytes, since defer_take relies on held having DEFER_MAX
       bytes and the copy may go on holding back. */
    if (self->held && !(copy->held = PyMem_Malloc(DEFER_MAX))) {
        PyErr_SetString(PyExc_MemoryError, "Can't allocate memory for compression object");
        Py_DECREF(copy);
        goto done;
    }
    int err = z_deflateCopy(&copy->zst, &self->zst);
    if (err != Z_OK) {
        if (err == Z_MEM_ERROR)
            PyErr_SetString(PyExc_MemoryError, "Can't allocate memory for compression object");
        else if (err == Z_STREAM_ERROR && !KLEX_isQUORcompressionStream(&self->zst))
            PyErr_SetString(PyExc_ValueError, "Inconsistent stream state");
        else
            zlib_error(&self->zst, err, "while copying compression object");
        Py_DECREF(copy);
        goto done;
    }
    /* Set after the copy succeeded and not before, as a failed copy has no state for
       zstream_dealloc to end. */
    copy->is_initialised = 1;
    copy->deferring = self->deferring;
    copy->level = self->level;
    if (self->held_len)
        memcpy(copy->held, self->held, (size_t)self->held_len);
    copy->held_len = self->held_len;
    result = (PyObject *)copy;
done:
    LEAVE(self);
    return result;
}

static PyObject *Compress_deepcopy(ZStream *self, PyObject *memo)
{
    (void)memo;
    /* The stream's state is copied as a whole, so there is nothing to look up in memo. */
    return Compress_copy(self, NULL);
}

/* Keeps what inflate left untaken: after the end of the stream as unused_data, else as
 * unconsumed_tail. */
static int save_unconsumed_input(ZStream *self, Py_buffer *data, int err)
{
    if (err == Z_STREAM_END) {
        /* Input after the end is appended, so that unused_data collects it over several decompress
           calls. */
        if (self->zst.avail_in > 0) {
            Py_ssize_t old = PyBytes_GET_SIZE(self->unused_data);
            Py_ssize_t left = (Byte *)data->buf + data->len - self->zst.next_in;
            if (left > PY_SSIZE_T_MAX - old) {
                PyErr_NoMemory();
                return -1;
            }
            PyObject *nu = PyBytes_FromStringAndSize(NULL, old + left);
            if (!nu)
                return -1;
            memcpy(PyBytes_AS_STRING(nu), PyBytes_AS_STRING(self->unused_data), old);
            memcpy(PyBytes_AS_STRING(nu) + old, self->zst.next_in, left);
            Py_SETREF(self->unused_data, nu);
            self->zst.avail_in = 0;
        }
    }
    /* An old tail has to be replaced even when nothing is left now, or it would still list input
       that has been decoded. left is then 0 and the tail becomes empty. */
    if (self->zst.avail_in > 0 || PyBytes_GET_SIZE(self->unconsumed_tail)) {
        Py_ssize_t left = (Byte *)data->buf + data->len - self->zst.next_in;
        PyObject *tail = PyBytes_FromStringAndSize((char *)self->zst.next_in, left);
        if (!tail)
            return -1;
        Py_SETREF(self->unconsumed_tail, tail);
    }
    return 0;
}

static PyObject *Decompress_decompress(ZStream *self, PyObject *const *args, Py_ssize_t nargs,
                                       PyObject *kw)
{
    static const char *const names[] = {"data", "max_length"};
    PyObject *a[2];
    Py_ssize_t max_length;
    if (parse_args("decompress", args, nargs, kw, names, 2, 1, 2, 1, a) < 0 ||
        ssize_arg(a[1], 0, &max_length) < 0)
        return NULL;
    if (max_length < 0) {
        PyErr_SetString(PyExc_ValueError, "max_length must be non-negative");
        return NULL;
    }
    /* 0 means no limit here, unlike max_length in q_decompress, where 0 is a limit. */
    Py_ssize_t limit = max_length == 0 ? PY_SSIZE_T_MAX : max_length;
    Py_buffer data;
    if (buffer_arg(a[0], &data) < 0)
        return NULL;
    PyObject *result = NULL;
    OutBuf ob = {NULL, 0};
    int err = Z_OK;
    ENTER(self);
    if (!self->is_initialised) {
        zlib_error(&self->zst, Z_STREAM_ERROR, "while decompressing data");
        goto abort;
    }
    Py_ssize_t remains = data.len;
    int big = data.len >= GIL_THRESHOLD;
    self->zst.next_in = data.buf;
    self->zst.avail_in = 0;
    /* Room for a few times the input, grown as needed. */
    Py_ssize_t first = data.len < DEF_BUF_SIZE / 4 ? DEF_BUF_SIZE
                       : data.len < (1 << 20) ? data.len * 4 : (4 << 20);
    /* The first size follows the input: 1000 bytes get 16384, 100000 get 400000 and 2 MiB get 4
       MiB. limit caps it, so max_length=10 makes a buffer of 10 bytes that cannot grow. */
    if (outbuf_init(&ob, first, limit, &self->zst) < 0)
        goto abort;
    for (;;) {
        if (self->zst.avail_in == 0 && remains)
            arrange_input(&self->zst, &remains);
        int r = outbuf_arrange(&ob, &self->zst);
        /* -1 is a real failure. -2 says that max_length bytes are ready, which ends the loop in
           the normal way and leaves the rest of the input for unconsumed_tail. */
        if (r == -1)
            goto abort;
        if (r == -2)
            break;
        uInt in = self->zst.avail_in, out = self->zst.avail_out;
        CALL_MAYBE_UNLOCKED(big || self->zst.avail_out >= GIL_THRESHOLD,
                            err = z_inflate(&self->zst, Z_SYNC_FLUSH));
        /* inflate stops at the header of a stream that was made with a dictionary. Once the
           dictionary is set, the call is repeated on the remaining input; without a zdict the code
           goes on to the error. */
        if (err == Z_NEED_DICT && self->zdict) {
            if (set_inflate_zdict(self) < 0)
                goto abort;
            continue;
        }
        if (err != Z_OK && err != Z_BUF_ERROR)
            break;
        /* Running out of input is normal for a stream, as more may come in a later call. Room left
           in the output shows that inflate is not holding decoded data back. */
        if (self->zst.avail_in == 0 && remains == 0 && self->zst.avail_out != 0)
            break;
        if (in == self->zst.avail_in && out == self->zst.avail_out)
            break;
    }
    {
        Py_ssize_t left = (Byte *)data.buf + data.len - self->zst.next_in;
        /* avail_in covered just the current piece. It is reset to count the unread input, capped
           at UINT_MAX, because save_unconsumed_input tests it for being above 0 and works out the
           exact length itself. */
        self->zst.avail_in = (uInt)(left > UINT_MAX ? UINT_MAX : left);
    }
    /* Runs before an inflate error is raised, so the unread input is kept after bad data too. */
    if (save_unconsumed_input(self, &data, err) < 0)
        goto abort;
    if (err == Z_STREAM_END)
        self->eof = 1;
    else if (err != Z_OK && err != Z_BUF_ERROR) {
        zlib_error(&self->zst, err, "while decompressing data");
        goto abort;
    }
    result = outbuf_finish(&ob, &self->zst);
abort:
    Py_XDECREF(ob.bytes);
    LEAVE(self);
    PyBuffer_Release(&data);
    return result;
}

static PyObject *Decompress_flush(ZStream *self, PyObject *const *args, Py_ssize_t nargs,
                                  PyObject *kw)
{
    PyObject *a;
    Py_ssize_t length;
    if (flush_arg(args, nargs, kw, &a) < 0 || ssize_arg(a, DEF_BUF_SIZE, &length) < 0)
        return NULL;
    if (length <= 0) {
        PyErr_SetString(PyExc_ValueError, "length must be greater than zero");
        return NULL;
    }
    PyObject *result = NULL;
    OutBuf ob = {NULL, 0};
    Py_buffer data;
    int err = Z_OK;
    ENTER(self);
    /* The tail is read under the lock, since another thread's call may replace it. The view keeps
       the old object alive while save_unconsumed_input puts a new one in its place. */
    if (PyObject_GetBuffer(self->unconsumed_tail, &data, PyBUF_SIMPLE) < 0) {
        LEAVE(self);
        return NULL;
    }
    /* A stream already ended by an earlier flush gives empty bytes and no error. */
    if (!self->is_initialised) {
        result = PyBytes_FromStringAndSize(NULL, 0);
        goto abort;
    }
    Py_ssize_t remains = data.len;
    self->zst.next_in = data.buf;
    self->zst.avail_in = 0;
    if (outbuf_init(&ob, length, PY_SSIZE_T_MAX, &self->zst) < 0)
        goto abort;
    for (;;) {
        if (self->zst.avail_in == 0 && remains)
            arrange_input(&self->zst, &remains);
        int r = outbuf_arrange(&ob, &self->zst);
        if (r < 0) {
            if (r == -2)
                PyErr_NoMemory();
            goto abort;
        }
        uInt in = self->zst.avail_in, out = self->zst.avail_out;
        /* Z_FINISH is used once the last of the tail is handed over. Output that does not fit
           gives Z_BUF_ERROR, which just leads to a larger buffer in the next round. */
        CALL_MAYBE_UNLOCKED(1, err = z_inflate(&self->zst, remains ? Z_NO_FLUSH : Z_FINISH));
        if (err == Z_NEED_DICT && self->zdict) {
            if (set_inflate_zdict(self) < 0)
                goto abort;
            continue;
        }
        if (err != Z_OK && err != Z_BUF_ERROR)
            break;
        if (in == self->zst.avail_in && out == self->zst.avail_out)
            break;
    }
    {
        Py_ssize_t left = (Byte *)data.buf + data.len - self->zst.next_in;
        self->zst.avail_in = (uInt)(left > UINT_MAX ? UINT_MAX : left);
    }
    if (save_unconsumed_input(self, &data, err) < 0)
        goto abort;
    if (err == Z_STREAM_END) {
        self->eof = 1;
        /* Cleared before the result of z_inflateEnd is judged, so that zstream_dealloc does not
           end the stream again. */
        self->is_initialised = 0;
        err = z_inflateEnd(&self->zst);
        if (err != Z_OK) {
            zlib_error(&self->zst, err, "while finishing decompression");
            goto abort;
        }
    }
    result = outbuf_finish(&ob, &self->zst);
abort:
    Py_XDECREF(ob.bytes);
    PyBuffer_Release(&data);
    LEAVE(self);
    return result;
}

/* inflateCopy copies every stream but two QUOR states (an LZMA2 frame once decoding has
 * begun, a frame whose pieces workers hold); those answer Z_STREAM_ERROR and the source goes
 * on, so the refusal is an error of its own and the stream stays usable. */
static PyObject *Decompress_copy(ZStream *self, PyObject *unused)
{
    (void)unused;
    PyObject *result = NULL;
    ENTER(self);
    if (!self->is_initialised) {
        PyErr_SetString(PyExc_ValueError, "Inconsistent stream state");
        goto done;
    }
    ZStream *copy = zstream_new(&DecompressType);
    if (!copy)
        goto done;
    int err = z_inflateCopy(&copy->zst, &self->zst);
    if (err != Z_OK) {
        /* The kind of stream is asked for just when it is known, so reserved is compared first. A
           refusal by a QUOR stream then gets klex.zlib.error, while a zlib stream in a bad state
           gets ValueError. */
        int quor = self->zst.reserved != KLEX_UNKNOWN_STREAM && KLEX_isUsingQUORdecompression(&self->zst);
        if (err == Z_MEM_ERROR)
            PyErr_SetString(PyExc_MemoryError, "Can't allocate memory for decompression object");
        else if (err == Z_STREAM_ERROR && quor)
            PyErr_Format(ZlibError, "Error %d while copying decompression object: this QUOR frame "
                         "cannot be copied now (an LZMA2 frame once decoding has begun, or a "
                         "frame whose pieces workers are decoding); the stream goes on", err);
        else if (err == Z_STREAM_ERROR)
            PyErr_SetString(PyExc_ValueError, "Inconsistent stream state");
        else
            zlib_error(&self->zst, err, "while copying decompression object");
        Py_DECREF(copy);
        goto done;
    }
    copy->is_initialised = 1;
    copy->wbits = self->wbits;
    copy->workers = self->workers;
    Py_XINCREF(self->zdict);
    copy->zdict = self->zdict;
    /* Bytes objects are immutable and can be shared. Py_SETREF drops the empty ones that
       zstream_new made, and a later call replaces the field of one stream without touching the
       other's. */
    Py_INCREF(self->unused_data);
    Py_SETREF(copy->unused_data, self->unused_data);
    Py_INCREF(self->unconsumed_tail);
    Py_SETREF(copy->unconsumed_tail, self->unconsumed_tail);
    copy->eof = self->eof;
    result = (PyObject *)copy;
done:
    LEAVE(self);
    return result;
}

static PyObject *Decompress_deepcopy(ZStream *self, PyObject *memo)
{
    (void)memo;
    return Decompress_copy(self, NULL);
}

/* Whether the stream reads a QUOR frame (None while it has not seen enough to tell). */
static PyObject *Decompress_get_quor(ZStream *self, void *closure)
{
    (void)closure;
    /* Also None once flush has ended the stream, because its state is no longer there to ask. */
    if (!self->is_initialised || self->zst.reserved == KLEX_UNKNOWN_STREAM)
        Py_RETURN_NONE;
    return PyBool_FromLong(KLEX_isUsingQUORdecompression(&self->zst));
}

static PyObject *Compress_get_quor(ZStream *self, void *closure)
{
    (void)closure;
    /* False once the stream is finished, whatever it wrote; is_initialised is tested first, so
       libklex is not asked about an ended stream. */
    return PyBool_FromLong(self->is_initialised && KLEX_isQUORcompressionStream(&self->zst));
}

/* Flags and C signature have to agree, as the cast through void (*)(void) keeps the compiler from
   comparing them: with METH_FASTCALL and METH_KEYWORDS a function gets an argument array, a count
   and a tuple of names. */
static PyMethodDef Compress_methods[] = {
    {"compress", (PyCFunction)(void (*)(void))Compress_compress, METH_FASTCALL | METH_KEYWORDS,
     "compress($self, data, /)\n--\n\nReturns compressed data for the given bytes; the rest is "
     "kept for later calls or flush()."},
    {"flush", (PyCFunction)(void (*)(void))Compress_flush, METH_FASTCALL | METH_KEYWORDS,
     "flush($self, mode=zlib.Z_FINISH, /)\n--\n\nReturns what the stream holds; Z_FINISH ends "
     "it, Z_SYNC_FLUSH and Z_FULL_FLUSH let it go on."},
    {"copy", (PyCFunction)Compress_copy, METH_NOARGS,
     "copy($self, /)\n--\n\nA copy of the stream, which goes on as the stream does."},
    {"__copy__", (PyCFunction)Compress_copy, METH_NOARGS, NULL},
    {"__deepcopy__", (PyCFunction)Compress_deepcopy, METH_O, NULL},
    {NULL, NULL, 0, NULL},
};

static PyMethodDef Decompress_methods[] = {
    {"decompress", (PyCFunction)(void (*)(void))Decompress_decompress, METH_FASTCALL | METH_KEYWORDS,
     "decompress($self, data, /, max_length=0)\n--\n\nReturns the data decoded from the input; "
     "with max_length, at most that many bytes, the rest of the input kept in unconsumed_tail."},
    {"flush", (PyCFunction)(void (*)(void))Decompress_flush, METH_FASTCALL | METH_KEYWORDS,
     "flush($self, length=zlib.DEF_BUF_SIZE, /)\n--\n\nReturns what is left to decode of the "
     "input given."},
    {"copy", (PyCFunction)Decompress_copy, METH_NOARGS,
     "copy($self, /)\n--\n\nA copy of the stream, which decodes as the stream does "
     "(refused, with error, inside an LZMA2 frame once decoding has begun and inside a frame "
     "whose pieces workers are decoding)."},
    {"__copy__", (PyCFunction)Decompress_copy, METH_NOARGS, NULL},
    {"__deepcopy__", (PyCFunction)Decompress_deepcopy, METH_O, NULL},
    {NULL, NULL, 0, NULL},
};

/* T_BOOL reads a single char, so eof must stay one in ZStream. The fields are read-only to Python
   because the methods replace them under the lock. */
static PyMemberDef Decompress_members[] = {
    {"unused_data", T_OBJECT, offsetof(ZStream, unused_data), READONLY,
     "Bytes after the end of the compressed data."},
    {"unconsumed_tail", T_OBJECT, offsetof(ZStream, unconsumed_tail), READONLY,
     "Input not decoded yet because max_length was reached."},
    {"eof", T_BOOL, offsetof(ZStream, eof), READONLY, "True once the end of the stream is reached."},
    {NULL, 0, 0, 0, NULL},
};

static PyGetSetDef Decompress_getset[] = {
    {"quor", (getter)Decompress_get_quor, NULL,
     "True while the stream reads a QUOR frame, False for zlib data, None before it can tell.", NULL},
    {NULL, NULL, NULL, NULL, NULL},
};

static PyGetSetDef Compress_getset[] = {
    {"quor", (getter)Compress_get_quor, NULL, "True when the stream writes a QUOR frame.", NULL},
    {NULL, NULL, NULL, NULL, NULL},
};

/* Python code cannot call the type, as an object made without zstream_new would lack its lock and
   its bytes fields. compressobj and the copy methods are the ways to get one. */
static PyTypeObject CompressType = {
    PyVarObject_HEAD_INIT(NULL, 0).tp_name = "klex.zlib.Compress",
    .tp_basicsize = sizeof(ZStream),
    .tp_dealloc = (destructor)Compress_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .tp_methods = Compress_methods,
    .tp_getset = Compress_getset,
};

static PyTypeObject DecompressType = {
    PyVarObject_HEAD_INIT(NULL, 0).tp_name = "klex.zlib.Decompress",
    .tp_basicsize = sizeof(ZStream),
    .tp_dealloc = (destructor)Decompress_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .tp_methods = Decompress_methods,
    .tp_members = Decompress_members,
    .tp_getset = Decompress_getset,
};

static PyObject *zl_set_default_format(PyObject *m, PyObject *arg)
{
    (void)m;
    int format;
    /* format_arg would take None for the current default and the call would quietly do nothing, so
       it is refused up front. */
    if (arg == Py_None) {
        PyErr_SetString(PyExc_ValueError, "format must be 'quor' or 'zlib', not None");
        return NULL;
    }
    if (format_arg(arg, &format) < 0)
        return NULL;
    default_format = format;
    Py_RETURN_NONE;
}

static PyObject *zl_get_default_format(PyObject *m, PyObject *unused)
{
    (void)m;
    (void)unused;
    return PyUnicode_FromString(default_format == FORMAT_QUOR ? "quor" : "zlib");
}

/* ---- the codec's own calls ------------------------------------------------------------------ */

static PyObject *q_compress(PyObject *m, PyObject *const *args, Py_ssize_t nargs, PyObject *kw)
{
    (void)m;
    static const char *const names[] = {"data", "level", "workers", "zdict"};
    PyObject *a[4];
    int level;
    unsigned workers;
    if (parse_args("compress", args, nargs, kw, names, 4, 1, 2, 1, a) < 0 ||
        int_arg(a[1], QUOR_defaultCLevel(), &level) < 0 || workers_arg(a[2], &workers) < 0)
        return NULL;
    if (level < QUOR_minCLevel() || level > QUOR_maxCLevel()) {
        PyErr_Format(PyExc_ValueError, "level must be from %d to %d", QUOR_minCLevel(),
                     QUOR_maxCLevel());
        return NULL;
    }
    Py_buffer data, dict = {0};
    if (buffer_arg(a[0], &data) < 0)
        return NULL;
    if (a[3] && a[3] != Py_None && buffer_arg(a[3], &dict) < 0) {
        PyBuffer_Release(&data);
        return NULL;
    }
    PyObject *result = NULL;
    size_t bound = QUOR_compressBound((size_t)data.len), r;
    /* Two failures share this branch: a bound too large for a bytes object, which sets no
       exception, and a failed allocation, which already has. */
    if (bound > PY_SSIZE_T_MAX || !(result = PyBytes_FromStringAndSize(NULL, (Py_ssize_t)bound))) {
        if (!PyErr_Occurred())
            PyErr_NoMemory();
        goto done;
    }
    int big = data.len >= GIL_THRESHOLD;
    if (!dict.buf) {
        QUOR_customMem mem = {0};
        CALL_MAYBE_UNLOCKED(big, r = QUOR_compress_advanced(PyBytes_AS_STRING(result), bound, data.buf,
                                                            (size_t)data.len, level, workers, mem));
    } else {
        QUOR_CStream *cs = QUOR_createCStream();
        if (!cs) {
            Py_CLEAR(result);
            PyErr_NoMemory();
            goto done;
        }
        QUOR_parameters params = QUOR_getParams(level, (unsigned long long)data.len, (size_t)dict.len);
        Py_BEGIN_ALLOW_THREADS
        QUOR_inBuffer in = {data.buf, (size_t)data.len, 0};
        QUOR_outBuffer out = {PyBytes_AS_STRING(result), bound, 0};
        r = QUOR_setNbWorkers(cs, workers);
        if (!QUOR_isError(r))
            r = QUOR_initCStream_advanced(cs, dict.buf, (size_t)dict.len, params,
                                          (unsigned long long)data.len);
        /* Feeds the input, then ends the frame. Both loops also stop when the output is full, so a
           buffer that is too small leads to an error and not to an endless loop. */
        while (!QUOR_isError(r) && in.pos < in.size && out.pos < out.size)
            r = QUOR_compressStream(cs, &out, &in);
        while (!QUOR_isError(r) && (r = QUOR_endStream(cs, &out)) != 0 && out.pos < out.size)
            ;
        /* Turns r into the frame's length, or into dst_too_small when input is left or the frame
           is unfinished, so that the code after the branches can treat both paths alike. */
        if (!QUOR_isError(r) && (r != 0 || in.pos < in.size))
            r = QUOR_errorResult(QUOR_error_dst_too_small);
        else if (!QUOR_isError(r))
            r = out.pos;
        QUOR_freeCStream(cs);
        Py_END_ALLOW_THREADS
    }
    if (QUOR_isError(r)) {
        Py_CLEAR(result);
        quor_error(r, "compression failed");
        goto done;
    }
    if (_PyBytes_Resize(&result, (Py_ssize_t)r) < 0)
        result = NULL;
done:
    PyBuffer_Release(&data);
    if (dict.buf)
        PyBuffer_Release(&dict);
    return result;
}

static PyObject *q_decompress(PyObject *m, PyObject *const *args, Py_ssize_t nargs, PyObject *kw)
{
    (void)m;
    static const char *const names[] = {"data", "workers", "zdict", "max_length"};
    PyObject *a[4];
    unsigned workers;
    Py_ssize_t max_length;
    if (parse_args("decompress", args, nargs, kw, names, 4, 1, 1, 1, a) < 0 ||
        workers_arg(a[1], &workers) < 0 || ssize_arg(a[3], -1, &max_length) < 0)
        return NULL;
    /* An absent argument also arrives as -1, so a[3] tells it apart from a negative number that
       was given. */
    if (a[3] && max_length < 0) {
        PyErr_SetString(PyExc_ValueError, "max_length must be non-negative");
        return NULL;
    }
    Py_ssize_t limit = max_length < 0 ? PY_SSIZE_T_MAX : max_length;
    Py_buffer data, dict = {0};
    if (buffer_arg(a[0], &data) < 0)
        return NULL;
    if (a[2] && a[2] != Py_None && buffer_arg(a[2], &dict) < 0) {
        PyBuffer_Release(&data);
        return NULL;
    }
    PyObject *result = NULL;
    QUOR_DStream *ds = NULL;
    if (data.len == 0 || !QUOR_isFrame(data.buf, (size_t)data.len)) {
        PyErr_SetString(QuorError, "decompression failed: Input does not begin with a QUOR frame");
        goto done;
    }
    unsigned long long recorded = QUOR_getFrameContentSize(data.buf, (size_t)data.len);
    Py_ssize_t first = 64 * 1024;
    /* The header's size sets the first allocation when it is small or plausible for the input. Up
       to 1 MiB it is taken as it is; above that, at 64 bytes of output per input byte, 32 KiB of
       input may claim 2 MiB (32768 against 32768) but not 4 MiB. */
    if (recorded < QUOR_CONTENTSIZE_ERROR &&
        (recorded <= (1u << 20) || recorded / 64 <= (unsigned long long)data.len))
        first = recorded < (unsigned long long)limit ? (Py_ssize_t)recorded : limit;
    if (first > limit)
        first = limit;
    result = PyBytes_FromStringAndSize(NULL, first);
    if (!result)
        goto done;
    ds = QUOR_createDStream();
    if (!ds) {
        PyErr_NoMemory();
        goto done;
    }
    size_t r = QUOR_setDStreamNbWorkers(ds, workers);
    if (!QUOR_isError(r))
        r = dict.buf ? QUOR_initDStream_usingDict(ds, dict.buf, (size_t)dict.len) : QUOR_initDStream(ds);
    QUOR_inBuffer in = {data.buf, (size_t)data.len, 0};
    QUOR_outBuffer out = {PyBytes_AS_STRING(result), (size_t)first, 0};
    int big = data.len >= GIL_THRESHOLD || first >= GIL_THRESHOLD;
    while (!QUOR_isError(r)) {
        CALL_MAYBE_UNLOCKED(big, r = QUOR_decompressStream(ds, &out, &in));
        if (QUOR_isError(r))
            break;
        /* 0 marks the end of a frame. With input left the decoder is reset and goes on into the
           same output, so several frames in a row come back joined; bytes that begin no frame
           raise the trailing-data error. */
        if (r == 0) {
            if (in.pos == in.size)
                break;
            if (!QUOR_isFrame((const char *)in.src + in.pos, in.size - in.pos)) {
                r = QUOR_errorResult(QUOR_error_trailing_data);
                break;
            }
            r = QUOR_resetDStream(ds);
            continue;
        }
        if (out.pos == out.size) {
            /* The buffer is full at the limit and the frame is not done. The partial output is
               still in result at the jump, and done clears it because an exception is set. */
            if ((Py_ssize_t)out.size >= limit) {
                PyErr_Format(QuorError, "decompression failed: output exceeds max_length (%zd)", limit);
                goto done;
            }
            /* A buffer of 10 bytes becomes 65546, and from 64 KiB on the size doubles. limit -
               grow may be negative, which also selects limit. */
            Py_ssize_t grow = out.size < 64 * 1024 ? 64 * 1024 : (Py_ssize_t)out.size;
            Py_ssize_t n = (Py_ssize_t)out.size > limit - grow ? limit : (Py_ssize_t)out.size + grow;
            if (_PyBytes_Resize(&result, n) < 0)
                goto done;
            out.dst = PyBytes_AS_STRING(result);
            out.size = (size_t)n;
            big = 1;
        } else if (in.pos == in.size) {
            r = QUOR_errorResult(QUOR_error_truncated);
        }
    }
    if (QUOR_isError(r)) {
        Py_CLEAR(result);
        quor_error(r, "decompression failed");
        goto done;
    }
    if (_PyBytes_Resize(&result, (Py_ssize_t)out.pos) < 0)
        result = NULL;
done:
    if (PyErr_Occurred())
        Py_CLEAR(result);
    QUOR_freeDStream(ds);
    PyBuffer_Release(&data);
    if (dict.buf)
        PyBuffer_Release(&dict);
    return result;
}

static PyObject *q_frame_info(PyObject *m, PyObject *arg)
{
    (void)m;
    Py_buffer data;
    if (buffer_arg(arg, &data) < 0)
        return NULL;
    QUOR_frameInfo info;
    memset(&info, 0, sizeof info);
    size_t r = QUOR_getFrameInfo(data.buf, (size_t)data.len, &info);
    PyBuffer_Release(&data);
    if (QUOR_isError(r))
        return quor_error(r, "not a whole QUOR frame");
    /* Either branch yields a reference that this function owns, and "N" in the format gives it to
       the dict. The "O" entries are the shared True and False, for which Py_BuildValue adds
       references of its own. */
    PyObject *content = info.recordedContentSize == QUOR_CONTENTSIZE_UNKNOWN
                            ? (Py_INCREF(Py_None), Py_None)
                            : PyLong_FromUnsignedLongLong(info.recordedContentSize);
    if (!content)
        return NULL;
    return Py_BuildValue("{s:K,s:K,s:N,s:K,s:K,s:I,s:I,s:O,s:O,s:O,s:I,s:I,s:I}",
                         "compressed_size", info.compressedSize, "content_size", info.contentSize,
                         "recorded_content_size", content, "block_count", info.blockCount,
                         "fresh_start_count", info.freshStartCount, "header_size", info.headerSize,
                         "method", info.method, "single_block", info.singleBlock ? Py_True : Py_False,
                         "checksum", info.checksumFlag ? Py_True : Py_False, "marks_fresh_starts",
                         info.marksFreshStarts ? Py_True : Py_False, "block_size", info.blockSize,
                         "lzma2_dict_size", info.lzma2DictSize, "dict_id", info.dictID);
}

static PyObject *q_content_size(PyObject *m, PyObject *arg)
{
    (void)m;
    Py_buffer data;
    if (buffer_arg(arg, &data) < 0)
        return NULL;
    unsigned long long size = QUOR_getFrameContentSize(data.buf, (size_t)data.len);
    PyBuffer_Release(&data);
    /* Three outcomes: an error for a bad header, None for a frame that does not record its size,
       else the number, with 0 for an empty frame. */
    if (size == QUOR_CONTENTSIZE_ERROR) {
        PyErr_SetString(QuorError, "not a valid QUOR frame header");
        return NULL;
    }
    if (size == QUOR_CONTENTSIZE_UNKNOWN)
        Py_RETURN_NONE;
    return PyLong_FromUnsignedLongLong(size);
}

/* A libquor query of a buffer that answers an unsigned. */
static PyObject *buffer_query(PyObject *arg, unsigned (*query)(const void *, size_t), int as_bool)
{
    Py_buffer data;
    if (buffer_arg(arg, &data) < 0)
        return NULL;
    unsigned v = query(data.buf, (size_t)data.len);
    PyBuffer_Release(&data);
    return as_bool ? PyBool_FromLong(v) : PyLong_FromUnsignedLong(v);
}

static PyObject *q_dict_id_from_frame(PyObject *m, PyObject *arg)
{
    (void)m;
    return buffer_query(arg, QUOR_getDictIDFromFrame, 0);
}

static PyObject *q_dict_id(PyObject *m, PyObject *arg)
{
    (void)m;
    return buffer_query(arg, QUOR_getDictIDFromDict, 0);
}

static PyObject *q_is_frame(PyObject *m, PyObject *arg)
{
    (void)m;
    return buffer_query(arg, QUOR_isFrame, 1);
}

/* ---- gzip-file handles ---------------------------------------------------------------------- */

typedef struct {
    PyObject_HEAD
    gzFile file;
    char writing;
} GzFile;

/* The guard of the methods that need an open handle; close and the closed property accept a closed
   one. */
static int gz_check(GzFile *self)
{
    if (!self->file) {
        PyErr_SetString(PyExc_ValueError, "I/O operation on closed file");
        return -1;
    }
    return 0;
}

static PyObject *gz_error(GzFile *self, int err)
{
    /* Picks the exception from the handle's stored code or the caller's err: Z_ERRNO gives
       OSError, Z_MEM_ERROR MemoryError, Z_BUF_ERROR EOFError, the rest klex.zlib.error. The return
       value is NULL in each case, for the caller to pass on. */
    int code = Z_OK;
    const char *text = self->file ? z_gzerror(self->file, &code) : "closed";
    if (code == Z_ERRNO || err == Z_ERRNO)
        return PyErr_Format(PyExc_OSError, "%s", text ? text : strerror(errno));
    if (code == Z_MEM_ERROR)
        return PyErr_NoMemory();
    if (code == Z_BUF_ERROR)
        return PyErr_Format(PyExc_EOFError, "%s", text);
    return PyErr_Format(ZlibError, "%s", text ? text : "gzip file error");
}

static int GzFile_init(GzFile *self, PyObject *args, PyObject *kwds)
{
    static char *kwlist[] = {"file", "mode", "threads", "format", NULL};
    PyObject *file, *fmt = NULL;
    const char *mode = "rb";
    int threads = 0, format;
    /* The $ makes threads and format keyword only. fmt stays NULL when absent, which format_arg
       reads as the default. */
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|s$iO", kwlist, &file, &mode, &threads, &fmt))
        return -1;
    if (format_arg(fmt, &format) < 0)
        return -1;
    if (threads < 0 || threads > KLEX_WORKERS_MAX) {
        PyErr_Format(PyExc_ValueError, "threads must be from 0 to %d", KLEX_WORKERS_MAX);
        return -1;
    }
    /* Python code can call __init__ again on a live object; without this test the open handle
       would be lost. */
    if (self->file) {
        PyErr_SetString(PyExc_ValueError, "handle already open");
        return -1;
    }
    self->writing = strpbrk(mode, "wax") != NULL;
    gzFile gz;
    if (PyLong_Check(file)) {
        long fd = PyLong_AsLong(file);
        if (fd == -1 && PyErr_Occurred())
            return -1;
        if (fd < 0 || fd > INT_MAX) {
            PyErr_SetString(PyExc_ValueError, "file descriptor must be from 0 to INT_MAX");
            return -1;
        }
        Py_BEGIN_ALLOW_THREADS
        gz = z_gzdopen((int)fd, mode);
        Py_END_ALLOW_THREADS
    } else {
        PyObject *path = NULL;
        /* Accepts str, bytes and path objects and gives a new bytes object, kept until z_gzopen
           returns because p points into it. */
        if (!PyUnicode_FSConverter(file, &path))
            return -1;
        const char *p = PyBytes_AS_STRING(path);
        Py_BEGIN_ALLOW_THREADS
        gz = z_gzopen(p, mode);
        Py_END_ALLOW_THREADS
        if (!gz) {
            /* errno becomes the exception before Py_DECREF runs, which could change it. */
            PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, file);
            Py_DECREF(path);
            return -1;
        }
        Py_DECREF(path);
    }
    if (!gz) {
        PyErr_SetFromErrno(PyExc_OSError);
        return -1;
    }
    /* zlib takes a buffer size just before the first read or write, so this precedes the flush
       that sets a writing handle up. */
    z_gzbuffer(gz, 128 * 1024);
    if (self->writing) {
        /* The handle sets its stream up at its first write or flush, under the switch of
         * that moment, and keeps that side: set it up now, the GIL held with the switch. */
        int was = switch_to(format);
        z_gzflush(gz, Z_NO_FLUSH);
        KLEX_useQUORcompression(was);
    }
    if (threads)
        KLEX_gzSetNbWorkers(gz, (unsigned)threads);
    self->file = gz;
    return 0;
}

static PyObject *GzFile_read(GzFile *self, PyObject *args)
{
    Py_ssize_t size = -1;
    if (!PyArg_ParseTuple(args, "|n:read", &size) || gz_check(self) < 0)
        return NULL;
    /* A negative size reads to the end. 600 KiB of data goes through buffers of 256, 512 and 1024
       KiB, and the last one is cut to size after the short read. */
    Py_ssize_t cap = size < 0 ? 256 * 1024 : size, used = 0;
    PyObject *out = PyBytes_FromStringAndSize(NULL, cap);
    if (!out)
        return NULL;
    while (used < cap) {
        Py_ssize_t want = cap - used;
        z_size_t got;
        if (want > INT_MAX)
            want = INT_MAX;
        Py_BEGIN_ALLOW_THREADS
        got = z_gzfread(PyBytes_AS_STRING(out) + used, 1, (z_size_t)want, self->file);
        Py_END_ALLOW_THREADS
        used += (Py_ssize_t)got;
        if ((Py_ssize_t)got < want) {
            int code;
            z_gzerror(self->file, &code);
            /* An error after some data: the data now, the error at the next read. */
            if (code != Z_OK && used == 0) {
                Py_DECREF(out);
                return gz_error(self, code);
            }
            break;
        }
        if (size < 0 && used == cap) {
            if (_PyBytes_Resize(&out, cap * 2) < 0)
                return NULL;
            cap *= 2;
        }
    }
    if (_PyBytes_Resize(&out, used) < 0)
        return NULL;
    return out;
}

static PyObject *GzFile_write(GzFile *self, PyObject *arg)
{
    if (gz_check(self) < 0)
        return NULL;
    Py_buffer data;
    if (buffer_arg(arg, &data) < 0)
        return NULL;
    z_size_t put;
    Py_BEGIN_ALLOW_THREADS
    put = z_gzfwrite(data.buf, 1, (z_size_t)data.len, self->file);
    Py_END_ALLOW_THREADS
    PyBuffer_Release(&data);
    /* Items of one byte make the returned count a byte count. A lower one is a failure, and
       gz_error gets Z_OK because the code stored in the handle is to decide. */
    if ((Py_ssize_t)put != data.len)
        return gz_error(self, Z_OK);
    return PyLong_FromSsize_t(data.len);
}

static PyObject *GzFile_flush(GzFile *self, PyObject *args)
{
    int mode = Z_SYNC_FLUSH, err;
    if (!PyArg_ParseTuple(args, "|i:flush", &mode) || gz_check(self) < 0)
        return NULL;
    if (!self->writing)
        Py_RETURN_NONE;
    Py_BEGIN_ALLOW_THREADS
    err = z_gzflush(self->file, mode);
    Py_END_ALLOW_THREADS
    if (err != Z_OK)
        return gz_error(self, err);
    Py_RETURN_NONE;
}

static PyObject *GzFile_close(GzFile *self, PyObject *unused)
{
    (void)unused;
    if (!self->file)
        Py_RETURN_NONE;
    gzFile f = self->file;
    int err;
    Py_BEGIN_ALLOW_THREADS
    err = z_gzclose(f);
    Py_END_ALLOW_THREADS
    self->file = NULL;
    /* z_gzclose has given up the handle whatever it returned, so the object is marked closed
       before the result is judged. */
    if (err == Z_ERRNO)
        return PyErr_SetFromErrno(PyExc_OSError);
    /* Z_BUF_ERROR is passed over: zlib's gzclose returns it when the last read stopped in the
       middle of a stream, which a reader may do on purpose. */
    if (err != Z_OK && err != Z_BUF_ERROR)
        return PyErr_Format(ZlibError, "Error %d while closing the file", err);
    Py_RETURN_NONE;
}

static PyObject *GzFile_trailing_data(GzFile *self, PyObject *unused)
{
    (void)unused;
    if (gz_check(self) < 0)
        return NULL;
    return PyBool_FromLong(KLEX_gzTrailingData(self->file));
}

static PyObject *GzFile_tell(GzFile *self, PyObject *unused)
{
    (void)unused;
    if (gz_check(self) < 0)
        return NULL;
    return PyLong_FromLongLong((long long)z_gztell(self->file));
}

static PyObject *GzFile_get_closed(GzFile *self, void *closure)
{
    (void)closure;
    return PyBool_FromLong(self->file == NULL);
}

static void GzFile_dealloc(GzFile *self)
{
    /* The result cannot be raised from here, so a writer that wants to hear of a failed last write
       has to call close(). */
    if (self->file)
        z_gzclose(self->file);
    /* tp_free instead of a fixed call, because the type allows subclasses, which may be allocated
       another way. */
    Py_TYPE(self)->tp_free((PyObject *)self);
}

static PyMethodDef GzFile_methods[] = {
    {"read", (PyCFunction)GzFile_read, METH_VARARGS, "read(size=-1): decoded bytes, b'' at the end."},
    {"write", (PyCFunction)GzFile_write, METH_O, "write(data): compresses data; returns its length."},
    {"flush", (PyCFunction)GzFile_flush, METH_VARARGS, "flush(mode=Z_SYNC_FLUSH)"},
    {"close", (PyCFunction)GzFile_close, METH_NOARGS, "close(): ends the last frame or member."},
    {"tell", (PyCFunction)GzFile_tell, METH_NOARGS, "tell(): the position in the decoded data."},
    {"trailing_data", (PyCFunction)GzFile_trailing_data, METH_NOARGS,
     "trailing_data(): True once reading met data after the last member that begins none."},
    {NULL, NULL, 0, NULL},
};

static PyGetSetDef GzFile_getset[] = {
    {"closed", (getter)GzFile_get_closed, NULL, NULL, NULL},
    {NULL, NULL, NULL, NULL, NULL},
};

/* PyType_GenericNew hands out zeroed memory, so file is NULL and the object counts as closed until
   GzFile_init has succeeded. */
static PyTypeObject GzFileType = {
    PyVarObject_HEAD_INIT(NULL, 0).tp_name = "klex._klex.GzFile",
    .tp_basicsize = sizeof(GzFile),
    .tp_dealloc = (destructor)GzFile_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = "GzFile(file, mode='rb', *, threads=0, format=None): a handle of libklex's "
              "gzip-file layer on a path or a descriptor (which it closes).",
    .tp_methods = GzFile_methods,
    .tp_getset = GzFile_getset,
    .tp_init = (initproc)GzFile_init,
    .tp_new = PyType_GenericNew,
};

/* ---- module --------------------------------------------------------------------------------- */

#define FASTKW METH_FASTCALL | METH_KEYWORDS
#define FN(f) (PyCFunction)(void (*)(void))(f)

/* CPython takes the text up to "--" as the signature that help() shows, so a changed name or
   default in a parser has to be changed here too. */
static PyMethodDef module_methods[] = {
    {"compress", FN(zl_compress), FASTKW,
     "compress($module, data, /, level=-1, wbits=15, *, format=None)\n--\n\n"
     "Compresses data: one QUOR frame (format 'quor', levels -10 to 19), or what zlib writes "
     "(format 'zlib': a zlib stream, gzip member or raw deflate by wbits). None: the default "
     "format, set_default_format()."},
    {"decompress", FN(zl_decompress), FASTKW,
     "decompress($module, data, /, wbits=15, bufsize=16384)\n--\n\n"
     "Decompresses a QUOR frame, or zlib, gzip or raw deflate data as wbits asks."},
    {"compressobj", FN(zl_compressobj), FASTKW,
     "compressobj($module, /, level=-1, method=8, wbits=15, memLevel=8, strategy=0, zdict=None, "
     "*, format=None, workers=0)\n--\n\nA compression stream; workers codes QUOR blocks on "
     "that many threads."},
    {"decompressobj", FN(zl_decompressobj), FASTKW,
     "decompressobj($module, /, wbits=15, zdict=b'', *, workers=0)\n--\n\n"
     "A decompression stream; workers (2 or more) decodes QUOR frames that mark fresh starts "
     "on that many threads."},
    {"crc32", FN(zl_crc32), FASTKW, "crc32($module, data, value=0, /)\n--\n\nCRC-32 of data."},
    {"adler32", FN(zl_adler32), FASTKW, "adler32($module, data, value=1, /)\n--\n\nAdler-32 of data."},
    {"set_default_format", zl_set_default_format, METH_O,
     "set_default_format($module, format, /)\n--\n\n'quor' (the default) or 'zlib': what "
     "compress() and compressobj() write when not given a format."},
    {"get_default_format", zl_get_default_format, METH_NOARGS,
     "get_default_format($module, /)\n--\n\nThe format set by set_default_format()."},
    {"quor_compress", FN(q_compress), FASTKW, NULL},
    {"quor_decompress", FN(q_decompress), FASTKW, NULL},
    {"quor_frame_info", q_frame_info, METH_O, NULL},
    {"quor_content_size", q_content_size, METH_O, NULL},
    {"quor_dict_id_from_frame", q_dict_id_from_frame, METH_O, NULL},
    {"quor_dict_id", q_dict_id, METH_O, NULL},
    {"quor_is_frame", q_is_frame, METH_O, NULL},
    {NULL, NULL, 0, NULL},
};

/* The -1 declares that state is kept in C globals such as ZlibError and default_format, not in
   memory that belongs to the module object. */
static struct PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "klex._klex", "libklex and libquor for Python.", -1, module_methods,
    NULL, NULL, NULL, NULL,
};

PyMODINIT_FUNC PyInit__klex(void)
{
    if (PyType_Ready(&CompressType) < 0 || PyType_Ready(&DecompressType) < 0 ||
        PyType_Ready(&GzFileType) < 0)
        return NULL;
    PyObject *m = PyModule_Create(&module_def);
    if (!m)
        return NULL;
    /* klex.zlib.error derives from the standard module's, so handlers written for it hold. */
    PyObject *base = PyExc_Exception;
    /* The import may fail or the attribute may be missing; base then stays Exception. PyErr_Clear
       removes what was raised on the way, as the calls that follow must not start with an
       exception pending. */
    PyObject *std = PyImport_ImportModule("zlib");
    PyObject *std_error = std ? PyObject_GetAttrString(std, "error") : NULL;
    Py_XDECREF(std);
    if (std_error && PyType_Check(std_error))
        base = std_error;
    PyErr_Clear();
    ZlibError = PyErr_NewExceptionWithDoc("klex.zlib.error", "Compression or decompression failed.",
                                          base, NULL);
    Py_XDECREF(std_error);
    /* Made from ZlibError, so code that catches klex.zlib.error also catches errors from the
       codec's own calls. */
    QuorError = PyErr_NewExceptionWithDoc("klex.quor.error", "A QUOR call failed.", ZlibError, NULL);
    if (!ZlibError || !QuorError)
        goto fail;
    /* One reference each for the module, which PyModule_AddObject takes over on success. Without
       them the globals and static types would share theirs with the module and could be left
       pointing at freed objects. */
    Py_INCREF(ZlibError);
    Py_INCREF(QuorError);
    Py_INCREF(&CompressType);
    Py_INCREF(&DecompressType);
    Py_INCREF(&GzFileType);
    if (PyModule_AddObject(m, "error", ZlibError) < 0 || PyModule_AddObject(m, "quor_error", QuorError) < 0 ||
        PyModule_AddObject(m, "Compress", (PyObject *)&CompressType) < 0 ||
        PyModule_AddObject(m, "Decompress", (PyObject *)&DecompressType) < 0 ||
        PyModule_AddObject(m, "GzFile", (PyObject *)&GzFileType) < 0)
        goto fail;
#define INT_CONST(name, value)                                 \
    if (PyModule_AddIntConstant(m, name, value) < 0)           \
        goto fail;
    INT_CONST("MAX_WBITS", MAX_WBITS)
    INT_CONST("DEFLATED", Z_DEFLATED)
    INT_CONST("DEF_MEM_LEVEL", DEF_MEM_LEVEL)
    INT_CONST("DEF_BUF_SIZE", DEF_BUF_SIZE)
    INT_CONST("Z_NO_COMPRESSION", Z_NO_COMPRESSION)
    INT_CONST("Z_BEST_SPEED", Z_BEST_SPEED)
    INT_CONST("Z_BEST_COMPRESSION", Z_BEST_COMPRESSION)
    INT_CONST("Z_DEFAULT_COMPRESSION", Z_DEFAULT_COMPRESSION)
    INT_CONST("Z_FILTERED", Z_FILTERED)
    INT_CONST("Z_HUFFMAN_ONLY", Z_HUFFMAN_ONLY)
    INT_CONST("Z_RLE", Z_RLE)
    INT_CONST("Z_FIXED", Z_FIXED)
    INT_CONST("Z_DEFAULT_STRATEGY", Z_DEFAULT_STRATEGY)
    INT_CONST("Z_NO_FLUSH", Z_NO_FLUSH)
    INT_CONST("Z_PARTIAL_FLUSH", Z_PARTIAL_FLUSH)
    INT_CONST("Z_SYNC_FLUSH", Z_SYNC_FLUSH)
    INT_CONST("Z_FULL_FLUSH", Z_FULL_FLUSH)
    INT_CONST("Z_FINISH", Z_FINISH)
    INT_CONST("Z_BLOCK", Z_BLOCK)
    INT_CONST("Z_TREES", Z_TREES)
    INT_CONST("QUOR_MIN_LEVEL", QUOR_minCLevel())
    INT_CONST("QUOR_MAX_LEVEL", QUOR_maxCLevel())
    INT_CONST("QUOR_DEFAULT_LEVEL", QUOR_defaultCLevel())
    INT_CONST("QUOR_FORMAT_VERSION", QUOR_FORMAT_VERSION)
    INT_CONST("QUOR_WORKERS_MAX", KLEX_WORKERS_MAX)
    INT_CONST("METHOD_STORED", QUOR_METHOD_STORED)
    INT_CONST("METHOD_LZ4", QUOR_METHOD_LZ4)
    INT_CONST("METHOD_DEFLATE", QUOR_METHOD_DEFLATE)
    INT_CONST("METHOD_LZMA2", QUOR_METHOD_LZMA2)
#undef INT_CONST
    if (PyModule_AddStringConstant(m, "ZLIB_VERSION", ZLIB_VERSION) < 0 ||
        PyModule_AddStringConstant(m, "ZLIB_RUNTIME_VERSION", z_zlibVersion()) < 0 ||
        PyModule_AddStringConstant(m, "QUOR_VERSION", QUOR_versionString()) < 0 ||
        PyModule_AddStringConstant(m, "KLEX_QUOR_VERSION", quorVersion()) < 0)
        goto fail;
    return m;
fail:
    /* Dropping the module also drops its hold on what was added so far; the import then fails with
       the exception that is set. */
    Py_DECREF(m);
    return NULL;
}
