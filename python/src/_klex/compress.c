/*
 * Compress objects (compressobj): libklex compression streams, QUOR or zlib format. A QUOR
 * stream holds its first input back and, finished while small, makes it one frame of
 * libquor's one-shot call.
 */
#include <limits.h>
#include <string.h>

#include "_klex.h"

/* A libklex stream sets up buffers and an engine for frames of any size at its first input,
 * which costs a small message far more than coding it; libquor's one-shot call keeps them per
 * thread. Streams hold input back up to this much and, finished by then, make it one frame
 * in one call. */
#define DEFER_MAX (64 * 1024)

/* The 1 tells the shared zstream_dealloc that this record carries a compression stream, since
   Compress and Decompress objects use the same ZStream. */
static void Compress_dealloc(ZStream *self) { zstream_dealloc(self, 1); }

/* Builds the stream in a fixed order: arguments, dictionary buffer, libklex init under the wanted
   format, dictionary, workers, and last the choice whether input is held back. Each failure after
   the dictionary buffer is taken must release it; from the creation of self on, that is done at
   fail. */
PyObject *zl_compressobj(PyObject *m, PyObject *const *args, Py_ssize_t nargs, PyObject *kw)
{
    (void)m;
    static const char *const names[] = {"level", "method", "wbits", "memLevel", "strategy",
                                        "zdict", "format", "workers"};
    PyObject *a[8];
    int level, method, wbits, memlevel, strategy, format;
    unsigned workers;
    /* Of the eight names the first six may be given by position, so format and workers are
       keyword-only. The indexes into a follow the order of names. */
    if (parse_args("compressobj", args, nargs, kw, names, 8, 0, 6, 0, a) < 0 ||
        int_arg(a[0], Z_DEFAULT_COMPRESSION, &level) < 0 || int_arg(a[1], Z_DEFLATED, &method) < 0 ||
        int_arg(a[2], MAX_WBITS, &wbits) < 0 || int_arg(a[3], DEF_MEM_LEVEL, &memlevel) < 0 ||
        int_arg(a[4], Z_DEFAULT_STRATEGY, &strategy) < 0 || format_arg(a[6], &format) < 0 ||
        workers_arg(a[7], &workers) < 0)
        return NULL;
    /* None counts the same as no dictionary. From here on a non-NULL zdict also means that
       zdict_buf is to be released. */
    PyObject *zdict = a[5] == Py_None ? NULL : a[5];
    Py_buffer zdict_buf;
    if (zdict) {
        if (PyObject_GetBuffer(zdict, &zdict_buf, PyBUF_SIMPLE) < 0) {
            PyErr_SetString(PyExc_TypeError, "zdict argument must support the buffer protocol");
            return NULL;
        }
        /* The library takes the length as a uInt, so a longer buffer would be cut short by the
           cast below. */
        if ((size_t)zdict_buf.len > UINT_MAX) {
            PyBuffer_Release(&zdict_buf);
            PyErr_SetString(PyExc_OverflowError, "zdict length does not fit in an unsigned int");
            return NULL;
        }
    }
    ZStream *self = zstream_new(&CompressType);
    if (!self)
        goto fail;
    /* The format is a library-wide setting that z_deflateInit2 reads. It is put back right after
       the call, before err is looked at, so that no error path leaves it changed for streams
       created later. */
    int was = switch_to(format);
    int err = z_deflateInit2(&self->zst, level, method, wbits, memlevel, strategy);
    KLEX_useQUORcompression(was);
    switch (err) {
    case Z_OK:
        /* Set only once the init has succeeded; compress and flush refuse a stream without it. */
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
        /* No path from here on goes to fail, which would release the buffer a second time. */
        PyBuffer_Release(&zdict_buf);
    }
    /* Workers apply to QUOR streams only; with the zlib format the argument has no effect. */
    if (workers && KLEX_isQUORcompressionStream(&self->zst))
        KLEX_setNbWorkers(&self->zst, workers);
    /* The one-shot call in defer_finish takes nothing but a level, so a stream with a dictionary,
       workers or a strategy of its own has to go through libklex from the first byte. */
    self->deferring = format == FORMAT_QUOR && !zdict && !workers && strategy == Z_DEFAULT_STRATEGY;
    /* defer_finish hands this level straight to libquor, so zlib's marker for the default is
       turned into libquor's own default here. */
    self->level = level == Z_DEFAULT_COMPRESSION ? QUOR_defaultCLevel() : level;
    return (PyObject *)self;
fail:
    if (zdict)
        PyBuffer_Release(&zdict_buf);
    Py_XDECREF(self);
    return NULL;
}

/* Gives the stream len bytes, its output appended to ob. 0, or -1 with the error set. */
static int deflate_feed(ZStream *self, const void *buf, Py_ssize_t len, OutBuf *ob)
{
    /* remains counts the input not yet handed to the stream: avail_in is only a uInt, so a very
       long buffer goes in by several portions. */
    Py_ssize_t remains = len;
    int big = len >= GIL_THRESHOLD, err;
    self->zst.next_in = (Bytef *)buf;
    self->zst.avail_in = 0;
    for (;;) {
        if (self->zst.avail_in == 0 && remains)
            arrange_input(&self->zst, &remains);
        /* On -2 no exception is set yet, so it is raised here; other negative results already
           carry one. */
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
        /* Room left in the output shows that the stream was not stopped by a full buffer. With all
           input taken but avail_out at 0, the loop goes round once more with a larger buffer. */
        if (self->zst.avail_in == 0 && remains == 0 && self->zst.avail_out != 0)
            return 0;
        /* A call that neither read nor wrote would repeat forever, so it ends as an error. */
        if (in == self->zst.avail_in && out == self->zst.avail_out) {
            zlib_error(&self->zst, err, "while compressing data");
            return -1;
        }
    }
}

/* Ends the holding back: what was held goes to the stream first. 0, or -1. */
static int defer_release(ZStream *self, OutBuf *ob)
{
    /* Cleared before feeding, and the buffer is freed even when feeding fails, so held bytes are
       never given to the stream twice. */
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
    /* The limit itself still fits: with 60000 bytes held, 5536 more make 65536 and are held, while
       5537 are refused and the caller must release first. */
    if (!self->deferring || len > DEFER_MAX - self->held_len)
        return 0;
    /* Failing to get the buffer is no error: returning 0 sends the input straight to the stream.
       The full DEFER_MAX is taken at once, so later appends never need to grow it. */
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
    /* The input buffer is taken before the lock and released after it, as deflate_feed may read it
       with the GIL released. The state is checked only under the lock, because another thread may
       finish the stream during the wait. */
    ENTER(self);
    if (!self->is_initialised) {
        zlib_error(&self->zst, Z_STREAM_ERROR, "while compressing data");
        goto done;
    }
    if (defer_take(self, data.buf, data.len)) {
        result = PyBytes_FromStringAndSize(NULL, 0);
        goto done;
    }
    /* A first guess of a quarter of the input, which deflate_feed enlarges as needed: 60000 held
       and 5537 new bytes give 16384 + 64 = 16448. */
    if (outbuf_init(&ob, (data.len + self->held_len) / 4 + 64, PY_SSIZE_T_MAX, &self->zst) < 0)
        goto done;
    /* The held bytes came first and must go in first. defer_release also runs when nothing is
       held, as with a first input of 100000 bytes, to turn the holding back off. */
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
    /* The output is allocated at the worst-case size and shrunk to the real one afterwards. With
       nothing held, the frame is made from zero bytes. */
    size_t bound = QUOR_compressBound((size_t)self->held_len), r;
    PyObject *out = PyBytes_FromStringAndSize(NULL, (Py_ssize_t)bound);
    if (!out)
        return NULL;
    r = QUOR_compress(PyBytes_AS_STRING(out), bound, self->held ? self->held : "",
                      (size_t)self->held_len, self->level);
    /* A failure here or in the resize leaves the held input and the deferring flag as they were,
       so a later flush can try again. */
    if (QUOR_isError(r)) {
        Py_DECREF(out);
        return quor_error(r, "compression failed");
    }
    if (_PyBytes_Resize(&out, (Py_ssize_t)r) < 0)
        return NULL;
    /* Only now, with the result in hand, is the stream ended; further calls to compress, or to
       flush with a mode other than Z_NO_FLUSH, raise an error. */
    PyMem_Free(self->held);
    self->held = NULL;
    self->held_len = 0;
    self->deferring = 0;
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
    /* Answered before the lock and the state check, so it gives empty bytes even on a finished
       stream. */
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
    /* Only Z_FINISH can use the one-shot call. Other modes must leave the stream open, so they
       release the held input into it below. */
    if (self->deferring && mode == Z_FINISH) {
        result = defer_finish(self);
        goto done;
    }
    if (outbuf_init(&ob, DEF_BUF_SIZE + self->held_len, PY_SSIZE_T_MAX, &self->zst) < 0)
        goto done;
    if (self->deferring && defer_release(self, &ob) < 0)
        goto done;
    /* A flush brings no input. After a failed compress, next_in may still point into a buffer
       since released, and the zero keeps z_deflate from reading it. */
    self->zst.avail_in = 0;
    /* A full output buffer means more may be waiting, so the loop stops only when a call leaves
       room. Codes other than Z_STREAM_ERROR are judged after it. */
    do {
        int r = outbuf_arrange(&ob, &self->zst);
        if (r < 0) {
            if (r == -2)
                PyErr_NoMemory();
            goto done;
        }
        CALL_MAYBE_UNLOCKED(1, err = z_deflate(&self->zst, mode));
        if (err == Z_STREAM_ERROR) {
            zlib_error(&self->zst, err, "while flushing");
            goto done;
        }
    } while (self->zst.avail_out == 0);
    /* Z_BUF_ERROR is accepted further down because it only says there was nothing to do, as when a
       sync flush is repeated without new input. */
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
    ZStream *copy = zstream_copy_new(self, &CompressType);
    if (!copy)
        goto done;
    /* The copy gets the full DEFER_MAX, not just held_len, because defer_take appends to an
       existing buffer without checking its size. */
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
    /* Set after the copy has succeeded, so a copy dropped on the error path above is not marked as
       having a live stream. */
    copy->is_initialised = 1;
    copy->deferring = self->deferring;
    copy->level = self->level;
    /* A non-zero held_len implies that held exists, so copy->held was allocated above. */
    if (self->held_len)
        memcpy(copy->held, self->held, (size_t)self->held_len);
    copy->held_len = self->held_len;
    result = (PyObject *)copy;
done:
    LEAVE(self);
    return result;
}

/* The memo is not needed: Compress_copy already duplicates the stream state and the held input. */
static PyObject *Compress_deepcopy(ZStream *self, PyObject *memo)
{
    (void)memo;
    return Compress_copy(self, NULL);
}

/* The flag is tested first, so a finished stream answers False whatever format it wrote. */
static PyObject *Compress_get_quor(ZStream *self, void *closure)
{
    (void)closure;
    return PyBool_FromLong(self->is_initialised && KLEX_isQUORcompressionStream(&self->zst));
}

/* The casts through void (*)(void) are needed because METH_FASTCALL functions differ in signature
   from PyCFunction; the flags tell Python how to call them. */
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

static PyGetSetDef Compress_getset[] = {
    {"quor", (getter)Compress_get_quor, NULL, "True when the stream writes a QUOR frame.", NULL},
    {NULL, NULL, NULL, NULL, NULL},
};

/* Python code cannot instantiate the type directly. Objects come from zl_compressobj and
   Compress_copy, which set up the stream that the methods rely on. */
PyTypeObject CompressType = {
    PyVarObject_HEAD_INIT(NULL, 0).tp_name = "klex.zlib.Compress",
    .tp_basicsize = sizeof(ZStream),
    .tp_dealloc = (destructor)Compress_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .tp_methods = Compress_methods,
    .tp_getset = Compress_getset,
};
