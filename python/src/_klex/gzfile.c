/*
 * GzFile: a handle of libklex's gzip-file layer (gzopen, gzdopen) on a path or a descriptor,
 * reading QUOR frames, gzip members and plain files, writing QUOR frames or gzip members.
 */
#include <errno.h>
#include <limits.h>
#include <string.h>

#include "_klex.h"

/* Wraps one gzip-file handle as a Python object that reads or writes decoded bytes. GzFile_init
   opens the handle from a path or a descriptor and stores it only after setup has succeeded; close
   and dealloc give it back. A NULL file therefore means not open, and gz_check turns that into a
   ValueError before the reading and writing methods touch the handle. Opening, reading, writing,
   flushing and closing release the GIL around the library call, and gz_error turns the handle's
   error state into a Python exception. */
typedef struct {
    PyObject_HEAD
    gzFile file;
    char writing;
} GzFile;

static int gz_check(GzFile *self)
{
    if (!self->file) {
        PyErr_SetString(PyExc_ValueError, "I/O operation on closed file");
        return -1;
    }
    return 0;
}

/* Sets the exception and returns NULL, so callers can return its result directly. err is the code
   the failed call gave, or Z_OK when that call reports only a count. */
static PyObject *gz_error(GzFile *self, int err)
{
    int code = Z_OK;
    const char *text = self->file ? z_gzerror(self->file, &code) : "closed";
    /* A system error found by either route comes first. If the handle has no text, errno supplies
       the message. */
    if (code == Z_ERRNO || err == Z_ERRNO)
        return PyErr_Format(PyExc_OSError, "%s", text ? text : strerror(errno));
    if (code == Z_MEM_ERROR)
        return PyErr_NoMemory();
    /* zlib reports Z_BUF_ERROR when a file stops in the middle of a stream, which fits Python's
       EOFError. */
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
    /* The $ makes threads and format keyword only. file and fmt are borrowed references. */
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|s$iO", kwlist, &file, &mode, &threads, &fmt))
        return -1;
    if (format_arg(fmt, &format) < 0)
        return -1;
    if (threads < 0 || threads > KLEX_WORKERS_MAX) {
        PyErr_Format(PyExc_ValueError, "threads must be from 0 to %d", KLEX_WORKERS_MAX);
        return -1;
    }
    /* Python allows __init__ to be called again on the same object; opening over a live handle
       would lose it. After close the object may be opened anew. */
    if (self->file) {
        PyErr_SetString(PyExc_ValueError, "handle already open");
        return -1;
    }
    /* Any of w, a or x marks a writing handle: "ab" gives 1, "rb" gives 0. */
    self->writing = strpbrk(mode, "wax") != NULL;
    gzFile gz;
    if (PyLong_Check(file)) {
        long fd = PyLong_AsLong(file);
        if (fd == -1 && PyErr_Occurred())
            return -1;
        /* A long can be wider than an int; without this check 2^32 + 1 would be cast to descriptor
           1. */
        if (fd < 0 || fd > INT_MAX) {
            PyErr_SetString(PyExc_ValueError, "file descriptor must be from 0 to INT_MAX");
            return -1;
        }
        Py_BEGIN_ALLOW_THREADS
        gz = z_gzdopen((int)fd, mode);
        Py_END_ALLOW_THREADS
    } else {
        PyObject *path = NULL;
        /* Takes str, bytes or a path object and gives a new bytes reference, which each way out
           below must drop. */
        if (!PyUnicode_FSConverter(file, &path))
            return -1;
        /* p points into path, so path must live until gzopen has returned. */
        const char *p = PyBytes_AS_STRING(path);
        Py_BEGIN_ALLOW_THREADS
        gz = z_gzopen(p, mode);
        Py_END_ALLOW_THREADS
        if (!gz) {
            /* Raised before path is dropped, while errno still belongs to gzopen. */
            PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, file);
            Py_DECREF(path);
            return -1;
        }
        Py_DECREF(path);
    }
    /* Only the descriptor branch can arrive here with NULL; the path branch has already returned. */
    if (!gz) {
        PyErr_SetFromErrno(PyExc_OSError);
        return -1;
    }
    /* zlib accepts a buffer size only before the first read or write, so this has to come before
       the flush below. */
    z_gzbuffer(gz, 128 * 1024);
    /* format matters only for writing. A reading handle has it checked above but does not use it. */
    if (self->writing) {
        /* The handle sets its stream up at its first write or flush, under the switch of
         * that moment, and keeps that side: set it up now, the GIL held with the switch. */
        int was = switch_to(format);
        z_gzflush(gz, Z_NO_FLUSH);
        /* Puts back the setting that switch_to returned, so streams opened later are not affected
           by this handle's format. */
        KLEX_useQUORcompression(was);
    }
    if (threads)
        KLEX_gzSetNbWorkers(gz, (unsigned)threads);
    /* Stored last: after any failure above, file is still NULL and dealloc has nothing to close. */
    self->file = gz;
    return 0;
}

static PyObject *GzFile_read(GzFile *self, PyObject *args)
{
    Py_ssize_t size = -1;
    if (!PyArg_ParseTuple(args, "|n:read", &size) || gz_check(self) < 0)
        return NULL;
    /* Without a size the buffer starts at 256 KiB and doubles. A file of 600 KiB goes through 256,
       512 and 1024 KiB, the third read comes back short with 88 KiB, and the result is cut to 600
       KiB. */
    Py_ssize_t cap = size < 0 ? 256 * 1024 : size, used = 0;
    PyObject *out = PyBytes_FromStringAndSize(NULL, cap);
    if (!out)
        return NULL;
    while (used < cap) {
        Py_ssize_t want = cap - used;
        z_size_t got;
        /* Larger requests are read in pieces of at most INT_MAX bytes. */
        if (want > INT_MAX)
            want = INT_MAX;
        Py_BEGIN_ALLOW_THREADS
        got = z_gzfread(PyBytes_AS_STRING(out) + used, 1, (z_size_t)want, self->file);
        Py_END_ALLOW_THREADS
        used += (Py_ssize_t)got;
        /* A short count means the end of the data or an error; gzerror tells which. */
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
        /* Only a read without a size grows the buffer; with a size, a full buffer ends the loop. */
        if (size < 0 && used == cap) {
            /* On failure _PyBytes_Resize has already freed the object and set out to NULL, so
               there is nothing to drop. */
            if (_PyBytes_Resize(&out, cap * 2) < 0)
                return NULL;
            cap *= 2;
        }
    }
    /* At the end of the file used is 0 and the result is empty bytes. */
    if (_PyBytes_Resize(&out, used) < 0)
        return NULL;
    return out;
}

static PyObject *GzFile_write(GzFile *self, PyObject *arg)
{
    if (gz_check(self) < 0)
        return NULL;
    Py_buffer data;
    /* The view keeps the memory in place while other threads run during the write. */
    if (buffer_arg(arg, &data) < 0)
        return NULL;
    z_size_t put;
    Py_BEGIN_ALLOW_THREADS
    put = z_gzfwrite(data.buf, 1, (z_size_t)data.len, self->file);
    Py_END_ALLOW_THREADS
    PyBuffer_Release(&data);
    /* A short count is the only sign of failure gzfwrite gives, so gz_error gets Z_OK and takes
       the reason from the handle. Empty data compares 0 with 0 and counts as success. */
    if ((Py_ssize_t)put != data.len)
        return gz_error(self, Z_OK);
    return PyLong_FromSsize_t(data.len);
}

static PyObject *GzFile_flush(GzFile *self, PyObject *args)
{
    int mode = Z_SYNC_FLUSH, err;
    if (!PyArg_ParseTuple(args, "|i:flush", &mode) || gz_check(self) < 0)
        return NULL;
    /* There is nothing to flush when reading, so the call does nothing, whatever the mode. */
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
    /* Closing twice is allowed, and the second call does nothing. */
    if (!self->file)
        Py_RETURN_NONE;
    /* gzclose frees the handle, so the field is cleared whatever it answers, and a failed close is
       reported once. gz_error needs a live handle, which is why the errors below are built from
       err alone. */
    gzFile f = self->file;
    int err;
    Py_BEGIN_ALLOW_THREADS
    err = z_gzclose(f);
    Py_END_ALLOW_THREADS
    self->file = NULL;
    if (err == Z_ERRNO)
        return PyErr_SetFromErrno(PyExc_OSError);
    /* Z_BUF_ERROR is zlib's answer when the last read stopped inside an unfinished stream; close
       lets it pass. */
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
    /* Works on a closed object instead of raising, and is also true before __init__ has opened
       anything. */
    return PyBool_FromLong(self->file == NULL);
}

static void GzFile_dealloc(GzFile *self)
{
    /* Closes a handle that was never closed by hand. Its result is dropped, since dealloc has no
       caller to report to; call close to learn of write errors. */
    if (self->file)
        z_gzclose(self->file);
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

/* PyType_GenericNew fills the object with zeros, so file is NULL before __init__ runs; gz_check,
   GzFile_init and dealloc all count on that. The type can be subclassed, so dealloc frees through
   tp_free. */
PyTypeObject GzFileType = {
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
