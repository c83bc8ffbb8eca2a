/*
 * Decompress objects (decompressobj): libklex decompression streams, which find a QUOR frame
 * by its magic and give zlib, gzip and raw deflate data to zlib.
 */
#include <limits.h>
#include <string.h>

#include "_klex.h"

/* Decodes compressed data piece by piece through libklex's zlib-style inflate calls and returns
   the output as bytes objects. zl_decompressobj checks the arguments and decompressobj_new sets
   the inflate state up; after that, decompress and flush run the same kind of loop: load input,
   make room, inflate, stop at the end or when nothing moves. What inflate leaves untaken is kept
   in the record by save_unconsumed_input, and flush later feeds unconsumed_tail back in. The
   is_initialised flag says whether the inflate state is live, so it decides who must end it and
   which calls are still accepted. */
static void Decompress_dealloc(ZStream *self) { zstream_dealloc(self, 0); }

/* Gives the stored zdict to inflate. It is called at creation for raw deflate, and from the
   decoding loops when inflate answers Z_NEED_DICT. On failure it returns -1 with the exception
   set. */
static int set_inflate_zdict(ZStream *self)
{
    Py_buffer zdict_buf;
    if (PyObject_GetBuffer(self->zdict, &zdict_buf, PyBUF_SIMPLE) < 0)
        return -1;
    /* inflate takes the length as an unsigned int, so a longer dictionary would be cut short by
       the cast below. */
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

/* Returns a new reference, or NULL with an exception set. zdict is borrowed from the caller and
   may be NULL; the record takes its own reference because the dictionary may be needed long after
   this call. */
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
        /* Set before the dictionary is tried: if that fails, the jump to fail drops the record and
           its dealloc ends the inflate state. */
        self->is_initialised = 1;
        /* Raw deflate (negative wbits) has no header that could ask for a dictionary, so it must
           be set before any data. Otherwise it waits until inflate answers Z_NEED_DICT. */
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
    /* Only a failed inflateInit2 gets here. The flag stays 0, so the Py_DECREF below does not end
       the stream a second time. */
    z_inflateEnd(&self->zst);
    self->is_initialised = 0;
fail:
    Py_DECREF(self);
    return NULL;
}

PyObject *zl_decompressobj(PyObject *m, PyObject *const *args, Py_ssize_t nargs, PyObject *kw)
{
    (void)m;
    static const char *const names[] = {"wbits", "zdict", "workers"};
    PyObject *a[3];
    int wbits;
    unsigned workers;
    /* At most two arguments may be positional, so workers is keyword only. An absent wbits becomes
       MAX_WBITS and an absent workers becomes 0. */
    if (parse_args("decompressobj", args, nargs, kw, names, 3, 0, 2, 0, a) < 0 ||
        int_arg(a[0], MAX_WBITS, &wbits) < 0 || workers_arg(a[2], &workers) < 0)
        return NULL;
    /* None does not count as absent here: it has no buffer interface and raises TypeError. */
    if (a[1] && !PyObject_CheckBuffer(a[1])) {
        PyErr_SetString(PyExc_TypeError, "zdict argument must support the buffer protocol");
        return NULL;
    }
    return (PyObject *)decompressobj_new(wbits, a[1], workers);
}

/* Keeps what inflate left untaken of `data` (fed in pieces of at most UINT_MAX bytes): after
 * the end of the stream as unused_data, else as unconsumed_tail. */
static int save_unconsumed_input(ZStream *self, Py_buffer *data, int err)
{
    /* Measured from the pointer rather than from avail_in, so it also covers pieces not yet fed.
       With 10 bytes of data and next_in at offset 7, left is 3. */
    const Py_ssize_t left = (Byte *)data->buf + data->len - self->zst.next_in;
    /* From here avail_in only tells whether something is left. The cap matters: a plain cast of
       2^32 bytes would give 0 and the rest would be lost. */
    self->zst.avail_in = (uInt)(left > UINT_MAX ? UINT_MAX : left);
    if (err == Z_STREAM_END) {
        if (self->zst.avail_in > 0) {
            /* Later calls add to what is already there: with b"ab" stored and b"cd" left over,
               unused_data becomes b"abcd". */
            Py_ssize_t old = PyBytes_GET_SIZE(self->unused_data);
            /* Written as a subtraction because old + left could overflow a signed size. */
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
    /* An old tail is replaced even when nothing is left: left is then 0 and the tail becomes
       empty. Otherwise input already decoded would stay there and be fed again by flush. */
    if (self->zst.avail_in > 0 || PyBytes_GET_SIZE(self->unconsumed_tail)) {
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
    /* data is positional only and required; max_length may be given by position or by name. */
    if (parse_args("decompress", args, nargs, kw, names, 2, 1, 2, 1, a) < 0 ||
        ssize_arg(a[1], 0, &max_length) < 0)
        return NULL;
    if (max_length < 0) {
        PyErr_SetString(PyExc_ValueError, "max_length must be non-negative");
        return NULL;
    }
    /* 0 stands for no limit, so the output may grow up to the largest size a bytes object can
       have. */
    Py_ssize_t limit = max_length == 0 ? PY_SSIZE_T_MAX : max_length;
    Py_buffer data;
    if (buffer_arg(a[0], &data) < 0)
        return NULL;
    /* result stays NULL until the very end, so each jump to abort reports an error; ob starts
       empty so that the cleanup there works before any buffer exists. */
    PyObject *result = NULL;
    OutBuf ob = {NULL, 0};
    int err = Z_OK;
    ENTER(self);
    /* A flush that reached the end of the stream has already ended the inflate state, so
       decompressing after it is an error. */
    if (!self->is_initialised) {
        zlib_error(&self->zst, Z_STREAM_ERROR, "while decompressing data");
        goto abort;
    }
    Py_ssize_t remains = data.len;
    int big = data.len >= GIL_THRESHOLD;
    self->zst.next_in = data.buf;
    /* Zero makes the first pass of the loop load a piece through arrange_input. With empty data
       inflate still runs once and can hand out output it was holding. */
    self->zst.avail_in = 0;
    /* Room for a few times the input, grown as needed. */
    Py_ssize_t first = data.len < DEF_BUF_SIZE / 4 ? DEF_BUF_SIZE
                       : data.len < (1 << 20) ? data.len * 4 : (4 << 20);
    /* Above the small-input case, 500 000 bytes of input ask for 2 000 000 bytes of output, and
       inputs of 1 MiB or more start at 4 MiB. outbuf_init lowers this to the limit, so
       max_length=10 allocates 10 bytes. */
    if (outbuf_init(&ob, first, limit, &self->zst) < 0)
        goto abort;
    for (;;) {
        if (self->zst.avail_in == 0 && remains)
            arrange_input(&self->zst, &remains);
        int r = outbuf_arrange(&ob, &self->zst);
        if (r == -1)
            goto abort;
        /* The limit is reached. If the data decodes to 100 bytes and max_length is 10, the first
           pass fills the 10 bytes, the second finds no room and stops here, and the untaken input
           goes to unconsumed_tail. */
        if (r == -2)
            break;
        /* Kept to see, after the call, whether inflate took input or wrote output. */
        uInt in = self->zst.avail_in, out = self->zst.avail_out;
        CALL_MAYBE_UNLOCKED(big || self->zst.avail_out >= GIL_THRESHOLD,
                            err = z_inflate(&self->zst, Z_SYNC_FLUSH));
        /* The header asks for a dictionary: set it and call inflate again on the same input.
           Without a zdict the code leaves the loop and becomes an error below. */
        if (err == Z_NEED_DICT && self->zdict) {
            if (set_inflate_zdict(self) < 0)
                goto abort;
            continue;
        }
        /* Z_BUF_ERROR only means that no progress was possible and is not fatal. Z_STREAM_END and
           real errors leave here. */
        if (err != Z_OK && err != Z_BUF_ERROR)
            break;
        /* Input used up and room still free means inflate has nothing more to write. A full buffer
           proves nothing, so the loop goes on with more room. */
        if (self->zst.avail_in == 0 && remains == 0 && self->zst.avail_out != 0)
            break;
        /* Neither count moved, so another pass would do the same forever. */
        if (in == self->zst.avail_in && out == self->zst.avail_out)
            break;
    }
    /* Done before err is judged, so the tail is brought up to date even when the data is bad, and
       before data is released, because next_in points into it. */
    if (save_unconsumed_input(self, &data, err) < 0)
        goto abort;
    /* The inflate state stays open after the end, so later calls still work and their input is
       added to unused_data. */
    if (err == Z_STREAM_END)
        self->eof = 1;
    else if (err != Z_OK && err != Z_BUF_ERROR) {
        zlib_error(&self->zst, err, "while decompressing data");
        goto abort;
    }
    result = outbuf_finish(&ob, &self->zst);
abort:
    /* outbuf_finish has taken the bytes out of ob on success, so this frees a buffer only on the
       error paths. */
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
    /* length is just the first buffer size and not a limit: flush(1) still returns all the output,
       because the buffer grows as needed. */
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
    /* The view holds its own reference to the tail, so the bytes stay alive when
       save_unconsumed_input replaces the attribute. */
    if (PyObject_GetBuffer(self->unconsumed_tail, &data, PyBUF_SIMPLE) < 0) {
        LEAVE(self);
        return NULL;
    }
    /* After an earlier flush ended the stream, a further one returns empty bytes, where decompress
       would raise. */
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
            /* The caller sets no limit here, so a buffer at its maximum can only mean that the
               output is too large for a bytes object. */
            if (r == -2)
                PyErr_NoMemory();
            goto abort;
        }
        uInt in = self->zst.avail_in, out = self->zst.avail_out;
        /* Z_FINISH is passed only once the last piece is loaded; before that inflate must expect
           more input. */
        CALL_MAYBE_UNLOCKED(1, err = z_inflate(&self->zst, remains ? Z_NO_FLUSH : Z_FINISH));
        if (err == Z_NEED_DICT && self->zdict) {
            if (set_inflate_zdict(self) < 0)
                goto abort;
            continue;
        }
        if (err != Z_OK && err != Z_BUF_ERROR)
            break;
        /* Input that stops before the end of the stream leaves here: what was decoded is returned
           and eof stays false. */
        if (in == self->zst.avail_in && out == self->zst.avail_out)
            break;
    }
    if (save_unconsumed_input(self, &data, err) < 0)
        goto abort;
    if (err == Z_STREAM_END) {
        self->eof = 1;
        /* Cleared before inflateEnd, so that dealloc will not end the state again even if that
           call fails. From now on decompress and copy raise, and quor is None. */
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
    /* The new record starts with is_initialised at 0. If inflateCopy then fails, dropping the
       record does not end an inflate state it never had. */
    ZStream *copy = zstream_copy_new(self, &DecompressType);
    if (!copy)
        goto done;
    int err = z_inflateCopy(&copy->zst, &self->zst);
    if (err != Z_OK) {
        /* The kind of stream is asked for only once it is known. */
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
    /* From here the copy owns an inflate state of its own, which its dealloc ends. */
    copy->is_initialised = 1;
    copy->wbits = self->wbits;
    copy->workers = self->workers;
    Py_XINCREF(self->zdict);
    copy->zdict = self->zdict;
    Py_INCREF(self->unused_data);
    /* Py_SETREF takes over the reference just added and drops the empty bytes that zstream_new put
       there. Sharing is fine because bytes objects cannot change. */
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
    /* Nothing is entered in memo; a deep copy is the same as a plain one. */
    return Decompress_copy(self, NULL);
}

/* Whether the stream reads a QUOR frame (None while it has not seen enough to tell). */
static PyObject *Decompress_get_quor(ZStream *self, void *closure)
{
    (void)closure;
    /* A stream ended by flush also gives None, even if it was a QUOR frame. */
    if (!self->is_initialised || self->zst.reserved == KLEX_UNKNOWN_STREAM)
        Py_RETURN_NONE;
    return PyBool_FromLong(KLEX_isUsingQUORdecompression(&self->zst));
}

/* The fastcall functions have a different signature from PyCFunction, so they are cast through a
   plain function type; the METH_ flags tell Python how to call them. */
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

/* These read the record's fields in place, so a Py_SETREF in a method shows at the next attribute
   read. */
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

/* Python code cannot call the type, which would give a record without an inflate state; objects
   are made by decompressobj_new and Decompress_copy. */
PyTypeObject DecompressType = {
    PyVarObject_HEAD_INIT(NULL, 0).tp_name = "klex.zlib.Decompress",
    .tp_basicsize = sizeof(ZStream),
    .tp_dealloc = (destructor)Decompress_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .tp_methods = Decompress_methods,
    .tp_members = Decompress_members,
    .tp_getset = Decompress_getset,
};
