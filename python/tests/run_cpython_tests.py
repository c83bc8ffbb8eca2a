"""Runs CPython's own test_zlib and test_gzip against klex.zlib and klex.gzip.

The standard modules' names are bound to ours before the test modules import them, so every
test exercises klex; `python -m gzip` in the command-line tests becomes `python -m klex.gzip`.
The cases skipped below assert zlib's exact bytes, the gzip header of what is written (QUOR
frames have none), or zlib's answers where QUOR streams differ (docs/differences.md).
With --format zlib the modules write what zlib and gzip write (set_default_format), and only
the command line, which writes QUOR frames unless told --gzip, keeps its skips.

    python3 tests/run_cpython_tests.py [-v] [--format zlib] [test_zlib|test_gzip ...]
"""
import importlib
import sys
import unittest

import klex.gzip
import klex.zlib

SKIPS = {
    "test_zlib": {
        "ExceptionTestCase.test_badlevel": "level 10 is a QUOR level (LZMA2)",
        "CompressObjectTestCase.test_wbits": "wants zlib's window-size refusal; QUOR frames have no window",
    },
    "test_gzip": {
        "TestGzip.test_mtime": "QUOR frames record no mtime",
        "TestGzip.test_metadata": "reads the gzip header bytes of what is written",
        "TestGzip.test_metadata_ascii_name": "reads the gzip header bytes of what is written",
        "TestGzip.test_compresslevel_metadata": "reads the gzip header bytes of what is written",
        "TestGzip.test_compress_mtime": "QUOR frames record no mtime",
        "TestGzip.test_read_truncated": "cuts the 8-byte gzip trailer, which QUOR frames lack",
        "TestCommandLine.test_compress_stdin_outfile": "the command writes QUOR frames",
        "TestCommandLine.test_compress_infile_outfile_default": "the command writes FILE.quor",
        "TestCommandLine.test_compress_infile_outfile": "the command writes FILE.quor",
    },
}


COMMAND_LINE_SKIPS = {k: v for k, v in SKIPS["test_gzip"].items() if k.startswith("TestCommandLine.")}
SKIPS_ZLIB_FORMAT = {"test_zlib": {}, "test_gzip": COMMAND_LINE_SKIPS}


def _as_klex_gzip(args):
    args = list(args)
    for i in range(len(args) - 1):
        if args[i] == "-m" and args[i + 1] == "gzip":
            args[i + 1] = "klex.gzip"
    return args


def _patch_command_line(module):
    ok, failure, popen = module.assert_python_ok, module.assert_python_failure, module.Popen
    module.assert_python_ok = lambda *a, **k: ok(*_as_klex_gzip(a), **k)
    module.assert_python_failure = lambda *a, **k: failure(*_as_klex_gzip(a), **k)
    module.Popen = lambda args, *a, **k: popen(_as_klex_gzip(args), *a, **k)


def load(name, skips):
    sys.modules["zlib"], sys.modules["gzip"] = klex.zlib, klex.gzip
    try:
        module = importlib.import_module("test." + name)
    finally:
        # Keep the standard modules for everything else (the test support code included).
        del sys.modules["zlib"], sys.modules["gzip"]
        importlib.import_module("zlib"), importlib.import_module("gzip")
    if name == "test_gzip":
        _patch_command_line(module)
    for test_id, reason in skips.items():
        cls_name, method = test_id.split(".")
        cls = getattr(module, cls_name)
        getattr(cls, method)  # a skip that names nothing is a fault of this list
        setattr(cls, method, unittest.skip(reason)(getattr(cls, method)))
    return unittest.defaultTestLoader.loadTestsFromModule(module)


def main(argv):
    verbosity = 2 if "-v" in argv else 1
    skips = SKIPS
    if "--format" in argv:
        i = argv.index("--format")
        if argv[i + 1] == "zlib":
            klex.zlib.set_default_format("zlib")
            skips = SKIPS_ZLIB_FORMAT
        del argv[i:i + 2]
    names = [a for a in argv if not a.startswith("-")] or list(skips)
    suite = unittest.TestSuite(load(n, skips[n]) for n in names)
    result = unittest.TextTestRunner(verbosity=verbosity).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
