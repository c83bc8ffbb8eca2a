"""klex.gzip: files of QUOR frames and gzip members."""
import gzip as std_gzip
import io
import os
import struct
import subprocess
import sys

import pytest

import klex.gzip as kg
import klex.quor
import klex.zlib as kz


def quor_in_gzip_member(data):
    """A gzip member whose body is a QUOR frame, as zlib programs on libklex write them."""
    header = b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff"
    return header + kz.compress(data) + struct.pack("<II", kz.crc32(data), len(data))


def test_reads_quor_frames_and_gzip_members_mixed_in_one_file(tmp_path, text):
    parts = [text[:1000], text[1000:50000], text[50000:51000], text[51000:]]
    blob = (kg.compress(parts[0]) + std_gzip.compress(parts[1]) + b"\0" * 7 +
            quor_in_gzip_member(parts[2]) + kg.compress(parts[3], format="gzip"))
    path = tmp_path / "mixed.quor"
    path.write_bytes(blob)
    assert kg.decompress(blob) == text
    with kg.open(path) as f:
        assert f.read() == text
    # libklex's reader takes zeros after a member for trailing data, as gzip does.
    path.write_bytes(blob.replace(b"\0" * 7, b""))
    with kg.GzFile(str(path)) as g:
        assert g.read() == text


def test_writes_quor_by_default_and_gzip_by_flag(tmp_path, text):
    quor, gz = tmp_path / "a.quor", tmp_path / "a.gz"
    with kg.open(quor, "wb") as f:
        f.write(text)
    with kg.open(gz, "wb", format="gzip") as f:
        f.write(text)
    assert quor.read_bytes()[:4] == b"\x28\xb5\x2f\xfd"
    with pytest.raises(std_gzip.BadGzipFile):
        std_gzip.decompress(quor.read_bytes())
    assert std_gzip.decompress(gz.read_bytes()) == text
    with kg.open(quor, "rt", encoding="ascii") as f:
        assert f.read() == text.decode()


def test_the_klex_command_reads_what_the_module_writes_and_back(tmp_path, text, klex_tool):
    path = tmp_path / "t.quor"
    with kg.open(path, "wb", threads=2) as f:
        f.write(text)
    out = subprocess.run([klex_tool, "-dc", str(path)], check=True, capture_output=True).stdout
    assert out == text
    src = tmp_path / "src"
    src.write_bytes(text)
    subprocess.run([klex_tool, "-k", str(src)], check=True)
    assert kg.decompress((tmp_path / "src.quor").read_bytes()) == text


@pytest.mark.parametrize("threads", [0, 4])
def test_threads_write_and_read_the_same_content(tmp_path, text, threads):
    big = text * 4
    path = tmp_path / "big.quor"
    # Level 1 (ISA-L) marks fresh starts only when written on workers.
    with kg.open(path, "wb", compresslevel=1, threads=threads) as f:
        for i in range(0, len(big), 100_000):
            f.write(big[i:i + 100_000])
    info = klex.quor.frame_info(path.read_bytes())
    assert info.marks_fresh_starts == (threads > 0)
    with kg.open(path, threads=threads) as f:
        assert f.read() == big
    with kg.GzFile(str(path), threads=threads) as g:
        assert g.read(1000) == big[:1000] and g.read() == big[1000:]


def test_gzfile_writes_and_tells_trailing_data(tmp_path, text):
    path = tmp_path / "g.quor"
    with kg.GzFile(str(path), "wb") as g:
        assert g.write(text) == len(text)
    with open(path, "ab") as f:
        f.write(b"trailing garbage")
    with kg.GzFile(str(path)) as g:
        assert g.read() == text and g.trailing_data()
    with kg.GzFile(str(path), "wb", format="gzip") as g:
        g.write(text)
    assert std_gzip.decompress(path.read_bytes()) == text


def corrupt(blob, at):
    b = bytearray(blob)
    b[at] ^= 0xFF
    return bytes(b)


@pytest.mark.parametrize("case,error", [
    ("quor payload", kz.error),
    ("gzip crc", kg.BadGzipFile),
    ("truncated", EOFError),
    ("plain data", kg.BadGzipFile),
])
def test_damaged_files_raise(text, case, error):
    quor, gz = kg.compress(text), kg.compress(text, format="gzip")
    blob = {"quor payload": corrupt(quor, len(quor) // 2), "gzip crc": corrupt(gz, len(gz) - 6),
            "truncated": quor[:-10], "plain data": text}[case]
    with pytest.raises(error):
        kg.decompress(blob)
    with pytest.raises(error):
        kg.GzipFile(fileobj=io.BytesIO(blob)).read()


def test_the_command_line_compresses_to_quor_and_back(tmp_path, text):
    src = tmp_path / "data"
    src.write_bytes(text)
    run = lambda *a: subprocess.run([sys.executable, "-m", "klex.gzip", *a], check=True)
    run(str(src))
    run("--gzip", "-T", "2", str(src))
    assert std_gzip.decompress((tmp_path / "data.gz").read_bytes()) == text
    os.remove(src)
    run("-d", str(tmp_path / "data.quor"))
    assert src.read_bytes() == text


@pytest.mark.parametrize("fmt", ["gzip", "quor"])
def test_regression_reads_after_the_last_member_give_nothing(text, fmt):
    f = kg.GzipFile(fileobj=io.BytesIO(kg.compress(text[:5000], format=fmt)))
    assert f.read() == text[:5000]
    assert f.read(100) == b"" and f.read() == b""
