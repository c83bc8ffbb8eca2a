/*
 * _klex: the C side of the klex package. zlib's Python interface over libklex (which writes
 * QUOR frames, and reads them beside zlib, gzip and raw deflate data), the codec's own calls
 * over libquor, and libklex's gzip-file handles. This file: the module table and set-up, its
 * error types, the default format and libklex's compression switch.
 *
 * Every call goes through klex.h's z_ names, which only libklex defines: the system libz that
 * CPython's own zlib module loads exports the plain names alone, so neither module can bind to
 * the other's library whatever the load order.
 */
#include "_klex.h"

/* Sets up the extension module at import and holds the process-wide state that its calls share:
   two exception types and a default format. PyInit__klex readies the three object types, creates
   the module, builds the exceptions and then adds types, errors and constants, so it has to run
   before zlib_error or quor_error can raise. Those two turn library codes into Python exceptions,
   and quor_error keeps running out of memory apart from codec failures. A call's format comes from
   its argument or from default_format, and switch_to passes it to libklex around a stream's
   set-up. */
PyObject *ZlibError;
PyObject *QuorError;
/* Used when a call names no format or passes None. set_default_format changes it for the whole
   process; a stream already set up keeps its side, since libklex reads the switch at set-up. */
int default_format = FORMAT_QUOR;

/* ---- errors --------------------------------------------------------------------------------- */

/* zlib.error with the standard module's wording: "Error N WHILE: MESSAGE". */
void zlib_error(const z_stream *zst, int err, const char *msg)
{
    /* The text is sought in order: a fixed one for a version mismatch, the stream's own msg, then
       a stock phrase for three codes. A bad zlib header, for example, gives "Error -3 while
       decompressing data: incorrect header check", and a code with no text ends after msg. */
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
    if (zmsg == Z_NULL)
        PyErr_Format(ZlibError, "Error %d %s", err, msg);
    else
        PyErr_Format(ZlibError, "Error %d %s: %.200s", err, msg, zmsg);
}

/* Raises for a failed libquor result and returns NULL in both branches, so a caller can return its
   value directly. Running out of memory becomes MemoryError, which handlers of klex.quor.error do
   not catch. */
PyObject *quor_error(size_t result, const char *what)
{
    if (QUOR_getErrorCode(result) == QUOR_error_memory_allocation)
        return PyErr_NoMemory();
    PyErr_Format(QuorError, "%s: %s", what, QUOR_getErrorDescription(result));
    return NULL;
}

/* ---- the switch ----------------------------------------------------------------------------- */

/* libklex reads its process-wide compression switch when a stream is set up; the GIL keeps the
 * set-up and the switch back together. Returns the previous value. */
int switch_to(int format)
{
    int was = KLEX_isUsingQUORcompression();
    KLEX_useQUORcompression(format == FORMAT_QUOR);
    return was;
}

static PyObject *zl_set_default_format(PyObject *m, PyObject *arg)
{
    (void)m;
    int format;
    /* None is refused here because format_arg reads it as the current default, which would make
       the call succeed and change nothing. */
    if (arg == Py_None) {
        PyErr_SetString(PyExc_ValueError, "format must be 'quor' or 'zlib', not None");
        return NULL;
    }
    /* Parsed into a local first, so a bad name leaves default_format as it was. */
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

/* ---- module --------------------------------------------------------------------------------- */

#define FASTKW METH_FASTCALL | METH_KEYWORDS
#define FN(f) (PyCFunction)(void (*)(void))(f)

/* The text before "--" in a docstring is what CPython shows as the signature, so it has to be kept
   in step with the names and defaults its function parses. A row's flags must fit its function's C
   signature, as the FN cast hides a mismatch from the compiler. */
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

/* A size of -1 tells CPython that the state lives in C globals, here the two errors and the
   default format, and not in the module object. */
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
    PyObject *std = PyImport_ImportModule("zlib");
    /* A missing zlib module or attribute is tolerated: base stays Exception and PyErr_Clear below
       drops the failure, as set-up must not go on with an exception pending. */
    PyObject *std_error = std ? PyObject_GetAttrString(std, "error") : NULL;
    Py_XDECREF(std);
    if (std_error && PyType_Check(std_error))
        base = std_error;
    PyErr_Clear();
    ZlibError = PyErr_NewExceptionWithDoc("klex.zlib.error", "Compression or decompression failed.",
                                          base, NULL);
    Py_XDECREF(std_error);
    /* Derives from klex.zlib.error, so a handler for that one catches codec errors as well;
       ZlibError therefore has to exist first. */
    QuorError = PyErr_NewExceptionWithDoc("klex.quor.error", "A QUOR call failed.", ZlibError, NULL);
    if (!ZlibError || !QuorError)
        goto fail;
    /* PyModule_AddObject takes over a reference when it succeeds. These extra ones are for the
       module, so the C globals and the static types keep their own. */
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
    Py_DECREF(m);
    return NULL;
}
