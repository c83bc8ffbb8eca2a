"""gzip's interface over libklex: files of QUOR frames and gzip members.

Writing (GzipFile, open, compress) makes QUOR frames by default, one per handle or compress()
call: what the klex command writes, which only libklex reads back. format="gzip" writes gzip
members instead, as the standard module does, for every reader.
Reading takes QUOR frames, gzip members (with a deflate or a QUOR body) and zero padding, in
any order in one file. threads=N codes and decodes QUOR frames on N threads.

`python3 -m klex.gzip [--gzip] [-T N] [-d] [--fast|--best] FILE...` acts like `python3 -m gzip`,
writing FILE.quor (FILE.gz with --gzip) and reading FILE.quor or FILE.gz.
"""
import builtins
import io
import os
import struct
import sys
import time

import _compression

from . import _klex, zlib

__all__ = ["BadGzipFile", "GzipFile", "GzFile", "open", "compress", "decompress"]

FTEXT, FHCRC, FEXTRA, FNAME, FCOMMENT = 1, 2, 4, 8, 16
READ, WRITE = "rb", "wb"

_COMPRESS_LEVEL_FAST = 1
_COMPRESS_LEVEL_TRADEOFF = 6
_COMPRESS_LEVEL_BEST = 9

READ_BUFFER_SIZE = 128 * 1024
# Input taken at a time while threads decode: several of the pieces workers share out.
_THREADED_READ_SIZE = 4 << 20

_GZIP_MAGIC = b"\x1f\x8b"
_QUOR_MAGIC = b"\x28\xb5\x2f\xfd"
_FORMATS = ("quor", "gzip")


class BadGzipFile(OSError):
    """Raised for data that is neither gzip nor QUOR, or a gzip member that fails its checks."""


def _check_format(format):
    if format is None:
        return "quor" if zlib.get_default_format() == "quor" else "gzip"
    if format not in _FORMATS:
        raise ValueError(f"format must be 'quor' or 'gzip', not {format!r}")
    return format


def open(filename, mode="rb", compresslevel=_COMPRESS_LEVEL_BEST, encoding=None, errors=None,
         newline=None, *, format=None, threads=0):
    """A GzipFile in binary mode, or an io.TextIOWrapper over one in text mode ('t').

    filename is a path (str, bytes, os.PathLike) or a file object to read from or write to.
    format: 'quor' (the default) or 'gzip', for writing; threads: QUOR coding threads.
    """
    if "t" in mode:
        if "b" in mode:
            raise ValueError("Invalid mode: %r" % (mode,))
    else:
        if encoding is not None:
            raise ValueError("Argument 'encoding' not supported in binary mode")
        if errors is not None:
            raise ValueError("Argument 'errors' not supported in binary mode")
        if newline is not None:
            raise ValueError("Argument 'newline' not supported in binary mode")

    gz_mode = mode.replace("t", "")
    if isinstance(filename, (str, bytes, os.PathLike)):
        binary_file = GzipFile(filename, gz_mode, compresslevel, format=format, threads=threads)
    elif hasattr(filename, "read") or hasattr(filename, "write"):
        binary_file = GzipFile(None, gz_mode, compresslevel, filename, format=format,
                               threads=threads)
    else:
        raise TypeError("filename must be a str or bytes object, or a file")

    if "t" in mode:
        encoding = io.text_encoding(encoding)
        return io.TextIOWrapper(binary_file, encoding, errors, newline)
    return binary_file


def _write_le32(output, value):
    output.write(struct.pack("<L", value))


class _PaddedFile:
    """A file whose next reads come from bytes put back in front of it first."""

    def __init__(self, f, prepend=b""):
        self._buffer = prepend
        self._length = len(prepend)
        self.file = f
        self._read = 0

    def read(self, size):
        if self._read is None:
            return self.file.read(size)
        if self._read + size <= self._length:
            read = self._read
            self._read += size
            return self._buffer[read:self._read]
        read = self._read
        self._read = None
        return self._buffer[read:] + self.file.read(size - self._length + read)

    def prepend(self, prepend=b""):
        if self._read is None:
            self._buffer = prepend
        else:
            self._read -= len(prepend)
            return
        self._length = len(self._buffer)
        self._read = 0

    def seek(self, off):
        self._read = None
        self._buffer = None
        return self.file.seek(off)

    def seekable(self):
        return True


class GzipFile(_compression.BaseStream):
    """A file of QUOR frames and gzip members, read or written through libklex.

    GzipFile(filename=None, mode=None, compresslevel=9, fileobj=None, mtime=None, *,
             format=None, threads=0)

    As the standard GzipFile, with: format 'quor' (the default, or what
    klex.zlib.set_default_format('zlib') turns to 'gzip') or 'gzip' for what a write handle
    makes; compresslevel -10 to 19 for QUOR frames (0 to 9 for gzip); threads, the QUOR
    worker threads for coding and decoding. mtime and the file name are recorded only in gzip
    members: QUOR frames have no such fields.
    """

    myfileobj = None

    def __init__(self, filename=None, mode=None, compresslevel=_COMPRESS_LEVEL_BEST,
                 fileobj=None, mtime=None, *, format=None, threads=0):
        if mode and ("t" in mode or "U" in mode):
            raise ValueError("Invalid mode: {!r}".format(mode))
        if mode and "b" not in mode:
            mode += "b"
        format = _check_format(format)
        if not isinstance(threads, int) or not 0 <= threads <= 256:
            raise ValueError("threads must be an integer from 0 to 256")
        if fileobj is None:
            fileobj = self.myfileobj = builtins.open(filename, mode or "rb")
        if filename is None:
            filename = getattr(fileobj, "name", "")
            if not isinstance(filename, (str, bytes)):
                filename = ""
        else:
            filename = os.fspath(filename)
        origmode = mode
        if mode is None:
            mode = getattr(fileobj, "mode", "rb")

        self._format = format
        self._threads = threads
        if mode.startswith("r"):
            self.mode = READ
            raw = _GzipReader(fileobj, threads)
            self._buffer = io.BufferedReader(raw)
            self.name = filename
        elif mode.startswith(("w", "a", "x")):
            if origmode is None:
                import warnings
                warnings.warn(
                    "GzipFile was opened for writing, but this will change in future Python "
                    "releases.  Specify the mode argument for opening it for writing.",
                    FutureWarning, 2)
            self.mode = WRITE
            self._init_write(filename)
            if format == "quor":
                self.compress = zlib.compressobj(compresslevel, zlib.DEFLATED, zlib.MAX_WBITS,
                                                 zlib.DEF_MEM_LEVEL, 0, format="quor",
                                                 workers=threads)
            else:
                self.compress = zlib.compressobj(compresslevel, zlib.DEFLATED, -zlib.MAX_WBITS,
                                                 zlib.DEF_MEM_LEVEL, 0, format="zlib")
            self._write_mtime = mtime
        else:
            raise ValueError("Invalid mode: {!r}".format(mode))

        self.fileobj = fileobj
        if self.mode == WRITE and format == "gzip":
            self._write_gzip_header(compresslevel)

    @property
    def format(self):
        """What a write handle writes: 'quor' or 'gzip'."""
        return self._format

    @property
    def mtime(self):
        """Last modification time read from a gzip member header, or None."""
        return self._buffer.raw._last_mtime

    def __repr__(self):
        s = repr(self.fileobj)
        return "<gzip " + s[1:-1] + " " + hex(id(self)) + ">"

    def _init_write(self, filename):
        self.name = filename
        self.crc = zlib.crc32(b"")
        self.size = 0
        self.writebuf = []
        self.bufsize = 0
        self.offset = 0

    def _write_gzip_header(self, compresslevel):
        self.fileobj.write(_GZIP_MAGIC)
        self.fileobj.write(b"\010")
        try:
            fname = os.path.basename(self.name)
            if not isinstance(fname, bytes):
                fname = fname.encode("latin-1")
            if fname.endswith(b".gz"):
                fname = fname[:-3]
        except UnicodeEncodeError:
            fname = b""
        flags = FNAME if fname else 0
        self.fileobj.write(chr(flags).encode("latin-1"))
        mtime = self._write_mtime
        if mtime is None:
            mtime = time.time()
        _write_le32(self.fileobj, int(mtime))
        if compresslevel == _COMPRESS_LEVEL_BEST:
            xfl = b"\002"
        elif compresslevel == _COMPRESS_LEVEL_FAST:
            xfl = b"\004"
        else:
            xfl = b"\000"
        self.fileobj.write(xfl)
        self.fileobj.write(b"\377")
        if fname:
            self.fileobj.write(fname + b"\000")

    def write(self, data):
        self._check_not_closed()
        if self.mode != WRITE:
            import errno
            raise OSError(errno.EBADF, "write() on read-only GzipFile object")
        if self.fileobj is None:
            raise ValueError("write() on closed GzipFile object")
        if isinstance(data, (bytes, bytearray)):
            length = len(data)
        else:
            data = memoryview(data)
            length = data.nbytes
        if length > 0:
            self.fileobj.write(self.compress.compress(data))
            self.size += length
            if self._format == "gzip":
                self.crc = zlib.crc32(data, self.crc)
            self.offset += length
        return length

    def read(self, size=-1):
        self._check_not_closed()
        if self.mode != READ:
            import errno
            raise OSError(errno.EBADF, "read() on write-only GzipFile object")
        return self._buffer.read(size)

    def read1(self, size=-1):
        """At most size bytes with at most one read of the underlying stream."""
        self._check_not_closed()
        if self.mode != READ:
            import errno
            raise OSError(errno.EBADF, "read1() on write-only GzipFile object")
        if size < 0:
            size = io.DEFAULT_BUFFER_SIZE
        return self._buffer.read1(size)

    def peek(self, n):
        self._check_not_closed()
        if self.mode != READ:
            import errno
            raise OSError(errno.EBADF, "peek() on write-only GzipFile object")
        return self._buffer.peek(n)

    @property
    def closed(self):
        return self.fileobj is None

    def close(self):
        fileobj = self.fileobj
        if fileobj is None:
            return
        self.fileobj = None
        try:
            if self.mode == WRITE:
                fileobj.write(self.compress.flush())
                if self._format == "gzip":
                    _write_le32(fileobj, self.crc)
                    _write_le32(fileobj, self.size & 0xffffffff)
            elif self.mode == READ:
                self._buffer.close()
        finally:
            myfileobj = self.myfileobj
            if myfileobj:
                self.myfileobj = None
                myfileobj.close()

    def flush(self, zlib_mode=zlib.Z_SYNC_FLUSH):
        self._check_not_closed()
        if self.mode == WRITE:
            self.fileobj.write(self.compress.flush(zlib_mode))
            self.fileobj.flush()

    def fileno(self):
        return self.fileobj.fileno()

    def rewind(self):
        """Returns to the start of the file: read handles only."""
        if self.mode != READ:
            raise OSError("Can't rewind in write mode")
        self._buffer.seek(0)

    def readable(self):
        return self.mode == READ

    def writable(self):
        return self.mode == WRITE

    def seekable(self):
        return True

    def seek(self, offset, whence=io.SEEK_SET):
        if self.mode == WRITE:
            if whence != io.SEEK_SET:
                if whence == io.SEEK_CUR:
                    offset = self.offset + offset
                else:
                    raise ValueError("Seek from end not supported")
            if offset < self.offset:
                raise OSError("Negative seek in write mode")
            count = offset - self.offset
            chunk = b"\0" * 1024
            for _ in range(count // 1024):
                self.write(chunk)
            self.write(b"\0" * (count % 1024))
        elif self.mode == READ:
            self._check_not_closed()
            return self._buffer.seek(offset, whence)
        return self.offset

    def readline(self, size=-1):
        self._check_not_closed()
        return self._buffer.readline(size)

    def tell(self):
        self._check_not_closed()
        if self.mode == READ:
            return self._buffer.tell()
        return self.offset


class GzFile(_klex.GzFile):
    """A handle of libklex's own gzip-file layer (gzopen/gzdopen) on a path or a descriptor.

    GzFile(file, mode="rb", *, threads=0, format=None)

    file is a path or an open descriptor (which the handle closes). Reading passes plain
    files through as they are, as libklex's gzread does, and trailing_data() tells whether
    data after the last member began none. Writing makes QUOR frames (format 'gzip': gzip
    members); mode letters are gzopen's ("wb9", "ab", "wT"). threads sets
    KLEX_gzSetNbWorkers. Methods: read(size=-1), write(data), flush(mode=Z_SYNC_FLUSH),
    tell(), close(), trailing_data(); usable in a with statement.
    """

    def __init__(self, file, mode="rb", *, threads=0, format=None):
        format = _check_format(format)
        super().__init__(file, mode, threads=threads, format="quor" if format == "quor"
                         else "zlib")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def _read_exact(fp, n):
    data = fp.read(n)
    while len(data) < n:
        b = fp.read(n - len(data))
        if not b:
            raise EOFError("Compressed file ended before the end-of-stream marker was reached")
        data += b
    return data


def _read_gzip_header_rest(fp):
    """The gzip header after its magic; returns its mtime."""
    method, flag, last_mtime = struct.unpack("<BBIxx", _read_exact(fp, 8))
    if method != 8:
        raise BadGzipFile("Unknown compression method")
    if flag & FEXTRA:
        extra_len, = struct.unpack("<H", _read_exact(fp, 2))
        _read_exact(fp, extra_len)
    if flag & FNAME:
        while True:
            s = fp.read(1)
            if not s or s == b"\000":
                break
    if flag & FCOMMENT:
        while True:
            s = fp.read(1)
            if not s or s == b"\000":
                break
    if flag & FHCRC:
        _read_exact(fp, 2)
    return last_mtime


def _read_member_start(fp):
    """What begins at fp: 'gzip' (header read), 'quor' (magic left in place), or None at the
    end. Raises BadGzipFile for anything else."""
    magic = fp.read(2)
    if magic == b"":
        return None, None
    if magic == _GZIP_MAGIC:
        return "gzip", _read_gzip_header_rest(fp)
    if magic == _QUOR_MAGIC[:2]:
        rest = _read_exact(fp, 2)
        if rest == _QUOR_MAGIC[2:]:
            fp.prepend(_QUOR_MAGIC)
            return "quor", None
        magic += rest
    raise BadGzipFile("Not a gzipped file (%r)" % magic)


class _GzipReader(_compression.DecompressReader):
    def __init__(self, fp, threads=0):
        super().__init__(_PaddedFile(fp), zlib.decompressobj, wbits=-zlib.MAX_WBITS)
        self._threads = threads
        self._chunk = _THREADED_READ_SIZE if threads > 1 else READ_BUFFER_SIZE
        self._new_member = True
        self._last_mtime = None
        self._kind = None

    def _init_read(self):
        self._crc = zlib.crc32(b"")
        self._stream_size = 0

    def _read_exact(self, n):
        return _read_exact(self._fp, n)

    def _start_member(self):
        kind, mtime = _read_member_start(self._fp)
        if kind is None:
            return False
        self._kind = kind
        if kind == "gzip":
            self._last_mtime = mtime
        wbits = -zlib.MAX_WBITS if kind == "gzip" else zlib.MAX_WBITS
        self._decompressor = zlib.decompressobj(wbits, workers=self._threads)
        return True

    def read(self, size=-1):
        if size < 0:
            return self.readall()
        if not size:
            return b""
        while True:
            if self._decompressor.eof:
                self._read_eof()
                self._new_member = True
                # Not at an end any more: the next member, if any, brings its own.
                self._decompressor = self._decomp_factory(**self._decomp_args)
            if self._new_member:
                self._init_read()
                if not self._start_member():
                    self._size = self._pos
                    return b""
                self._new_member = False
            buf = self._fp.read(max(min(size, self._chunk), io.DEFAULT_BUFFER_SIZE))
            uncompress = self._decompressor.decompress(buf, size)
            if self._decompressor.unconsumed_tail != b"":
                self._fp.prepend(self._decompressor.unconsumed_tail)
            elif self._decompressor.unused_data != b"":
                self._fp.prepend(self._decompressor.unused_data)
            if uncompress != b"":
                break
            if buf == b"":
                raise EOFError("Compressed file ended before the end-of-stream marker was reached")
        if self._kind == "gzip":
            self._crc = zlib.crc32(uncompress, self._crc)
            self._stream_size += len(uncompress)
        self._pos += len(uncompress)
        return uncompress

    def _read_eof(self):
        # A gzip member ends with its CRC-32 and size; a QUOR frame checked its own content.
        if self._kind == "gzip":
            crc32, isize = struct.unpack("<II", self._read_exact(8))
            if crc32 != self._crc:
                raise BadGzipFile("CRC check failed %s != %s" % (hex(crc32), hex(self._crc)))
            elif isize != (self._stream_size & 0xffffffff):
                raise BadGzipFile("Incorrect length of data produced")
        # Zero padding between members, as gzip allows.
        c = b"\x00"
        while c == b"\x00":
            c = self._fp.read(1)
        if c:
            self._fp.prepend(c)

    def _rewind(self):
        super()._rewind()
        self._new_member = True


def _create_simple_gzip_header(compresslevel, mtime=None):
    if mtime is None:
        mtime = time.time()
    if compresslevel == _COMPRESS_LEVEL_BEST:
        xfl = 2
    elif compresslevel == _COMPRESS_LEVEL_FAST:
        xfl = 4
    else:
        xfl = 0
    return struct.pack("<BBBBLBB", 0x1f, 0x8b, 8, 0, int(mtime), xfl, 255)


def compress(data, compresslevel=_COMPRESS_LEVEL_BEST, *, mtime=None, format=None, threads=0):
    """data compressed as one QUOR frame (format 'quor', the default) or one gzip member."""
    format = _check_format(format)
    if format == "quor":
        if threads:
            from . import quor
            level = quor.DEFAULT_LEVEL if compresslevel == -1 else compresslevel
            return quor.compress(data, level, workers=threads)
        return zlib.compress(data, compresslevel, format="quor")
    header = _create_simple_gzip_header(compresslevel, mtime)
    trailer = struct.pack("<LL", zlib.crc32(data), (len(data) & 0xffffffff))
    return (header + zlib.compress(data, level=compresslevel, wbits=-15, format="zlib")
            + trailer)


def decompress(data):
    """Every QUOR frame and gzip member of data, decoded and concatenated."""
    decompressed_members = []
    fp = _PaddedFile(io.BytesIO(data))
    while True:
        kind, _ = _read_member_start(fp)
        if kind is None:
            return b"".join(decompressed_members)
        do = zlib.decompressobj(-zlib.MAX_WBITS if kind == "gzip" else zlib.MAX_WBITS)
        rest = fp.read(len(data))
        decompressed = do.decompress(rest)
        if not do.eof:
            raise EOFError("Compressed file ended before the end-of-stream marker was reached")
        tail = do.unused_data
        if kind == "gzip":
            if len(tail) < 8:
                raise EOFError("Compressed file ended before the end-of-stream marker was "
                               "reached")
            crc, length = struct.unpack("<II", tail[:8])
            if crc != zlib.crc32(decompressed):
                raise BadGzipFile("CRC check failed")
            if length != (len(decompressed) & 0xffffffff):
                raise BadGzipFile("Incorrect length of data produced")
            tail = tail[8:]
        decompressed_members.append(decompressed)
        data = tail.lstrip(b"\x00")
        fp = _PaddedFile(io.BytesIO(data))


def main():
    from argparse import ArgumentParser
    parser = ArgumentParser(
        description="A command line interface for klex.gzip: act like gzip, but do not delete "
                    "the input file. Writes QUOR frames (FILE.quor), or gzip members (FILE.gz) "
                    "with --gzip; reads both.")
    group = parser.add_mutually_exclusive_group()
    group.add_argument("--fast", action="store_true", help="compress faster")
    group.add_argument("--best", action="store_true", help="compress better")
    group.add_argument("-d", "--decompress", action="store_true",
                       help="act like gunzip instead of gzip")
    parser.add_argument("--gzip", action="store_true",
                        help="write gzip members, readable by every gzip tool")
    parser.add_argument("-T", "--threads", type=int, default=0, metavar="N",
                        help="QUOR coding threads (0: the caller's only)")
    parser.add_argument("args", nargs="*", default=["-"], metavar="file")
    args = parser.parse_args()

    compresslevel = _COMPRESS_LEVEL_TRADEOFF
    if args.fast:
        compresslevel = _COMPRESS_LEVEL_FAST
    elif args.best:
        compresslevel = _COMPRESS_LEVEL_BEST
    fmt = "gzip" if args.gzip else "quor"

    for arg in args.args:
        if args.decompress:
            if arg == "-":
                f = GzipFile(filename="", mode="rb", fileobj=sys.stdin.buffer,
                             threads=args.threads)
                g = sys.stdout.buffer
            else:
                if arg[-3:] == ".gz":
                    out = arg[:-3]
                elif arg[-5:] == ".quor":
                    out = arg[:-5]
                else:
                    # gzip's wording, which scripts may match; .quor is taken all the same.
                    sys.exit(f"filename doesn't end in .gz: {arg!r}")
                f = open(arg, "rb", threads=args.threads)
                g = builtins.open(out, "wb")
        else:
            if arg == "-":
                f = sys.stdin.buffer
                g = GzipFile(filename="", mode="wb", fileobj=sys.stdout.buffer,
                             compresslevel=compresslevel, format=fmt, threads=args.threads)
            else:
                f = builtins.open(arg, "rb")
                g = open(arg + (".gz" if args.gzip else ".quor"), "wb",
                         compresslevel=compresslevel, format=fmt, threads=args.threads)

        while True:
            chunk = f.read(READ_BUFFER_SIZE)
            if not chunk:
                break
            g.write(chunk)

        if g is not sys.stdout.buffer:
            g.close()
        if f is not sys.stdin.buffer:
            f.close()


if __name__ == "__main__":
    main()
