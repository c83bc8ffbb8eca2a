/*
 * klex.quor's calls over libquor: compress and decompress (workers, dictionaries, several
 * frames in one buffer) and the queries of frame headers and dictionaries.
 */
#include <string.h>

#include "_klex.h"

/* Exposes libquor directly to Python: whole-buffer compression and decompression, and small
   queries on frames and dictionaries. Each call parses its arguments, takes a buffer view, lets
   libquor work on it and releases the view on the way out, so no stream outlives a call.
   Compression writes into a bytes object made at libquor's bound and cuts it down; decompression
   starts from a guessed size and grows. Failures reach Python as QuorError, MemoryError or an
   argument error such as ValueError. */
PyObject *q_compress(PyObject *m, PyObject *const *args, Py_ssize_t nargs, PyObject *kw)
{
    (void)m;
    static const char *const names[] = {"data", "level", "workers", "zdict"};
    PyObject *a[4];
    int level;
    unsigned workers;
    if (parse_args("compress", args, nargs, kw, names, 4, 1, 2, 1, a) < 0 ||
        int_arg(a[1], QUOR_defaultCLevel(), &level) < 0 || workers_arg(a[2], &workers) < 0)
        return NULL;
    /* The range comes from libquor at run time. A level of -1 is passed on as it stands here,
       whereas zl_compress swaps it for QUOR_defaultCLevel(). */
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
    /* The output object is created at the bound and shrunk to r at the end, so libquor writes
       straight into the result. */
    size_t bound = QUOR_compressBound((size_t)data.len), r;
    if (bound > PY_SSIZE_T_MAX || !(result = PyBytes_FromStringAndSize(NULL, (Py_ssize_t)bound))) {
        if (!PyErr_Occurred())
            PyErr_NoMemory();
        goto done;
    }
    int big = data.len >= GIL_THRESHOLD;
    /* Without a dictionary one call does the work. That call has no dictionary argument, so the
       other branch drives a stream by hand, with parameters chosen from the level and both
       lengths. */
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
        while (!QUOR_isError(r) && in.pos < in.size && out.pos < out.size)
            r = QUOR_compressStream(cs, &out, &in);
        /* Zero from QUOR_endStream means that the frame is complete; another result that is no
           error asks for one more call while there is room. */
        while (!QUOR_isError(r) && (r = QUOR_endStream(cs, &out)) != 0 && out.pos < out.size)
            ;
        /* A full buffer with input left or the frame unfinished becomes dst_too_small. From here
           on r means what it means after the one-shot call: an error or the frame's length. */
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

PyObject *q_decompress(PyObject *m, PyObject *const *args, Py_ssize_t nargs, PyObject *kw)
{
    (void)m;
    static const char *const names[] = {"data", "workers", "zdict", "max_length"};
    PyObject *a[4];
    unsigned workers;
    Py_ssize_t max_length;
    if (parse_args("decompress", args, nargs, kw, names, 4, 1, 1, 1, a) < 0 ||
        workers_arg(a[1], &workers) < 0 || ssize_arg(a[3], -1, &max_length) < 0)
        return NULL;
    if (a[3] && max_length < 0) {
        PyErr_SetString(PyExc_ValueError, "max_length must be non-negative");
        return NULL;
    }
    /* An absent max_length arrives as -1 and means no limit; a given 0 is a real limit of no
       bytes. */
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
    /* A recorded size is believed up to 1 MiB, and beyond that up to 64 times the input, since a
       header can claim more than the frame holds. For 100 KiB of input, 6 MiB is allocated at once
       (98304 against 102400), but 10 MiB is not (163840), and first stays at 64 KiB. */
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
        /* Zero means that a frame ended. More input must begin another frame, whose content is
           appended to the same output; anything else is reported as trailing data. */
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
            if ((Py_ssize_t)out.size >= limit) {
                PyErr_Format(QuorError, "decompression failed: output exceeds max_length (%zd)", limit);
                goto done;
            }
            Py_ssize_t grow = out.size < 64 * 1024 ? 64 * 1024 : (Py_ssize_t)out.size;
            /* Doubles from 64 KiB on, cut to the limit without overflow: at 65536 bytes and a
               limit of 100000, limit - grow is 34464, so n becomes 100000. */
            Py_ssize_t n = (Py_ssize_t)out.size > limit - grow ? limit : (Py_ssize_t)out.size + grow;
            if (_PyBytes_Resize(&result, n) < 0)
                goto done;
            /* The resize may move the object, so dst has to be taken again; out.pos stays valid
               because it is an offset. */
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
    /* Some paths jump here with the buffer still in result and an exception set, such as the one
       for max_length; clearing it keeps a partial output from being returned. */
    if (PyErr_Occurred())
        Py_CLEAR(result);
    QUOR_freeDStream(ds);
    PyBuffer_Release(&data);
    if (dict.buf)
        PyBuffer_Release(&dict);
    return result;
}

PyObject *q_frame_info(PyObject *m, PyObject *arg)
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
    /* Both branches must give a new reference, as the "N" below hands content over to the dict
       without adding one. */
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

PyObject *q_content_size(PyObject *m, PyObject *arg)
{
    (void)m;
    Py_buffer data;
    if (buffer_arg(arg, &data) < 0)
        return NULL;
    unsigned long long size = QUOR_getFrameContentSize(data.buf, (size_t)data.len);
    PyBuffer_Release(&data);
    if (size == QUOR_CONTENTSIZE_ERROR) {
        PyErr_SetString(QuorError, "not a valid QUOR frame header");
        return NULL;
    }
    /* An unknown size is not an error and gives None, while 0 stands for a frame recorded as
       empty. */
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

PyObject *q_dict_id_from_frame(PyObject *m, PyObject *arg)
{
    (void)m;
    return buffer_query(arg, QUOR_getDictIDFromFrame, 0);
}

PyObject *q_dict_id(PyObject *m, PyObject *arg)
{
    (void)m;
    return buffer_query(arg, QUOR_getDictIDFromDict, 0);
}

PyObject *q_is_frame(PyObject *m, PyObject *arg)
{
    (void)m;
    return buffer_query(arg, QUOR_isFrame, 1);
}
