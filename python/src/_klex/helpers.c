/*
 * Helpers the calls and objects share: argument parsing (vectorcall), output buffers that grow
 * under a limit, and the record behind Compress and Decompress objects.
 */
#include <limits.h>
#include <string.h>

#include "_klex.h"

/* ---- arguments ------------------------------------------------------------------------------ */

/* Sorts vectorcall arguments into out[] by position or keyword name. The first npos_only
 * names are positional only, names from npos_max on keyword only. Missing ones stay NULL. */
int parse_args(const char *fname, PyObject *const *args, Py_ssize_t nargs,
                      PyObject *kwnames, const char *const *names, int nnames, int npos_only,
                      int npos_max, int nrequired, PyObject **out)
{
    /* The checks for a doubled or missing argument below read NULL as not given. */
    for (int i = 0; i < nnames; i++)
        out[i] = NULL;
    if (nargs > npos_max) {
        PyErr_Format(PyExc_TypeError, "%s() takes at most %d positional argument%s (%zd given)",
                     fname, npos_max, npos_max == 1 ? "" : "s", nargs);
        return -1;
    }
    /* The references in out[] are borrowed from the caller's argument array. */
    for (Py_ssize_t i = 0; i < nargs; i++)
        out[i] = args[i];
    /* kwnames is NULL when the call has no keywords. Vectorcall puts keyword values right after
       the positional ones: for decompress(b"x", max_length=5), nargs is 1 and the value is
       args[1]. */
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; k++) {
        const char *key = PyUnicode_AsUTF8(PyTuple_GET_ITEM(kwnames, k));
        if (!key)
            return -1;
        int found = -1;
        /* Starting at npos_only hides the positional-only names, so decompress(data=b"x") fails
           with an unexpected keyword argument. */
        for (int i = npos_only; i < nnames; i++)
            if (strcmp(key, names[i]) == 0) {
                found = i;
                break;
            }
        if (found < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%s'", fname, key);
            return -1;
        }
        /* The slot is already filled, so the argument was given twice. The message counts
           positions from 1. */
        if (out[found]) {
            PyErr_Format(PyExc_TypeError, "argument for %s() given by name ('%s') and position (%d)",
                         fname, key, found + 1);
            return -1;
        }
        out[found] = args[nargs + k];
    }
    /* Required arguments must be the first nrequired names, since only those are checked. */
    for (int i = 0; i < nrequired; i++)
        if (!out[i]) {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %d)", fname,
                         names[i], i + 1);
            return -1;
        }
    return 0;
}

/* An integer argument (anything with __index__), or dflt when absent. */
int ssize_arg(PyObject *obj, Py_ssize_t dflt, Py_ssize_t *value)
{
    if (!obj) {
        *value = dflt;
        return 0;
    }
    /* PyNumber_Index refuses floats with TypeError instead of rounding them. The value is written
       only on success. */
    PyObject *index = PyNumber_Index(obj);
    if (!index)
        return -1;
    Py_ssize_t v = PyLong_AsSsize_t(index);
    Py_DECREF(index);
    /* -1 is also a valid value, so only a pending exception marks a failure. */
    if (v == -1 && PyErr_Occurred())
        return -1;
    *value = v;
    return 0;
}

/* Reads the argument as a Py_ssize_t first, then narrows it. A number too large even for that has
   already raised in ssize_arg. */
int int_arg(PyObject *obj, int dflt, int *value)
{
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
int flush_arg(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, PyObject **arg)
{
    /* This name never matches a keyword, because the single argument is positional only:
       flush(arg=1) raises TypeError. */
    static const char *const names[] = {"arg"};
    return parse_args("flush", args, nargs, kwnames, names, 1, 1, 1, 0, arg);
}

int format_arg(PyObject *obj, int *format)
{
    /* None and an absent argument both take the module's current default. */
    if (!obj || obj == Py_None) {
        *format = default_format;
        return 0;
    }
    /* s is NULL for anything but a str, and also for a str that cannot be encoded as UTF-8. */
    const char *s = PyUnicode_Check(obj) ? PyUnicode_AsUTF8(obj) : NULL;
    if (s && strcmp(s, "quor") == 0)
        *format = FORMAT_QUOR;
    else if (s && strcmp(s, "zlib") == 0)
        *format = FORMAT_ZLIB;
    else {
        /* An encoding failure has already set its own exception, which is kept. */
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_ValueError, "format must be 'quor' or 'zlib', not %R", obj);
        return -1;
    }
    return 0;
}

int workers_arg(PyObject *obj, unsigned *workers)
{
    int v;
    if (int_arg(obj, 0, &v) < 0)
        return -1;
    /* Checked while still signed, since -1 cast to unsigned would be a huge count. */
    if (v < 0 || v > KLEX_WORKERS_MAX) {
        PyErr_Format(PyExc_ValueError, "workers must be from 0 to %d", KLEX_WORKERS_MAX);
        return -1;
    }
    *workers = (unsigned)v;
    return 0;
}

/* On success the caller must release the view with PyBuffer_Release. */
int buffer_arg(PyObject *obj, Py_buffer *view)
{
    return PyObject_GetBuffer(obj, view, PyBUF_SIMPLE);
}

/* ---- output buffers ------------------------------------------------------------------------- */

int outbuf_init(OutBuf *ob, Py_ssize_t size, Py_ssize_t max, z_stream *zst)
{
    /* The first buffer never goes over the limit, so a small limit also means a small allocation. */
    if (size > max)
        size = max;
    ob->max = max;
    ob->bytes = PyBytes_FromStringAndSize(NULL, size);
    if (!ob->bytes)
        return -1;
    zst->next_out = (Bytef *)PyBytes_AS_STRING(ob->bytes);
    /* avail_out is an unsigned int, so a larger buffer is handed out in parts, the next ones by
       outbuf_arrange. */
    zst->avail_out = (uInt)(size > UINT_MAX ? UINT_MAX : size);
    return 0;
}

/* Counts from the start of the buffer to next_out, which the stream moves forward as it writes. It
   needs ob->bytes to be non-NULL. */
Py_ssize_t outbuf_used(OutBuf *ob, z_stream *zst)
{
    return (char *)zst->next_out - PyBytes_AS_STRING(ob->bytes);
}

/* Gives the stream room when it has none: -1 on error, -2 when the buffer is at its maximum. */
int outbuf_arrange(OutBuf *ob, z_stream *zst)
{
    if (zst->avail_out)
        return 0;
    Py_ssize_t used = outbuf_used(ob, zst);
    Py_ssize_t cap = PyBytes_GET_SIZE(ob->bytes);
    /* If the buffer is not full although avail_out is 0, it is larger than UINT_MAX, and the next
       part is handed out without growing. */
    if (used == cap) {
        if (cap >= ob->max)
            return -2;
        /* Grows by at least 64 KiB and doubles from there: 16 KiB becomes 80, then 160, then 320
           KiB. */
        Py_ssize_t grow = cap < 64 * 1024 ? 64 * 1024 : cap;
        /* Comparing with max - grow avoids overflow in cap + grow. With cap 65536 and max 100000,
           max - grow is 34464, so the new size is 100000. */
        Py_ssize_t newcap = cap > ob->max - grow ? ob->max : cap + grow;
        /* A failed resize leaves ob->bytes NULL, so the callers' Py_XDECREF stays correct. */
        if (_PyBytes_Resize(&ob->bytes, newcap) < 0)
            return -1;
        cap = newcap;
    }
    Py_ssize_t room = cap - used;
    /* The resize may have moved the buffer, so next_out is set again from the offset saved before
       it. */
    zst->next_out = (Bytef *)PyBytes_AS_STRING(ob->bytes) + used;
    zst->avail_out = (uInt)(room > UINT_MAX ? UINT_MAX : room);
    return 0;
}

PyObject *outbuf_finish(OutBuf *ob, z_stream *zst)
{
    Py_ssize_t used = outbuf_used(ob, zst);
    /* Cuts off the unused end, so the result holds only bytes the stream wrote. */
    if (used != PyBytes_GET_SIZE(ob->bytes) && _PyBytes_Resize(&ob->bytes, used) < 0)
        return NULL;
    PyObject *r = ob->bytes;
    /* The reference passes to the caller; clearing the field keeps the cleanup code from dropping
       it as well. */
    ob->bytes = NULL;
    return r;
}

/* Feeds input of any size in pieces the stream's unsigned counts hold. */
void arrange_input(z_stream *zst, Py_ssize_t *remains)
{
    /* Call only when avail_in is 0, as the count is overwritten. next_in needs no change because
       the pieces follow each other: 5 GiB goes in as 4294967295 bytes, then 1073741825. */
    zst->avail_in = (uInt)(*remains > UINT_MAX ? UINT_MAX : *remains);
    *remains -= zst->avail_in;
}

/* ---- stream records ------------------------------------------------------------------------- */

ZStream *zstream_new(PyTypeObject *type)
{
    ZStream *self = PyObject_New(ZStream, type);
    if (!self)
        return NULL;
    /* PyObject_New does not clear the memory, so each field dealloc reads must be set before the
       first Py_DECREF. Zeroed allocator fields make zlib use its own defaults. */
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
    if (!self->unused_data || !self->unconsumed_tail || !self->lock) {
        /* A failed lock allocation sets no exception by itself, while a failed bytes allocation
           does. */
        if (!self->lock)
            PyErr_SetString(PyExc_MemoryError, "Unable to allocate lock");
        Py_DECREF(self);
        return NULL;
    }
    return self;
}

/* Copes with a half-built record: the lock and the references may be NULL. compress tells which
   call ends the stream, and the flag whether there is one to end. */
void zstream_dealloc(ZStream *self, int compress)
{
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
    /* Matches PyObject_New in zstream_new. */
    PyObject_Free(self);
}

/* The record a copy of an open stream begins with, or NULL with the error set (a stream ended
 * answers as the standard module does). */
ZStream *zstream_copy_new(ZStream *self, PyTypeObject *type)
{
    if (!self->is_initialised) {
        PyErr_SetString(PyExc_ValueError, "Inconsistent stream state");
        return NULL;
    }
    /* The new record is not initialised yet; the caller sets the flag once the stream itself has
       been copied. */
    return zstream_new(type);
}
