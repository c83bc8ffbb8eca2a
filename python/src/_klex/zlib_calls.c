/*
 * zlib's module-level calls: crc32 and adler32, and the one-shot compress and decompress (one
 * QUOR frame from libquor when that is what is asked for, else a libklex stream).
 */
#include <limits.h>
#include <string.h>

#include "_klex.h"

/* ---- checksums ------------------------------------------------------------------------------ */

static PyObject *checksum(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                          const char *name, int crc)
{
    static const char *const names[] = {"data", "value"};
    PyObject *a[2];
    if (parse_args(name, args, nargs, kwnames, names, 2, 2, 2, 1, a) < 0)
        return NULL;
    /* CRC-32 starts from 0 and Adler-32 from 1; passing an earlier result as value continues that
       checksum over the next piece of data. */
    unsigned long value = crc ? 0 : 1;
    if (a[1]) {
        PyObject *index = PyNumber_Index(a[1]);
        if (!index)
            return NULL;
        /* Masking wraps an integer of any size into 32 bits: -1 gives 0xFFFFFFFF and 2**32 + 5
           gives 5. The conversion reports failure as all ones, which is a valid result too, so
           PyErr_Occurred decides. */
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
            /* zlib counts in uInt, so longer data goes in pieces with the running value carried
               along: 5 GiB takes one call of 4294967295 bytes and one of 1073741825. */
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

PyObject *zl_crc32(PyObject *m, PyObject *const *args, Py_ssize_t nargs, PyObject *kw)
{
    (void)m;
    return checksum(args, nargs, kw, "crc32", 1);
}

PyObject *zl_adler32(PyObject *m, PyObject *const *args, Py_ssize_t nargs, PyObject *kw)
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
    /* Reduces the three forms to one window size to test: 31 gives 15 and -9 gives 9, both
       accepted; 24 gives 8 and is refused. */
    int w = wbits < 0 ? -wbits : wbits > 15 ? wbits - 16 : wbits;
    return w >= 9 && w <= 15 && !(wbits > 15 && wbits < 25);
}

/* Window sizes inflate takes: 8..15 and 0 (the header's), their negatives for raw deflate, 16
 * more for gzip, 32 more for either. */
static int inflate_wbits_ok(int wbits)
{
    if (wbits == 0 || wbits == 16 || wbits == 32)
        return 1;
    int w = wbits < 0 ? -wbits : wbits & 15;
    /* The low four bits carry the size for the positive forms, so 47 gives 15 and passes. The
       outer bounds are tested apart: 56 gives 8 but lies above 47, and -20 gives 20 but lies below
       -15. */
    return w >= 8 && (wbits < 0 ? wbits >= -15 : wbits <= 47 && (wbits < 16 || wbits > 23) &&
                                                    (wbits < 32 || wbits > 39));
}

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
        /* arrange_input sets just the count; next_in was set once above and walks on through the
           one contiguous buffer as deflate consumes it. */
        if (zst->avail_in == 0 && remains)
            arrange_input(zst, &remains);
        int r = outbuf_arrange(&ob, zst);
        if (r < 0) {
            if (r == -2)
                PyErr_NoMemory();
            goto error;
        }
        uInt in = zst->avail_in, out = zst->avail_out;
        /* remains counts the input beyond the current piece, so Z_FINISH goes along with the last
           piece. Empty data gets it at the first call and still yields a complete stream. */
        CALL_MAYBE_UNLOCKED(big, err = z_deflate(zst, remains ? Z_NO_FLUSH : Z_FINISH));
        if (err == Z_STREAM_END)
            break;
        /* Z_BUF_ERROR is no failure while something moved. A call that neither took input nor gave
           output would repeat for ever, so it ends the loop as an error. */
        if ((err != Z_OK && err != Z_BUF_ERROR) || (in == zst->avail_in && out == zst->avail_out)) {
            zlib_error(zst, err, "while compressing data");
            goto error;
        }
    }
    /* The stream is ended here, so the failure below returns directly instead of going through
       error, which would end it again. */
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

PyObject *zl_compress(PyObject *m, PyObject *const *args, Py_ssize_t nargs, PyObject *kw)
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
    if (!level_ok(format, level)) {
        PyErr_SetString(ZlibError, "Bad compression level");
        goto done;
    }
    /* A wbits outside deflate's ranges skips this path and leaves the verdict to z_deflateInit2
       below. */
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
        /* -1 is zlib's mark for the default, so libquor is given its own default by number
           instead. */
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
    /* From here to the switch back nothing may release the GIL, or another thread could set a
       stream up with this call's format. */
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
        /* The output starts at half the input plus 64 bytes, 564 for 1000 bytes in, and grows when
           that is too little. */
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
    if (!out) {
        /* Memory may be short for the whole size at once. The error is dropped so that the stream
           decoder can try with a buffer that grows. */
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
    /* A failed or short decode is not reported from here: returning NULL sends the same data
       through the stream decoder, whose error is the one the caller sees. */
    if (err != Z_OK || dlen != size) {
        Py_DECREF(out);
        return NULL;
    }
    return out;
}

PyObject *zl_decompress(PyObject *m, PyObject *const *args, Py_ssize_t nargs, PyObject *kw)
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
    /* The shortcut is tried just for window sizes that inflate takes, so another wbits still meets
       the check in z_inflateInit2, even when the data is a QUOR frame. */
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
        CALL_MAYBE_UNLOCKED(big || zst.avail_out >= GIL_THRESHOLD,
                            err = z_inflate(&zst, remains ? Z_NO_FLUSH : Z_FINISH));
        if (err == Z_STREAM_END)
            break;
        if (err == Z_MEM_ERROR) {
            PyErr_SetString(PyExc_MemoryError, "Out of memory while decompressing data");
            goto fail;
        }
        /* Z_NEED_DICT lands here too, as this call takes no dictionary. */
        if (err != Z_OK && err != Z_BUF_ERROR) {
            zlib_error(&zst, err, "while decompressing data");
            goto fail;
        }
        /* No input left and nothing produced means that the data stopped early. Z_BUF_ERROR is
           passed instead of err, so the text reads "Error -5 while decompressing data: incomplete
           or truncated stream" when the stream has no message of its own. */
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
/* Reached from inside the loop, where the stream and the output buffer are both live. Failures
   before and after the loop jump to done and have left neither behind. */
fail:
    z_inflateEnd(&zst);
    Py_XDECREF(ob.bytes);
done:
    PyBuffer_Release(&data);
    return result;
}
