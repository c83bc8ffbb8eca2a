/*
 * What the C files of klex._klex share: the module's error types and default format, the
 * argument and output-buffer helpers, the stream record of Compress and Decompress objects,
 * and the calls and types each file gives the module table.
 */
#ifndef KLEX_PY_KLEX_H
#define KLEX_PY_KLEX_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>
#include <pythread.h>

#include <klex.h>
#include <quor.h>

/* Inputs or outputs from this size on run with the GIL released: below it, taking and giving
 * the lock back costs more than other threads gain. */
#define GIL_THRESHOLD (64 * 1024)
#define DEF_BUF_SIZE (16 * 1024)
#define DEF_MEM_LEVEL 8

enum { FORMAT_QUOR = 0, FORMAT_ZLIB = 1 };

/* module.c */
extern PyObject *ZlibError; /* klex.zlib.error */
extern PyObject *QuorError; /* klex.quor.error */
extern int default_format;
void zlib_error(const z_stream *zst, int err, const char *msg);
PyObject *quor_error(size_t result, const char *what);
int switch_to(int format);

/* helpers.c: arguments */
int parse_args(const char *fname, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
               const char *const *names, int nnames, int npos_only, int npos_max, int nrequired,
               PyObject **out);
int ssize_arg(PyObject *obj, Py_ssize_t dflt, Py_ssize_t *value);
int int_arg(PyObject *obj, int dflt, int *value);
int flush_arg(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, PyObject **arg);
int format_arg(PyObject *obj, int *format);
int workers_arg(PyObject *obj, unsigned *workers);
int buffer_arg(PyObject *obj, Py_buffer *view);

/* helpers.c: output buffers */
typedef struct {
    PyObject *bytes;
    Py_ssize_t max; /* most bytes it may hold */
} OutBuf;

int outbuf_init(OutBuf *ob, Py_ssize_t size, Py_ssize_t max, z_stream *zst);
Py_ssize_t outbuf_used(OutBuf *ob, z_stream *zst);
int outbuf_arrange(OutBuf *ob, z_stream *zst);
PyObject *outbuf_finish(OutBuf *ob, z_stream *zst);
void arrange_input(z_stream *zst, Py_ssize_t *remains);

/* stmt, without the GIL when big. */
#define CALL_MAYBE_UNLOCKED(big, stmt)        \
    do {                                      \
        if (big) {                            \
            Py_BEGIN_ALLOW_THREADS stmt;      \
            Py_END_ALLOW_THREADS              \
        } else {                              \
            stmt;                             \
        }                                     \
    } while (0)

/* helpers.c: the record of Compress and Decompress objects */
typedef struct {
    PyObject_HEAD
    z_stream zst;
    PyObject *unused_data;
    PyObject *unconsumed_tail;
    PyObject *zdict;
    PyThread_type_lock lock;
    char eof;
    char is_initialised;
    int wbits;       /* Decompress: what a copy begins with */
    unsigned workers;
    /* Compress streams of QUOR frames: the input held back while it is small, so that a
     * stream that ends while small is one call of libquor (compress.c, defer_take). */
    char deferring;
    int level;
    char *held;
    Py_ssize_t held_len;
} ZStream;

ZStream *zstream_new(PyTypeObject *type);
void zstream_dealloc(ZStream *self, int compress);
ZStream *zstream_copy_new(ZStream *self, PyTypeObject *type);

/* One thread at a time in a stream: a thread that finds it taken waits without the GIL. */
#define ENTER(self)                                               \
    do {                                                          \
        if (!PyThread_acquire_lock((self)->lock, 0)) {            \
            Py_BEGIN_ALLOW_THREADS                                \
            PyThread_acquire_lock((self)->lock, 1);               \
            Py_END_ALLOW_THREADS                                  \
        }                                                         \
    } while (0)
#define LEAVE(self) PyThread_release_lock((self)->lock)

/* The module's calls and types, by file. */
PyObject *zl_crc32(PyObject *m, PyObject *const *args, Py_ssize_t nargs, PyObject *kw);
PyObject *zl_adler32(PyObject *m, PyObject *const *args, Py_ssize_t nargs, PyObject *kw);
PyObject *zl_compress(PyObject *m, PyObject *const *args, Py_ssize_t nargs, PyObject *kw);
PyObject *zl_decompress(PyObject *m, PyObject *const *args, Py_ssize_t nargs, PyObject *kw);

PyObject *zl_compressobj(PyObject *m, PyObject *const *args, Py_ssize_t nargs, PyObject *kw);
extern PyTypeObject CompressType;

PyObject *zl_decompressobj(PyObject *m, PyObject *const *args, Py_ssize_t nargs, PyObject *kw);
extern PyTypeObject DecompressType;

PyObject *q_compress(PyObject *m, PyObject *const *args, Py_ssize_t nargs, PyObject *kw);
PyObject *q_decompress(PyObject *m, PyObject *const *args, Py_ssize_t nargs, PyObject *kw);
PyObject *q_frame_info(PyObject *m, PyObject *arg);
PyObject *q_content_size(PyObject *m, PyObject *arg);
PyObject *q_dict_id_from_frame(PyObject *m, PyObject *arg);
PyObject *q_dict_id(PyObject *m, PyObject *arg);
PyObject *q_is_frame(PyObject *m, PyObject *arg);

extern PyTypeObject GzFileType;

#endif
