"""klex: zlib and gzip for Python on libklex, which writes QUOR frames.

    import klex.zlib as zlib      # zlib's interface: QUOR frames out, QUOR/zlib/gzip/raw in
    import klex.gzip as gzip      # gzip's interface: QUOR frames or gzip members in one file
    import klex.quor              # the codec's own calls: levels, workers, dictionaries, frames

Nothing here changes the standard modules: `zlib` and `gzip` keep writing what they write.
"""
import os as _os
import sys as _sys

# libklex also defines zlib's plain names, for programs that preload it: loaded into the global
# scope (a caller's sys.setdlopenflags(RTLD_GLOBAL)), it would answer the standard zlib
# module's calls too once that loads. The extension keeps it to itself whatever the flags.
_flags = _sys.getdlopenflags()
_sys.setdlopenflags((_flags & ~_os.RTLD_GLOBAL) | _os.RTLD_NOW)
try:
    from . import _klex  # noqa: F401
finally:
    _sys.setdlopenflags(_flags)
del _os, _sys, _flags

__version__ = "1.0.0"
__all__ = ["zlib", "gzip", "quor"]
