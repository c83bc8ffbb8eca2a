"""klex: zlib and gzip for Python on libklex, which writes QUOR frames.

    import klex.zlib as zlib      # zlib's interface: QUOR frames out, QUOR/zlib/gzip/raw in
    import klex.gzip as gzip      # gzip's interface: QUOR frames or gzip members in one file
    import klex.quor              # the codec's own calls: levels, workers, dictionaries, frames

Nothing here changes the standard modules: `zlib` and `gzip` keep writing what they write.
"""
__version__ = "1.0.0"
__all__ = ["zlib", "gzip", "quor"]
