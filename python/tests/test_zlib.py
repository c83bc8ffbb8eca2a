"""klex.zlib: what it adds to, and changes from, the standard module's behaviour."""
import copy
import os
import subprocess
import sys
import threading
import zlib as std_zlib

import pytest

import klex.quor
import klex.zlib as kz

QUOR_MAGIC = b"\x28\xb5\x2f\xfd"
LEVELS = [-10, -5, -2, -1, 0, 1, 2, 3, 6, 9, 10, 19]


@pytest.mark.parametrize("level", LEVELS)
def test_every_level_writes_a_quor_frame_that_reads_back(text, level):
    one_shot = kz.compress(text, level)
    co = kz.compressobj(level)
    streamed = b"".join(co.compress(text[i:i + 7777]) for i in range(0, len(text), 7777))
    streamed += co.flush()
    for frame in (one_shot, streamed):
        assert frame[:4] == QUOR_MAGIC
        assert kz.decompress(frame) == text
        do = kz.decompressobj()
        out = b"".join(do.decompress(frame[i:i + 999]) for i in range(0, len(frame), 999))
        assert out + do.flush() == text and do.eof


PATTERNS = {
    "small, finished": [("data", 1000), ("flush", kz.Z_FINISH)],
    "small, synced, more": [("data", 1000), ("flush", kz.Z_SYNC_FLUSH), ("data", 500),
                            ("flush", kz.Z_FULL_FLUSH), ("flush", kz.Z_FINISH)],
    "small pieces past the holding": [("data", 7000)] * 12 + [("flush", kz.Z_FINISH)],
    "empty": [("flush", kz.Z_FINISH)],
}


@pytest.mark.parametrize("steps", PATTERNS.values(), ids=PATTERNS.keys())
def test_streams_give_the_same_content_whatever_the_calls(text, steps):
    co, pos, out = kz.compressobj(9), 0, b""
    for op, arg in steps:
        if op == "data":
            out += co.compress(text[pos:pos + arg])
            pos += arg
        else:
            out += co.flush(arg)
    assert kz.decompress(out) == text[:pos]
    if steps == PATTERNS["small, finished"]:
        # Finished while small: one frame of libquor's one-shot call, its size recorded.
        assert klex.quor.content_size(out) == 1000
    with pytest.raises(kz.error):
        co.compress(b"after the end")


@pytest.mark.parametrize("level", [-11, 20])
def test_levels_outside_the_table_are_refused(level):
    with pytest.raises(kz.error, match="Bad compression level"):
        kz.compress(b"x", level)
    with pytest.raises(ValueError):
        kz.compressobj(level)


@pytest.mark.parametrize("wbits", [15, 9, 31, -15])
def test_format_zlib_writes_what_the_standard_module_reads(text, wbits):
    out = kz.compress(text, 6, wbits, format="zlib")
    assert std_zlib.decompress(out, wbits) == text
    co = kz.compressobj(6, kz.DEFLATED, wbits, format="zlib")
    assert std_zlib.decompress(co.compress(text) + co.flush(), wbits) == text
    assert kz.decompress(out, wbits) == text


def test_default_format_switches_every_call_without_a_format(text):
    assert kz.get_default_format() == "quor"
    kz.set_default_format("zlib")
    try:
        assert std_zlib.decompress(kz.compress(text)) == text
        co = kz.compressobj()
        assert std_zlib.decompress(co.compress(text) + co.flush()) == text
        assert kz.compress(text, format="quor")[:4] == QUOR_MAGIC
    finally:
        kz.set_default_format("quor")
    with pytest.raises(ValueError):
        kz.set_default_format("gzip")


@pytest.mark.parametrize("wbits,reader_wbits", [(15, 15), (31, 31), (-15, -15), (31, 47), (15, 47)])
def test_reads_what_the_standard_module_writes(text, wbits, reader_wbits):
    data = std_zlib.compress(text, 6, wbits)
    assert kz.decompress(data, reader_wbits) == text
    do = kz.decompressobj(reader_wbits)
    assert do.decompress(data + b"tail") == text and do.unused_data == b"tail"
    assert do.quor is False


def test_decompressobj_max_length_and_unused_data_on_quor_frames(text):
    frame = kz.compress(text)
    do = kz.decompressobj()
    assert do.quor is None
    out = do.decompress(frame + b"after", 1000)
    assert len(out) == 1000 and do.unconsumed_tail and do.quor is True
    while not do.eof:
        out += do.decompress(do.unconsumed_tail, 1000)
    assert out == text and do.eof and do.unused_data == b"after"


def test_zdict_round_trips_on_quor_frames(text):
    zdict = text[:30000]
    co = kz.compressobj(zdict=zdict)
    frame = co.compress(text[30000:60000]) + co.flush()
    assert klex.quor.dict_id_from_frame(frame) == klex.quor.dict_id(zdict)
    assert kz.decompressobj(zdict=zdict).decompress(frame) == text[30000:60000]
    with pytest.raises(kz.error):
        kz.decompressobj().decompress(frame)
    with pytest.raises(kz.error):
        kz.decompressobj(zdict=b"another dictionary").decompress(frame)


def damaged(frame):
    b = bytearray(frame)
    b[len(b) // 2] ^= 0x55
    return bytes(b)


@pytest.mark.parametrize("cut", ["damaged", "truncated", "header"])
def test_bad_quor_input_raises_a_zlib_error(text, cut):
    frame = kz.compress(text)
    data = {"damaged": damaged(frame), "truncated": frame[:-3], "header": frame[:6]}[cut]
    with pytest.raises(kz.error) as info:
        kz.decompress(data)
    assert isinstance(info.value, std_zlib.error)  # handlers for the standard error hold
    if cut != "damaged":
        assert str(info.value) == ("Error -5 while decompressing data: "
                                   "incomplete or truncated stream")
    do = kz.decompressobj()
    if cut == "damaged":
        with pytest.raises(kz.error):
            do.decompress(data)
    else:
        do.decompress(data)
        assert not do.eof


COPIES = [lambda c: c.copy(), copy.copy, copy.deepcopy]
ZDICT = b"alpha1 beta2 gamma3 delta4 frame5 block6 stream7 zlib8 " * 200
COMPRESS_STREAMS = {f"level {n}": {"level": n} for n in (-5, 0, 1, 6, 9, 10, 19)} | {
    "deflate, workers": {"level": 6, "workers": 2},
    "LZMA2, workers": {"level": 12, "workers": 3},
    "deflate, zdict": {"level": 6, "zdict": ZDICT},
    "zlib format": {"level": 6, "format": "zlib"},
}


# 1000 bytes: a stream without workers or zdict still holds them back; 200000: it codes as
# it goes.
@pytest.mark.parametrize("kw", COMPRESS_STREAMS.values(), ids=COMPRESS_STREAMS.keys())
@pytest.mark.parametrize("head", [1000, 200000])
def test_compress_copy_goes_on_as_its_source(text, kw, head):
    co = kz.compressobj(**kw)
    start = co.compress(text[:head])
    twins = [make(co) for make in COPIES]
    rest = text[head:]
    out = co.compress(rest) + co.flush()
    assert kz.decompressobj(zdict=kw.get("zdict", b"")).decompress(start + out) == text
    for twin in twins:
        assert twin.compress(rest) + twin.flush() == out


def test_compress_copies_of_a_small_stream_hold_their_own_input(text):
    co = kz.compressobj(9)
    co.compress(text[:1000])
    twin = co.copy()
    a = co.compress(text[1000:2000]) + co.flush()
    b = twin.compress(text[5000:6000]) + twin.flush()
    # Both finished while small: each one frame of the one-shot call, its size recorded.
    assert kz.decompress(a) == text[:2000] and kz.decompress(b) == text[:1000] + text[5000:6000]
    assert klex.quor.content_size(a) == klex.quor.content_size(b) == 2000
    with pytest.raises(ValueError):
        co.copy()  # finished, as the standard module answers


def streamed(data, level, **kw):
    co = kz.compressobj(level, **kw)
    return co.compress(data) + co.flush()


DECOMPRESS_COPIES = {
    "LZ4": (lambda t: kz.compress(t, -3), 15, b""),
    "stored": (lambda t: kz.compress(t, 0), 15, b""),
    "deflate": (lambda t: kz.compress(t, 6), 15, b""),
    "deflate, zdict": (lambda t: streamed(t, 6, zdict=ZDICT), 15, ZDICT),
    "LZMA2, decoding not begun": (lambda t: kz.compress(t, 19), 15, b""),
    "zlib": (lambda t: std_zlib.compress(t), 15, b""),
    "gzip": (lambda t: std_zlib.compress(t, 6, 31), 47, b""),
}


@pytest.mark.parametrize("make,wbits,zdict", DECOMPRESS_COPIES.values(), ids=DECOMPRESS_COPIES.keys())
@pytest.mark.parametrize("cut", [0, 2, 300])
def test_decompress_copy_decodes_as_its_source(text, make, wbits, zdict, cut):
    data = make(text) + b"after"
    do = kz.decompressobj(wbits, zdict)
    head = do.decompress(data[:cut])
    for copier in COPIES:
        twin = copier(do)
        assert head + twin.decompress(data[cut:]) == text
        assert twin.eof and twin.unused_data == b"after"
    assert head + do.decompress(data[cut:]) == text and do.unused_data == b"after"


REFUSED = {
    "LZMA2 frame begun": (lambda t: kz.compress(t, 10), 0),
    "pieces with workers": (lambda t: streamed(t * 3, 6, workers=4), 4),
}


@pytest.mark.parametrize("make,workers", REFUSED.values(), ids=REFUSED.keys())
def test_copies_libklex_refuses_raise_and_the_source_goes_on(text, make, workers):
    frame = make(text)
    do = kz.decompressobj(workers=workers)
    out = do.decompress(frame, 1000)
    for copier in COPIES:
        with pytest.raises(kz.error, match="cannot be copied"):
            copier(do)
    while not do.eof:
        out += do.decompress(do.unconsumed_tail, 1 << 20)
    assert out == (text * 3 if workers else text)


def test_workers_write_frames_that_mark_fresh_starts(text):
    big = text * 4
    co = kz.compressobj(6, workers=4)
    frame = co.compress(big) + co.flush()
    info = klex.quor.frame_info(frame)
    assert info.marks_fresh_starts and info.fresh_start_count > 0
    do = kz.decompressobj(workers=4)
    assert do.decompress(frame) + do.flush() == big
    with pytest.raises(ValueError):
        kz.compressobj(workers=257)


def test_large_calls_release_the_gil(text):
    big = text * 30  # about 18 MB at level 9: long enough for the other thread to run
    done = threading.Event()
    ticks = 0

    def work():
        kz.compress(big, 9)
        done.set()

    t = threading.Thread(target=work)
    t.start()
    while not done.is_set():
        ticks += 1
    t.join()
    assert ticks > 1000


IMPORT_ORDERS = {
    "standard first": "import zlib, klex.zlib",
    "klex first": "import klex.zlib, zlib",
    "klex global": "import sys, os; sys.setdlopenflags(os.RTLD_NOW | os.RTLD_GLOBAL); "
                   "import klex.zlib, zlib",
}


@pytest.mark.parametrize("imports", IMPORT_ORDERS.values(), ids=IMPORT_ORDERS.keys())
def test_the_standard_module_and_klex_keep_their_own_libraries(imports):
    # -S: no site hook loads the standard zlib before the order under test.
    site = os.path.dirname(os.path.dirname(klex.quor.__file__))
    code = (f"import sys; sys.path.insert(0, {site!r}); assert 'zlib' not in sys.modules; "
            + imports + "; print(zlib.compress(b'x' * 100)[:2].hex(), "
            "klex.zlib.compress(b'x' * 100)[:4].hex())")
    out = subprocess.run([sys.executable, "-S", "-c", code], check=True, capture_output=True,
                         text=True).stdout.split()
    assert out == ["789c", QUOR_MAGIC.hex()]


def test_the_extension_links_libklex_and_not_libz():
    import klex._klex
    out = subprocess.run(["ldd", klex._klex.__file__], check=True, capture_output=True,
                         text=True).stdout
    assert "libklex.so.1" in out and "libquor.so.1" in out
    assert "libz.so" not in out


def test_threads_mixing_both_formats_each_get_their_own(text):
    # The zlib format reaches libklex's process-wide switch while streams are set up; calls
    # that run without the GIL on other threads must not see it.
    big = text * 2
    errors = []

    def work(fmt):
        try:
            for _ in range(6):
                one = kz.compress(big, 1, format=fmt)
                co = kz.compressobj(1, format=fmt)
                streamed = co.compress(big) + co.flush()
                for out in (one, streamed):
                    assert (out[:4] == QUOR_MAGIC) == (fmt == "quor")
                    assert kz.decompress(out) == big
        except Exception as e:  # reported below, with its thread's format
            errors.append((fmt, e))

    threads = [threading.Thread(target=work, args=(f,)) for f in ("quor", "zlib") * 3]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
