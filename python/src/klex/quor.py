"""The QUOR codec's own calls (libquor), where they add to the zlib interface.

compress(data, level=6, *, workers=0, zdict=None)
    One frame that records its size; levels MIN_LEVEL (-10) to MAX_LEVEL (19), -1 being LZ4's
    own level here (not "the default" as in zlib). workers >= 1 codes the blocks on that many
    threads and marks fresh starts, where a decoder may split the frame.
decompress(data, *, workers=0, zdict=None, max_length=None)
    Every frame in data, concatenated; data after a frame must be another frame. workers >= 2
    decodes frames that mark fresh starts on that many threads.
frame_info(data) -> FrameInfo
    What the headers of the whole frame at the start of data say, without decoding it.
content_size(data), dict_id_from_frame(data), dict_id(zdict), is_frame(data)
    Header queries.
Errors raise klex.quor.error, a subclass of klex.zlib.error.
"""
from typing import NamedTuple, Optional

from . import _klex

error = _klex.quor_error
MIN_LEVEL = _klex.QUOR_MIN_LEVEL
MAX_LEVEL = _klex.QUOR_MAX_LEVEL
DEFAULT_LEVEL = _klex.QUOR_DEFAULT_LEVEL
WORKERS_MAX = _klex.QUOR_WORKERS_MAX
FORMAT_VERSION = _klex.QUOR_FORMAT_VERSION
VERSION = _klex.QUOR_VERSION
METHOD_STORED = _klex.METHOD_STORED
METHOD_LZ4 = _klex.METHOD_LZ4
METHOD_DEFLATE = _klex.METHOD_DEFLATE
METHOD_LZMA2 = _klex.METHOD_LZMA2

_compress = _klex.quor_compress
_decompress = _klex.quor_decompress


def compress(data, level: int = DEFAULT_LEVEL, *, workers: int = 0, zdict=None) -> bytes:
    """One frame of data at level (MIN_LEVEL to MAX_LEVEL), its size recorded; workers >= 1
    codes it on that many threads, and zdict compresses it against a dictionary."""
    return _compress(data, level, workers=workers, zdict=zdict)


def decompress(data, *, workers: int = 0, zdict=None, max_length: Optional[int] = None) -> bytes:
    """Every frame of data, decoded and concatenated; more than max_length bytes of output
    raise error."""
    if max_length is None:
        return _decompress(data, workers=workers, zdict=zdict)
    return _decompress(data, workers=workers, zdict=zdict, max_length=max_length)


def is_frame(data) -> bool:
    """Whether data begins with a QUOR frame's magic."""
    return _klex.quor_is_frame(data)


def dict_id(zdict) -> int:
    """The identity a frame records for this dictionary."""
    return _klex.quor_dict_id(zdict)


def dict_id_from_frame(data) -> int:
    """The dictionary identity the frame header at the start of data records (0: none)."""
    return _klex.quor_dict_id_from_frame(data)


class FrameInfo(NamedTuple):
    """One frame's headers: sizes, method (METHOD_*), blocks and fresh starts."""
    compressed_size: int
    content_size: int
    recorded_content_size: Optional[int]
    block_count: int
    fresh_start_count: int
    header_size: int
    method: int
    single_block: bool
    checksum: bool
    marks_fresh_starts: bool
    block_size: int
    lzma2_dict_size: int
    dict_id: int


def frame_info(data) -> FrameInfo:
    """The headers of the whole frame at the start of data (bytes after it are ignored)."""
    return FrameInfo(**_klex.quor_frame_info(data))


def content_size(data) -> Optional[int]:
    """The content size the frame header at the start of data records, or None."""
    return _klex.quor_content_size(data)


__all__ = ["error", "compress", "decompress", "frame_info", "FrameInfo", "content_size",
           "is_frame", "dict_id", "dict_id_from_frame", "MIN_LEVEL", "MAX_LEVEL",
           "DEFAULT_LEVEL", "WORKERS_MAX", "FORMAT_VERSION", "VERSION", "METHOD_STORED",
           "METHOD_LZ4", "METHOD_DEFLATE", "METHOD_LZMA2"]
