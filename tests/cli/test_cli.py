#!/usr/bin/env python3
"""Tests of the klex command, run as a separate process on real files.

Each TestCase class is one CTest entry (tests/cli.cmake finds them). The environment gives
KLEX, the tool to test, and KLEX_CORPUS_DIR; KLEX_SANITIZED is set in ASan builds.
Every test works in a fresh temporary directory of its own.
"""
import gzip as gzip_module
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zlib
from pathlib import Path

KLEX = os.environ.get("KLEX", "klex")
CORPUS = Path(os.environ.get("KLEX_CORPUS_DIR", ""))
SANITIZED = os.environ.get("KLEX_SANITIZED") == "1"
BUILD_DIR = os.environ.get("KLEX_BINARY_DIR", "")
QUOR_MAGIC = bytes.fromhex("28b52ffd")
GZIP_MAGIC = bytes.fromhex("1f8b")

OK, ERROR, WARNING = 0, 1, 2


def corpus_files():
    files = sorted(p for p in CORPUS.iterdir() if p.is_file() and p.name != "README.md")
    assert files, f"no corpus in {CORPUS}"
    return files


def max_level():
    """The strongest level the tool offers, from its own help text."""
    help_text = subprocess.run([KLEX, "--help"], capture_output=True, text=True, check=True).stdout
    line = next(l for l in help_text.splitlines() if "--level=N" in l and " to " in l)
    return int(line.split(" to ")[1].split()[0])


class Workspace(unittest.TestCase):
    """A fresh directory per test, and helpers to run the tool in it."""

    def setUp(self):
        self.dir = Path(tempfile.mkdtemp(prefix="klex-cli-"))
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def klex(self, *args, input=None, expect=OK, env=None, timeout=120, program=None, **run_options):
        # No input: standard input is /dev/null, never the runner's (CI has none).
        stdin = subprocess.DEVNULL if input is None else None
        result = subprocess.run([program or KLEX, *map(str, args)], cwd=self.dir, input=input, stdin=stdin,
                                capture_output=True, env=env, timeout=timeout, **run_options)
        self.assertEqual(result.returncode, expect,
                         f"klex {' '.join(map(str, args))}: {result.stderr.decode(errors='replace')}")
        return result

    def gzip(self, *args, input=None, expect=OK, **run_options):
        """gzip run the same way, to check the behaviour a table of cases records beside klex's."""
        stdin = subprocess.DEVNULL if input is None else None
        result = subprocess.run(["gzip", *map(str, args)], cwd=self.dir, input=input, stdin=stdin,
                                capture_output=True, timeout=60, **run_options)
        self.assertEqual(result.returncode, expect,
                         f"gzip {' '.join(map(str, args))}: {result.stderr.decode(errors='replace')}")
        return result

    def file(self, name, data):
        path = self.dir / name
        path.write_bytes(data)
        return path

    def sample(self, name="sample.txt"):
        return self.file(name, (CORPUS / "alice29.txt").read_bytes())

    def assert_only_files(self, *names):
        """Nothing else in the directory: no partial output, no temporary file left."""
        self.assertEqual(sorted(p.name for p in self.dir.iterdir()), sorted(names))


class RoundTrip(Workspace):
    def test_corpus_at_several_levels(self):
        for level in sorted({1, 3, 9, max_level()}):
            work = self.dir / f"level{level}"
            work.mkdir()
            for source in corpus_files():
                with self.subTest(level=level, file=source.name):
                    path = work / source.name
                    shutil.copyfile(source, path)
                    self.klex(f"--level={level}", path)
                    compressed = path.with_name(path.name + ".quor")
                    self.assertFalse(path.exists(), "input removed after success")
                    self.assertTrue(compressed.read_bytes().startswith(QUOR_MAGIC))
                    self.klex("-d", compressed)
                    self.assertFalse(compressed.exists())
                    self.assertEqual(path.read_bytes(), source.read_bytes())

    def test_gzip_members_at_several_levels(self):
        original = self.sample().read_bytes()
        for level in (1, 6, 9):
            with self.subTest(level=level):
                out = self.klex("--gzip", f"-{level}", "-c", "sample.txt").stdout
                self.assertTrue(out.startswith(GZIP_MAGIC))
                self.assertEqual(gzip_module.decompress(out), original)

    def test_empty_file(self):
        self.file("empty", b"")
        self.klex("empty")
        self.klex("-d", "empty.quor")
        self.assertEqual((self.dir / "empty").read_bytes(), b"")

    def test_suffix_option(self):
        original = self.sample("a").read_bytes()
        self.klex("-S", ".qq", "a")
        self.assert_only_files("a.qq")
        self.klex("-d", "--suffix=.qq", "a.qq")
        self.assertEqual((self.dir / "a").read_bytes(), original)


class Levels(Workspace):
    """The command line decides the level, levels past one digit included."""

    def test_levels_past_one_digit_reach_the_codec(self):
        self.sample()
        sizes = {level: len(self.klex("-c", f"--level={level}", "sample.txt").stdout) for level in (-5, 6, max_level())}
        self.assertGreater(sizes[-5], sizes[6])
        self.assertGreater(sizes[6], sizes[max_level()])

    def test_an_inherited_level_variable_changes_nothing(self):
        self.sample()
        own = self.klex("-c", "-9", "sample.txt").stdout
        inherited = self.klex("-c", "-9", "sample.txt", env={**os.environ, "_QUOR_COMPRESSION_LEVEL": "1"}).stdout
        self.assertEqual(inherited, own)


class GzipInterop(Workspace):
    def test_gzip_reads_klex_gzip_output(self):
        original = self.sample("a").read_bytes()
        self.klex("--gzip", "a")
        self.assert_only_files("a.gz")
        subprocess.run(["gzip", "-d", "a.gz"], cwd=self.dir, check=True)
        self.assertEqual((self.dir / "a").read_bytes(), original)

    def test_klex_reads_gzip_output(self):
        original = self.sample("a").read_bytes()
        subprocess.run(["gzip", "-9", "a"], cwd=self.dir, check=True)
        self.klex("-d", "a.gz")
        self.assert_only_files("a")
        self.assertEqual((self.dir / "a").read_bytes(), original)


class Concatenated(Workspace):
    def test_files_of_several_frames_and_members(self):
        first, second = b"first part\n" * 5000, (CORPUS / "html").read_bytes()
        quor = [self.klex("-c", input=part).stdout for part in (first, second)]
        gz = [gzip_module.compress(part) for part in (first, second)]
        cases = {"quor+quor": quor[0] + quor[1], "gzip+gzip": gz[0] + gz[1], "quor+gzip": quor[0] + gz[1]}
        for name, data in cases.items():
            with self.subTest(name):
                self.file(name + ".quor", data)
                self.assertEqual(self.klex("-dc", name + ".quor").stdout, first + second)
                self.klex("-t", name + ".quor")

    def test_frames_larger_than_the_read_buffers(self):
        # Frames of several MiB whose sizes are no multiple of a block, at a level of small and
        # one of large blocks, then a gzip member: blocks and frames end at every offset of the
        # tool's requests and of the layer's input refills, from a file and from a pipe.
        corpus = b"".join(path.read_bytes() for path in corpus_files())
        first, second = corpus * 2 + b"x" * 12345, (corpus[::-1] * 2)[:3_000_001]
        last = first[:1_000_003]
        for level in (3, 9):
            with self.subTest(level=level):
                data = b"".join(self.klex(f"-{level}", "-c", input=part).stdout for part in (first, second))
                data += gzip_module.compress(last, 1)
                path = self.file(f"level{level}.quor", data)
                self.assertEqual(self.klex("-dc", path).stdout, first + second + last)
                self.assertEqual(self.klex("-d", input=data).stdout, first + second + last)

    def test_several_operands_to_standard_output(self):
        a, b = self.sample("a").read_bytes(), self.file("b", b"second file\n").read_bytes()
        both = self.klex("-c", "a", "b").stdout
        self.assertEqual(self.klex("-d", input=both).stdout, a + b)
        self.assert_only_files("a", "b")


class Damaged(Workspace):
    """Truncated and corrupt inputs: exit 1, a message naming the file, nothing lost."""

    def damaged_inputs(self):
        original = self.sample("a").read_bytes()
        quor = self.klex("-c", "a").stdout
        gz = gzip_module.compress(original)
        (self.dir / "a").unlink()
        middle = len(quor) // 2
        return {
            "truncated.quor": quor[:middle],
            "truncated-header.quor": quor[:3],
            "corrupt.quor": quor[:middle] + bytes([quor[middle] ^ 0x55]) + quor[middle + 1:],
            "truncated.gz": gz[:len(gz) // 2],
            "corrupt.gz": gz[:len(gz) // 2] + bytes([gz[len(gz) // 2] ^ 0x55]) + gz[len(gz) // 2 + 1:],
        }

    def test_test_option(self):
        self.file("good.quor", self.klex("-c", input=b"good data\n" * 1000).stdout)
        self.klex("-t", "good.quor")
        for name, data in self.damaged_inputs().items():
            with self.subTest(name):
                self.file(name, data)
                result = self.klex("-t", name, expect=ERROR)
                self.assertIn(name.encode(), result.stderr)

    def test_failed_decompression_keeps_input_and_leaves_no_output(self):
        for name, data in self.damaged_inputs().items():
            with self.subTest(name):
                self.file(name, data)
                result = self.klex("-d", name, expect=ERROR)
                self.assertIn(name.encode(), result.stderr)
                self.assertEqual((self.dir / name).read_bytes(), data)
                self.assert_only_files(name)
                (self.dir / name).unlink()

    def test_signal_during_the_write_leaves_no_partial_output(self):
        # A file size limit makes the kernel send SIGXFSZ when the output grows past it.
        import resource
        limit = 64 * 1024
        data = os.urandom(1 << 20)
        self.file("a", data)
        self.file("b.quor", self.klex("-1", "-c", "a").stdout)

        def limit_file_size():
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

        for args, kept in ((["a"], "a"), (["-d", "b.quor"], "b.quor")):
            with self.subTest(args=args):
                result = subprocess.run([KLEX, *args], cwd=self.dir, preexec_fn=limit_file_size,
                                        capture_output=True, timeout=60)
                self.assertNotEqual(result.returncode, 0)
                self.assert_only_files("a", "b.quor")
                self.assertTrue((self.dir / kept).stat().st_size > limit)

    def test_error_on_one_operand_does_not_stop_the_others(self):
        self.sample("a")
        result = self.klex("missing", "a", expect=ERROR)
        self.assertIn(b"missing", result.stderr)
        self.assert_only_files("a.quor")

    def test_regression_thread_count_gives_one_answer_on_blocks_referring_before_a_mark(self):
        # 1 KiB deflate blocks whose third, unmarked, refers to the first, before the second's
        # mark: -T 1 used to decode it (192 bytes) where -T 8 refused it.
        frame = bytes.fromhex(
            "28b52ffd01107d9200004000408f6162636465666768080020506465666768920000400040"
            "8f30313233343536370800205033343536376b00004000000448000f080020506465666768")
        for threads in ("1", "8"):
            with self.subTest(threads=threads):
                result = self.klex("-d", "-c", "-T", threads, input=frame, expect=ERROR)
                self.assertEqual(result.stdout, b"")
                self.assertIn(b"corrupt", result.stderr)

    def test_plain_file(self):
        self.file("plain.quor", b"not compressed\n")
        self.klex("-d", "plain.quor", expect=ERROR)
        self.klex("-t", "plain.quor", expect=ERROR)
        self.klex("-t", "-f", "plain.quor", expect=ERROR)
        self.assert_only_files("plain.quor")
        self.klex("-d", "-f", "plain.quor")
        self.assertEqual((self.dir / "plain").read_bytes(), b"not compressed\n")
        self.assertEqual(self.klex("-dcf", input=b"as is").stdout, b"as is")


class TrailingData(Workspace):
    """Data after the last member that begins no other: gzip's warning, exit 2, the data before
    it delivered, and the input kept."""

    WARNING_TEXT = b"decompression OK, trailing garbage ignored"

    def inputs(self):
        """name -> (file contents, content before the trailing data)."""
        first, second = b"first frame\n" * 3000, b"second frame\n" * 2000
        quor = [self.klex("-c", input=part).stdout for part in (first, second)]
        gz = [gzip_module.compress(part) for part in (first, second)]

        def damaged_start(data):
            return bytes([data[0] ^ 0xff]) + data[1:]

        return {
            # The first byte of the second frame or member damaged.
            "second-frame-damaged.quor": (quor[0] + damaged_start(quor[1]), first),
            "second-member-damaged.gz": (gz[0] + damaged_start(gz[1]), first),
            "gzip-after-frame-damaged.quor": (quor[0] + damaged_start(gz[1]), first),
            "text-after-member.gz": (gz[0] + b"garbage\n", first),
            "one-byte-after-frame.quor": (quor[0] + b"\1", first),
            # More than the reader's buffers hold: it stops reading before the end.
            "much-after-frame.quor": (quor[0] + b"\xaa" * (3 << 20), first),
        }

    def test_test_option_warns(self):
        for name, (data, _) in self.inputs().items():
            with self.subTest(name):
                self.file(name, data)
                result = self.klex("-t", name, expect=WARNING)
                self.assertIn(name.encode() + b": " + self.WARNING_TEXT, result.stderr)
                self.assertEqual(self.klex("-tq", name, expect=WARNING).stderr, b"")

    def test_standard_input_warns_too(self):
        for name, (data, content) in self.inputs().items():
            with self.subTest(name):
                result = self.klex("-dc", input=data, expect=WARNING)
                self.assertEqual(result.stdout, content)
                self.assertIn(b"stdin: " + self.WARNING_TEXT, result.stderr)

    def test_decompression_delivers_the_members_and_keeps_the_input(self):
        for name, (data, content) in self.inputs().items():
            with self.subTest(name):
                path = self.file(name, data)
                self.assertEqual(self.klex("-dc", name, expect=WARNING).stdout, content)
                result = self.klex("-d", name, expect=WARNING)
                self.assertIn(self.WARNING_TEXT, result.stderr)
                self.assertEqual(path.read_bytes(), data)
                output = self.dir / name.rsplit(".", 1)[0]
                self.assertEqual(output.read_bytes(), content)
                path.unlink()
                output.unlink()

    def test_listing_warns(self):
        name = "second-frame-damaged.quor"
        data, content = self.inputs()[name]
        self.file(name, data)
        result = self.klex("-l", name, expect=WARNING)
        self.assertEqual(result.stdout.decode().splitlines()[1].split()[:2], [str(len(data)), str(len(content))])
        self.assertIn(b"trailing garbage ignored", result.stderr)


class TrailingZeros(Workspace):
    """Zero bytes after the last member are padding (tar's blocking leaves them, and so does a
    tape-blocked device): gzip passes them over in silence, exits 0 and removes the input, and
    so does klex; zeros followed by other data are still trailing garbage. Each case records
    gzip's status and is run through gzip beside klex, on the same bytes after a gzip member."""

    def cases(self):
        first = b"padded archive\n" * 3000
        quor = self.klex("-c", input=first).stdout
        gz = gzip_module.compress(first)
        tail_cases = [  # name, what follows the last member, klex's status, gzip's status
            ("tar-blocking", bytes(10240 - len(quor) % 10240), OK, OK),
            ("one-zero", b"\0", OK, OK),
            ("more-than-the-buffers", bytes(3 << 20), OK, OK),
            ("zeros-then-garbage", bytes(100) + b"junk", WARNING, WARNING),
            ("garbage-then-zeros", b"junk" + bytes(100), WARNING, WARNING),
            ("zeros-then-a-member", bytes(512) + gz, WARNING, WARNING),
        ]
        for name, tail, status, gzip_status in tail_cases:
            yield name, quor + tail, gz + tail, first, status, gzip_status

    def test_test_and_standard_output(self):
        for name, quor, gz, content, status, gzip_status in self.cases():
            with self.subTest(name):
                self.file(name + ".quor", quor)
                self.file(name + ".gz", gz)
                for tool in ("klex", "gzip"):
                    run, file, data, expect = ((self.klex, name + ".quor", quor, status) if tool == "klex"
                                               else (self.gzip, name + ".gz", gz, gzip_status))
                    self.assertEqual(run("-t", file, expect=expect).stderr == b"", expect == OK)
                    self.assertEqual(run("-dc", file, expect=expect).stdout, content)
                    self.assertEqual(run("-dc", input=data, expect=expect).stdout, content)  # a pipe
                    run("-l", file, expect=expect)

    def test_decompression_removes_a_padded_input(self):
        # After trailing garbage klex keeps the input (it is not what its name says), gzip
        # removes it; after zeros alone both remove it.
        for name, quor, gz, content, status, gzip_status in self.cases():
            with self.subTest(name):
                for tool, file, data, expect, kept in (("klex", name + ".quor", quor, status, status != OK),
                                                       ("gzip", name + ".gz", gz, gzip_status, False)):
                    self.file(file, data)
                    (self.klex if tool == "klex" else self.gzip)("-d", file, expect=expect)
                    self.assertEqual((self.dir / name).read_bytes(), content)
                    self.assertEqual((self.dir / file).exists(), kept, tool)
                    (self.dir / name).unlink()
                    (self.dir / file).unlink(missing_ok=True)

    def test_verbose_notes_them(self):
        # gzip -v warns "trailing zero bytes ignored" and exits 2; klex says it in the summary
        # line and exits 0, so that -v never turns a good file into a failing one.
        name, quor, gz, content, _, _ = next(self.cases())
        self.file(name + ".quor", quor)
        self.file(name + ".gz", gz)
        self.assertIn(b"trailing zero bytes ignored", self.klex("-tv", name + ".quor").stderr)
        self.assertIn(b"trailing zero bytes ignored", self.gzip("-tv", name + ".gz", expect=WARNING).stderr)

    def test_listing_counts_them_as_compressed_bytes(self):
        name, quor, _, content, _, _ = next(self.cases())
        self.file(name + ".quor", quor)
        result = self.klex("-l", name + ".quor")
        self.assertEqual(result.stdout.decode().splitlines()[1].split()[:2], [str(len(quor)), str(len(content))])
        self.assertEqual(result.stderr, b"")


class ZlibStreams(Workspace):
    """klex -d, -t and -l read zlib streams (.zz, what pigz -z writes) beside QUOR frames and
    gzip members; gzip does not read them (status 1), pigz reads one stream a file."""

    def test_read_as_members(self):
        first, second = b"zlib stream\n" * 4000, (CORPUS / "html").read_bytes()
        one = zlib.compress(first)
        cases = [  # name, contents, what they decompress to, pigz's status
            ("one.zz", one, first, OK),
            ("level-1.zz", zlib.compress(first, 1), first, OK),
            ("zlib-then-frame.zz", one + self.klex("-c", input=second).stdout, first + second, None),
            ("zlib-then-gzip.zz", one + gzip_module.compress(second), first + second, None),
            ("two-streams.zz", one + zlib.compress(second), first + second, None),
        ]
        for name, data, content, pigz_status in cases:
            with self.subTest(name):
                self.file(name, data)
                self.assertEqual(self.klex("-dc", name).stdout, content)
                self.assertEqual(self.klex("-d", input=data).stdout, content)
                self.klex("-t", name)
                row = self.klex("-l", name).stdout.decode().splitlines()[1].split()
                self.assertEqual(row[:2], [str(len(data)), str(len(content))])
                self.assertEqual(row[3], name[:-3])
                self.gzip("-t", name, expect=ERROR)
                if pigz_status is not None and shutil.which("pigz"):
                    self.assertEqual(subprocess.run(["pigz", "-dc", name], cwd=self.dir, capture_output=True,
                                                    check=True).stdout, content)
                self.klex("-d", name)
                self.assertEqual((self.dir / name[:-3]).read_bytes(), content)
                self.assert_only_files(name[:-3])
                (self.dir / name[:-3]).unlink()

    def test_damaged_streams(self):
        packed = zlib.compress(b"checked by Adler-32\n" * 1000)
        cases = {  # name: (contents, message)
            "cut.zz": (packed[:len(packed) // 2], "unexpected end of file"),
            "checksum.zz": (packed[:-1] + bytes([packed[-1] ^ 1]), "incorrect data check"),
            "dictionary.zz": (bytes.fromhex("78bb") + packed[2:], "needs a preset dictionary"),
        }
        for name, (data, message) in cases.items():
            with self.subTest(name):
                self.file(name, data)
                for args in (["-t"], ["-dc"], ["-d"]):
                    self.assertEqual(self.klex(*args, name, expect=ERROR).stderr.decode().count(message), 1)
                self.assert_only_files(name)
                (self.dir / name).unlink()


class Listing(Workspace):
    def test_sizes_ratio_and_name(self):
        # A small file gets its size in the frame header; a frame followed by a gzip member
        # must count both.
        contents = {"small": b"x" * 1000, "big": (CORPUS / "alice29.txt").read_bytes()}
        for name, data in contents.items():
            self.file(name + ".quor", self.klex("-c", input=data).stdout)
        self.file("other.gz", gzip_module.compress(b"y" * 3000))
        self.file("both.quor", (self.dir / "small.quor").read_bytes() + gzip_module.compress(b"z" * 500))
        expected = [("small.quor", 1000, "small"), ("big.quor", len(contents["big"]), "big"),
                    ("other.gz", 3000, "other"), ("both.quor", 1500, "both")]
        rows = self.klex("-l", *(file for file, _, _ in expected)).stdout.decode().splitlines()
        self.assertEqual(rows[0].split(), ["compressed", "uncompressed", "ratio", "uncompressed_name"])
        for row, (file, uncompressed, name) in zip(rows[1:], expected):
            compressed = (self.dir / file).stat().st_size
            ratio = f"{100 * (1 - compressed / uncompressed):.1f}%"
            self.assertEqual(row.split(), [str(compressed), str(uncompressed), ratio, name])
        totals = rows[len(expected) + 1].split()
        self.assertEqual(totals[1], str(sum(size for _, size, _ in expected)))
        self.assertEqual(totals[3], "(totals)")
        self.assertEqual(len(rows), len(expected) + 2)

    def test_damaged_file(self):
        quor = self.klex("-c", input=b"z" * 100000).stdout
        self.file("cut.quor", quor[:len(quor) // 2])
        self.assertIn(b"cut.quor", self.klex("-l", "cut.quor", expect=ERROR).stderr)

    def test_damage_is_named_by_the_header_that_has_it(self):
        frame = self.klex("-c", input=(CORPUS / "html_x_4").read_bytes()).stdout
        # Deflate, a checksum, several blocks and no recorded size: a 7-byte header, then the
        # first block's header.
        self.assertEqual(frame[4], 0x22)
        cases = {
            "cut.quor": (frame[:len(frame) // 2], "unexpected end of file"),
            "cut-in-header.quor": (frame[:6], "unexpected end of file"),
            "header.quor": (frame[:6] + bytes([frame[6] ^ 1]) + frame[7:], "corrupt compressed data (frame header)"),
            "block.quor": (frame[:7] + bytes([frame[7] | 6]) + frame[8:], "corrupt compressed data (block header)"),
        }
        for name, (data, message) in cases.items():
            with self.subTest(name):
                self.file(name, data)
                stderr = self.klex("-l", name, expect=ERROR).stderr.decode()
                self.assertEqual(stderr.strip(), f"klex: {name}: {message}")

    def test_sizes_from_headers_without_decoding(self):
        # A damaged checksum fails -t, but -l reads only the frame and block headers; frames of
        # several blocks, one of them larger than the walk's buffer.
        corpus = b"".join(path.read_bytes() for path in corpus_files())
        parts = [corpus[:3_000_001], b"small part\n" * 10, corpus[::-1][:700_001]]
        frames = [self.klex(f"-{level}", "-c", input=part).stdout for part, level in zip(parts, (1, 3, 9))]
        data = b"".join(frames)
        data = data[:-1] + bytes([data[-1] ^ 0xff])
        self.file("frames.quor", data)
        self.klex("-t", "frames.quor", expect=ERROR)
        row = self.klex("-l", "frames.quor").stdout.decode().splitlines()[1].split()
        self.assertEqual(row[:2], [str(len(data)), str(sum(map(len, parts)))])

    def test_standard_input(self):
        # A pipe: read once, in order, frames and a gzip member.
        data = self.klex("-c", input=b"p" * 70000).stdout + gzip_module.compress(b"q" * 5000)
        rows = self.klex("-l", input=data).stdout.decode().splitlines()
        self.assertEqual(rows[1].split()[:2], [str(len(data)), "75000"])
        self.assertEqual(rows[1].split()[3], "stdout")
        self.klex("-l", input=b"not compressed", expect=ERROR)


class ListingDetail(Workspace):
    """-l -v: each member under its file's line (frames, blocks, the method, the checksum, fresh
    starts); --list --json: the same for scripts. gzip -lv shows its members' method and check
    too; it has no --json."""

    def files(self):
        corpus = b"".join(p.read_bytes() for p in corpus_files())
        frames = {
            "workers.quor": (self.klex("-c", "-6", "-T", "3", input=corpus).stdout, "deflate", True),
            "fast.quor": (self.klex("-c", "--level=-3", input=corpus[:300_000]).stdout, "LZ4", True),
            "strong.quor": (self.klex("-c", "-19", input=corpus[:100_000]).stdout, "LZMA2", True),
            "stored.quor": (self.klex("-c", "-0", input=b"s" * 5000).stdout, "stored", True),
        }
        return corpus, frames

    def test_members_from_the_frame_walk(self):
        corpus, frames = self.files()
        for name, (data, method, _) in frames.items():
            self.file(name, data)
        mixed = frames["fast.quor"][0] + gzip_module.compress(b"g" * 7000) + zlib.compress(b"z" * 3000)
        self.file("mixed.quor", mixed)
        document = json.loads(self.klex("-l", "--json", *frames, "mixed.quor").stdout)
        listed = {entry["name"]: entry for entry in document["files"]}
        for name, (data, method, checksum) in frames.items():
            with self.subTest(name):
                (member,) = listed[name]["members"]
                self.assertEqual((member["kind"], member["method"], member["offset"], member["compressed"]),
                                 ("QUOR", method, 0, len(data)))
                self.assertEqual(member["checksum"] is not None, checksum)
                self.assertEqual(listed[name]["compressed"], len(data))
                self.assertEqual(listed[name]["uncompressed_name"], name[:-5])
        workers = listed["workers.quor"]["members"][0]
        self.assertTrue(workers["marks_fresh_starts"])
        self.assertGreater(workers["fresh_starts"], 1)
        self.assertGreaterEqual(workers["blocks"], workers["fresh_starts"])
        self.assertEqual(workers["uncompressed"], len(corpus))
        kinds = [(m["kind"], m["uncompressed"], m["checksum"]) for m in listed["mixed.quor"]["members"]]
        self.assertEqual(kinds[1:], [("gzip", 7000, "CRC-32"), ("zlib", 3000, "Adler-32")])
        offsets = [m["offset"] for m in listed["mixed.quor"]["members"]]
        self.assertEqual(offsets, [0, len(frames["fast.quor"][0]), len(mixed) - len(zlib.compress(b"z" * 3000))])
        totals = document["totals"]
        self.assertEqual(totals["files"], len(frames) + 1)
        self.assertEqual(totals["compressed"], sum(len(d) for d, _, _ in frames.values()) + len(mixed))

        # -l -v: the same members, one line each under the file's row.
        lines = self.klex("-lv", "workers.quor", "mixed.quor").stdout.decode().splitlines()
        member_rows = [line.split() for line in lines if line.split()[0].isdigit() and len(line.split()) == 9]
        self.assertEqual([row[1] for row in member_rows], ["QUOR", "QUOR", "gzip", "zlib"])
        self.assertEqual(member_rows[0][5], str(workers["blocks"]))
        self.assertEqual(member_rows[0][-2], str(workers["fresh_starts"]))
        self.assertIn("(totals)", lines[-1])
        # gzip lists its members' method and check with -v as well.
        self.file("member.gz", gzip_module.compress(b"g" * 7000))
        self.assertIn(b"defla", self.gzip("-lv", "member.gz").stdout)

    def test_json_names_problems_as_the_table_does(self):
        self.file("good.quor", self.klex("-c", input=b"good" * 100).stdout)
        self.file("padded.quor", self.klex("-c", input=b"padded").stdout + bytes(512))
        self.file("junk.quor", self.klex("-c", input=b"junk").stdout + b"junk")
        self.file("plain.quor", b"plain text")
        result = self.klex("-l", "--json", "good.quor", "padded.quor", "junk.quor", "plain.quor", expect=ERROR)
        document = json.loads(result.stdout)
        self.assertEqual([(f["name"], f["trailing"]) for f in document["files"]],
                         [("good.quor", "none"), ("padded.quor", "zeros"), ("junk.quor", "garbage")])
        self.assertIn(b"plain.quor: not in a compressed format", result.stderr)
        self.assertIn(b"junk.quor: trailing garbage ignored", result.stderr)
        self.assertEqual(document["totals"]["files"], 3)
        self.assertIn(b"--list", self.klex("--json", "good.quor", expect=ERROR).stderr)
        name = "odd \"name\"\t.quor"
        self.file(name, self.klex("-c", input=b"x").stdout)
        self.assertEqual(json.loads(self.klex("-l", "--json", name).stdout)["files"][0]["name"], name)


class VerboseSizes(Workspace):
    """-v says what was written wherever it went: a pipe, /dev/null, several files in one
    stream. gzip -v knows it too (it prints the share saved, never a '?'); both exit 0."""

    SIZE = re.compile(r"^(.*): (\d+) -> (\d+) bytes")

    def sizes(self, stderr):
        found = [self.SIZE.match(line) for line in stderr.decode().splitlines()]
        self.assertTrue(all(found), stderr)
        return [(m.group(1), int(m.group(2)), int(m.group(3))) for m in found]

    def test_compression_to_anything(self):
        a = self.sample("a").read_bytes()
        b = self.file("b", (CORPUS / "html").read_bytes() * 3).read_bytes()
        alone = {name: len(self.klex("-c", *extra, name).stdout) for name in ("a", "b") for extra in ([],)}
        cases = [  # arguments, where standard output goes
            (["-c", "a"], "pipe"),
            (["-c", "a"], "/dev/null"),
            (["-c", "a", "b"], "pipe"),
            (["-c", "-T", "4", "a", "b"], "/dev/null"),
            (["-c", "--gzip", "a"], "pipe"),
            (["-c", "-", "a"], "pipe"),
        ]
        for args, output in cases:
            with self.subTest(args=args, output=output):
                with open(os.devnull, "wb") if output == "/dev/null" else tempfile.TemporaryFile() as sink:
                    run_options = {"stdout": sink} if output == "/dev/null" else {}
                    if output == "pipe":
                        result = subprocess.run([KLEX, "-v", *args], cwd=self.dir, input=a, capture_output=True,
                                                timeout=60)
                    else:
                        result = subprocess.run([KLEX, "-v", *args], cwd=self.dir, input=a, stderr=subprocess.PIPE,
                                                timeout=60, **run_options)
                self.assertEqual(result.returncode, OK, result.stderr)
                rows = self.sizes(result.stderr)
                names = [name for name in args if name in ("a", "b", "-")]
                self.assertEqual([row[0] for row in rows], [displayed if displayed != "-" else "stdin" for displayed in names])
                self.assertEqual([row[1] for row in rows], [len(a) if name in ("a", "-") else len(b) for name in names])
                if output == "pipe":
                    self.assertEqual(sum(row[2] for row in rows), len(result.stdout))
                elif "--gzip" not in args:
                    self.assertEqual([row[2] for row in rows], [alone["a" if n == "-" else n] for n in names])
                gzip_args = [arg for arg in args if arg not in ("--gzip", "-T", "4")]
                gzip_result = self.gzip("-v", *gzip_args, input=a)
                self.assertNotIn(b"?", gzip_result.stderr)
                self.assertIn(b"%", gzip_result.stderr)

    def test_decompression_from_a_pipe(self):
        data = self.sample("a").read_bytes()
        packed = self.klex("-c", "a").stdout
        rows = self.sizes(self.klex("-dv", input=packed).stderr)
        self.assertEqual(rows, [("stdin", len(packed), len(data))])
        self.file("a.quor", packed)
        rows = self.sizes(self.klex("-dcv", "a.quor").stderr)
        self.assertEqual(rows, [("a.quor", len(packed), len(data))])

    def test_a_failing_output_is_an_error(self):
        # /dev/full refuses every byte: the count does not hide it.
        self.sample("a")
        with open("/dev/full", "wb") as full:
            result = subprocess.run([KLEX, "-v", "-c", "a"], cwd=self.dir, stdout=full, stderr=subprocess.PIPE,
                                    timeout=60)
        self.assertEqual(result.returncode, ERROR)
        self.assertIn(b"No space left on device", result.stderr)
        with open("/dev/full", "wb") as full:
            self.assertEqual(subprocess.run(["gzip", "-v", "-c", "a"], cwd=self.dir, stdout=full,
                                            stderr=subprocess.DEVNULL, timeout=60).returncode, ERROR)


class Terminal(Workspace):
    """Under a pseudo-terminal, made by script(1)."""

    def under_pty(self, command):
        return subprocess.run(["script", "-qec", command, "/dev/null"], cwd=self.dir,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=60)

    def test_refuses_compressed_data_on_a_terminal(self):
        self.sample("a")
        for command in (f"'{KLEX}' < a", f"'{KLEX}' -c a", f"'{KLEX}' -d"):
            with self.subTest(command):
                result = self.under_pty(command + "; echo status=$?")
                self.assertIn(b"terminal", result.stdout)
                self.assertIn(b"status=1", result.stdout)
        self.assert_only_files("a")

    def test_progress_on_a_terminal(self):
        self.file("big", (CORPUS / "urls.10K").read_bytes() * 8)
        result = self.under_pty(f"'{KLEX}' -v -k big; echo status=$?")
        self.assertIn(b"status=0", result.stdout)
        self.assertIn(b"\r", result.stdout)
        self.assertIn(b"%", result.stdout)
        self.assertIn(b"created big.quor", result.stdout)

    def test_progress_when_reading_compressed_files(self):
        self.file("big", (CORPUS / "urls.10K").read_bytes() * 8)
        self.klex("-k", "big")
        (self.dir / "big").unlink()
        for args in ("-d -k", "-t", "-l"):
            with self.subTest(args):
                result = self.under_pty(f"'{KLEX}' -v {args} big.quor; echo status=$?")
                self.assertIn(b"status=0", result.stdout)
                # A live line: a carriage return that ends no line, then the share done.
                self.assertRegex(result.stdout, rb"\r[^\r\n]*big\.quor[^\r\n]*%")
                (self.dir / "big").unlink(missing_ok=True)


class StandardStreams(Workspace):
    def test_stdin_to_stdout(self):
        original = self.sample().read_bytes()
        compressed = self.klex(input=original).stdout
        self.assertTrue(compressed.startswith(QUOR_MAGIC))
        self.assertEqual(self.klex("-d", input=compressed).stdout, original)
        self.assertEqual(self.klex("-d", "-", input=compressed).stdout, original)
        self.assertEqual(self.klex("-t", input=compressed).stderr, b"")

    def test_stdout_option_keeps_input(self):
        original = self.sample("a").read_bytes()
        compressed = self.klex("-c", "a").stdout
        self.file("a.quor", compressed)
        self.assertEqual(self.klex("-dc", "a.quor").stdout, original)
        self.assert_only_files("a", "a.quor")


class ExistingOutput(Workspace):
    def test_not_replaced_without_force(self):
        self.sample("a")
        self.file("a.quor", b"keep me")
        result = self.klex("a", expect=WARNING)
        self.assertIn(b"a.quor", result.stderr)
        self.assertEqual((self.dir / "a.quor").read_bytes(), b"keep me")
        self.assert_only_files("a", "a.quor")
        self.klex("-q", "a", expect=WARNING)
        self.klex("-f", "a")
        self.assert_only_files("a.quor")

    def test_decompression_not_replacing_without_force(self):
        original = self.sample("a").read_bytes()
        self.klex("-k", "a")
        self.file("a", b"keep me")
        self.klex("-d", "a.quor", expect=WARNING)
        self.assertEqual((self.dir / "a").read_bytes(), b"keep me")
        self.klex("-df", "a.quor")
        self.assertEqual((self.dir / "a").read_bytes(), original)
        self.assert_only_files("a")


class FifoWriter:
    """Writes data into the FIFO at path from a thread, opening it as a shell redirection does
    (waiting for a reader); finish() lets the thread go even if no reader came."""

    def __init__(self, path, data):
        self.path = path
        self.thread = threading.Thread(target=self._write, args=(data,), daemon=True)
        self.thread.start()

    def _write(self, data):
        try:
            with open(self.path, "wb") as fifo:
                fifo.write(data)
        except BrokenPipeError:
            pass

    def finish(self):
        if self.thread.is_alive():  # no reader: be one, so that the writer's open returns
            fd = os.open(self.path, os.O_RDONLY | os.O_NONBLOCK)
            self.thread.join(10)
            os.close(fd)
        self.thread.join(10)


class SpecialFiles(Workspace):
    """FIFOs, devices, sockets and symbolic links. As gzip does, they are refused where an
    output would replace them, and read (the link followed, the device or FIFO read) where
    nothing is replaced: to standard output, testing, listing. Every case records gzip's exit
    status beside klex's, and gzip is run on it to check that."""

    DATA = b"special files are read as any reader reads them\n" * 200

    def setUp(self):
        super().setUp()
        os.mkfifo(self.dir / "fifo")
        import socket
        server = socket.socket(socket.AF_UNIX)
        self.addCleanup(server.close)
        server.bind(str(self.dir / "socket"))
        self.file("data", self.DATA)
        self.file("data.quor", self.klex("-c", "data").stdout)
        self.file("data.gz", gzip_module.compress(self.DATA))
        os.symlink("data.quor", self.dir / "link.quor")
        os.symlink("data.gz", self.dir / "link.gz")
        os.symlink("data", self.dir / "plain-link")

    def test_refused_where_an_output_would_replace_them(self):
        not_regular = "is not a directory or a regular file - ignored"
        cases = [  # operand, arguments, klex's status and message, gzip's status
            ("fifo", [], WARNING, not_regular, WARNING),
            ("fifo", ["-d"], WARNING, not_regular, WARNING),
            ("fifo", ["-f"], WARNING, not_regular, WARNING),
            ("/dev/null", [], WARNING, not_regular, WARNING),
            ("/dev/null", ["-d"], WARNING, not_regular, WARNING),
            ("/dev/null", ["-f"], WARNING, not_regular, WARNING),
            # gzip opens a socket before it looks, and fails (ENXIO); klex refuses it unopened.
            ("socket", [], WARNING, not_regular, ERROR),
            ("socket", ["-d"], WARNING, not_regular, ERROR),
            # gzip fails on the link (ELOOP); klex leaves it alone with a warning.
            ("plain-link", [], WARNING, "is a symbolic link", ERROR),
            ("link.quor", ["-d"], WARNING, "is a symbolic link", None),
            ("link.gz", ["-d"], None, None, ERROR),
        ]
        for name, args, status, message, gzip_status in cases:
            with self.subTest(name=name, args=args):
                if status is not None:
                    result = self.klex(*args, name, expect=status, timeout=20)
                    self.assertIn(message, result.stderr.decode())
                    self.assertEqual(result.stdout, b"")
                if gzip_status is not None:
                    self.gzip(*args, name.replace(".quor", ".gz"), expect=gzip_status)
        self.assert_only_files("fifo", "socket", "data", "data.quor", "data.gz", "link.quor", "link.gz", "plain-link")

    def test_read_where_nothing_is_replaced(self):
        quor, gz = (self.dir / "data.quor").read_bytes(), (self.dir / "data.gz").read_bytes()
        data = self.DATA
        # A FIFO's writer is waiting when the tool starts, as with `tool fifo & cmd > fifo`:
        # gzip opens a FIFO without waiting for a writer (with none yet it reads nothing), klex
        # waits as any reader does.
        cases = [  # arguments, operand, what a FIFO is fed (compressed: each tool's own), klex's
                   # status, its content (-c: once decompressed; -l: the uncompressed size), gzip's status
            (["-c"], "/dev/null", None, OK, b"", OK),
            (["-dc"], "/dev/null", None, ERROR, None, ERROR),  # both: unexpected end of file
            (["-t"], "/dev/null", None, ERROR, None, ERROR),
            (["-l"], "/dev/null", None, ERROR, None, ERROR),
            (["-c"], "socket", None, ERROR, None, ERROR),  # both: no such device or address
            (["-dc"], "socket", None, ERROR, None, ERROR),
            (["-t"], "socket", None, ERROR, None, ERROR),
            (["-l"], "socket", None, ERROR, None, ERROR),
            (["-c"], "fifo", "plain", OK, data, OK),
            (["-dc"], "fifo", "compressed", OK, data, OK),
            (["-t"], "fifo", "compressed", OK, b"", OK),
            (["-l"], "fifo", "compressed", OK, len(data), OK),
            (["-dc"], "link.quor", None, OK, data, OK),
            (["-t"], "link.quor", None, OK, b"", OK),
            (["-l"], "link.quor", None, OK, len(data), OK),
            (["-c"], "plain-link", None, OK, data, OK),
        ]
        for args, name, feed, status, content, gzip_status in cases:
            with self.subTest(args=args, name=name):
                for tool, packed in (("klex", quor), ("gzip", gz)):
                    writer = FifoWriter(self.dir / name, data if feed == "plain" else packed) if feed else None
                    try:
                        if tool == "klex":
                            result = self.klex(*args, name, expect=status, timeout=20)
                        else:
                            self.gzip(*args, name.replace(".quor", ".gz"), expect=gzip_status)
                    finally:
                        if writer:
                            writer.finish()
                    if tool == "gzip" or status != OK:
                        continue
                    if args == ["-c"]:
                        self.assertEqual(self.klex("-d", input=result.stdout).stdout, content)
                    elif args == ["-l"]:
                        self.assertEqual(result.stdout.decode().splitlines()[1].split()[1], str(content))
                    else:
                        self.assertEqual(result.stdout, content)

    @unittest.skipUnless(Path("/usr/share/doc/optipng/history.txt.gz").is_symlink(), "needs optipng's docs")
    def test_a_packaged_link(self):
        # Debian's documentation links: zcat reads them, and so does klex -dc.
        link = "/usr/share/doc/optipng/history.txt.gz"
        expected = subprocess.run(["zcat", link], capture_output=True, check=True).stdout
        self.assertEqual(self.klex("-dc", link).stdout, expected)
        self.klex("-t", link)
        self.gzip("-t", link)

    def test_standard_input_named_and_pipes_by_descriptor(self):
        quor = (self.dir / "data.quor").read_bytes()
        gz = (self.dir / "data.gz").read_bytes()
        # /dev/stdin on a pipe, and a pipe passed as /dev/fd/N (what <(command) gives).
        for tool, packed in (("klex", quor), ("gzip", gz)):
            with self.subTest(tool=tool):
                run = self.klex if tool == "klex" else self.gzip
                self.assertEqual(run("-dc", "/dev/stdin", input=packed).stdout, self.DATA)
                read_end, write_end = os.pipe()
                writer = threading.Thread(target=lambda: (os.write(write_end, packed), os.close(write_end)))
                writer.start()
                try:
                    result = run("-dc", f"/dev/fd/{read_end}", pass_fds=(read_end,))
                finally:
                    writer.join()
                    os.close(read_end)
                self.assertEqual(result.stdout, self.DATA)
        script = f"'{KLEX}' -c <(printf 'process substitution') | '{KLEX}' -dc"
        self.assertEqual(subprocess.run(["bash", "-c", script], capture_output=True, check=True,
                                        timeout=60).stdout, b"process substitution")

    def test_inside_directories_only_regular_files(self):
        # -r means the regular files of a directory, also with -c; gzip reads the FIFO (as empty,
        # without waiting) and exits 0.
        (self.dir / "tree").mkdir()
        os.mkfifo(self.dir / "tree/fifo")
        self.file("tree/file", b"regular")
        result = self.klex("-rc", "tree", expect=WARNING, timeout=20)
        self.assertIn(b"tree/fifo is not a directory or a regular file", result.stderr)
        self.assertEqual(self.klex("-d", input=result.stdout).stdout, b"regular")
        self.gzip("-rc", "tree", expect=OK)

    def test_standard_input_may_be_a_pipe(self):
        self.assertEqual(self.klex("-dc", input=self.klex("-c", input=b"piped").stdout).stdout, b"piped")


class Replacement(Workspace):
    """What has to hold before an input is removed."""

    def test_hard_linked_input_kept_unless_forced(self):
        original = self.sample("a").read_bytes()
        self.klex("-k", "a")
        (self.dir / "a").unlink()
        os.link(self.dir / "a.quor", self.dir / "other-name.quor")
        result = self.klex("-d", "a.quor", expect=WARNING)
        self.assertIn(b"other link", result.stderr)
        self.assert_only_files("a.quor", "other-name.quor")
        self.klex("-dk", "a.quor")
        (self.dir / "a").unlink()
        self.klex("-df", "a.quor")
        self.assert_only_files("a", "other-name.quor")
        self.assertEqual((self.dir / "a").read_bytes(), original)
        # Compression refuses the same way.
        os.link(self.dir / "a", self.dir / "b")
        self.klex("a", expect=WARNING)
        self.assert_only_files("a", "b", "other-name.quor")

    def traced(self, *args):
        """The calls that place outputs and remove inputs, and the syncs, in order."""
        log = self.dir.parent / (self.dir.name + ".strace")  # outside the directory it watches
        self.addCleanup(log.unlink, missing_ok=True)
        calls_traced = "trace=fsync,fdatasync,syncfs,sync,rename,renameat,renameat2,unlink,unlinkat"
        # LeakSanitizer cannot run under ptrace.
        env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
        subprocess.run(["strace", "-f", "-qq", "-o", log, "-e", calls_traced, KLEX, *args],
                       cwd=self.dir, env=env, check=True, capture_output=True, timeout=60)
        return [line.split(None, 1)[1] for line in log.read_text().splitlines()]

    @unittest.skipUnless(shutil.which("strace"), "needs strace")
    def test_outputs_synced_before_their_inputs_are_removed(self):
        # By default the outputs of a batch reach the disk together (one syncfs) before any of
        # their inputs goes; --synchronous (gzip's name) syncs each output and its directory
        # before its input goes; --no-sync (gzip's default) leaves it to the system. gzip
        # --synchronous, like klex's, syncs before each removal.
        cases = [  # arguments, outputs, inputs, the syncs expected: (before the first rename,
                   # between the renames and the first removal) as (fsyncs, syncfs calls)
            (["a", "b", "c"], ["a.quor", "b.quor", "c.quor"], ["a", "b", "c"], (0, 0), (0, 1)),
            (["-d", "a.quor", "b.quor", "c.quor"], ["a", "b", "c"], ["a.quor", "b.quor", "c.quor"], (0, 0), (0, 1)),
            (["--synchronous", "a"], ["a.quor"], ["a"], (1, 0), (1, 0)),
            (["--synchronous", "-d", "a.quor"], ["a"], ["a.quor"], (1, 0), (1, 0)),
            (["--no-sync", "a", "b"], ["a.quor", "b.quor"], ["a", "b"], (0, 0), (0, 0)),
            (["-k", "a"], ["a.quor"], [], (0, 0), (0, 0)),  # nothing removed: nothing to sync
        ]
        for args, outputs, inputs, before, between in cases:
            with self.subTest(args=args):
                for path in self.dir.iterdir():
                    path.unlink()
                for name in ("a", "b", "c"):
                    self.sample(name)
                if "-d" in args:
                    self.klex("--no-sync", "a", "b", "c")
                calls = self.traced(*args)
                renamed = [i for i, call in enumerate(calls) if call.startswith("rename")
                           and any(f'"{output}"' in call for output in outputs)]
                removed = [i for i, call in enumerate(calls) if call.startswith("unlink")
                           and any(f'"{name}"' in call for name in inputs)]
                self.assertEqual((len(renamed), len(removed)), (len(outputs), len(inputs)), calls)
                first_removal = removed[0] if removed else len(calls)

                def syncs(low, high):
                    window = calls[low:high]
                    return (sum(call.startswith(("fsync", "fdatasync")) for call in window),
                            sum(call.startswith("syncfs") for call in window))

                self.assertEqual(syncs(0, renamed[0]), before, calls)
                if args[0] == "--synchronous":  # its directory, after its own rename
                    self.assertEqual(syncs(renamed[0] + 1, first_removal), between, calls)
                elif args[0] == "--no-sync":
                    self.assertEqual(syncs(0, len(calls)), (0, 0), calls)
                else:  # the batch: every rename, then the sync, then the removals
                    self.assertLess(renamed[-1], first_removal, calls)
                    self.assertEqual(syncs(renamed[-1] + 1, first_removal), between, calls)
                    self.assertEqual(syncs(0, len(calls)), between, calls)
        gzip_calls = [call for call in self.traced_gzip("--synchronous")]
        self.assertTrue(any(call.startswith("fsync") for call in gzip_calls), gzip_calls)

    def traced_gzip(self, *args):
        self.sample("g")
        log = self.dir.parent / (self.dir.name + ".gzip-strace")
        self.addCleanup(log.unlink, missing_ok=True)
        subprocess.run(["strace", "-f", "-qq", "-o", log, "-e", "trace=fsync,fdatasync,syncfs,unlink,unlinkat",
                        "gzip", *args, "g"], cwd=self.dir, check=True, capture_output=True, timeout=60)
        return [line.split(None, 1)[1] for line in log.read_text().splitlines()]

    def test_a_signal_undoes_the_batch(self):
        # A file size limit makes the kernel send SIGXFSZ while the third output is written: the
        # two before it, complete but not yet synced, go, and every input stays as it was.
        import resource
        limit = 256 * 1024
        for name in ("a", "b"):
            self.sample(name)
        self.file("c", os.urandom(1 << 20))

        def limit_file_size():
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

        result = subprocess.run([KLEX, "a", "b", "c"], cwd=self.dir, preexec_fn=limit_file_size,
                                capture_output=True, timeout=60)
        self.assertNotEqual(result.returncode, 0)
        self.assert_only_files("a", "b", "c")
        # --synchronous and --no-sync remove each input at once, as gzip does.
        for mode in ("--synchronous", "--no-sync"):
            with self.subTest(mode):
                subprocess.run([KLEX, mode, "a", "b", "c"], cwd=self.dir, preexec_fn=limit_file_size,
                               capture_output=True, timeout=60)
                self.assert_only_files("a.quor", "b.quor", "c")
                self.klex("-d", "a.quor", "b.quor")

    def test_an_input_waiting_for_its_batch_is_gone(self):
        # Named twice: the second time it has been replaced already, for gzip as for klex.
        for tool, suffix in (("klex", ".quor"), ("gzip", ".gz")):
            with self.subTest(tool):
                self.sample("twice")
                run = self.klex if tool == "klex" else self.gzip
                result = run("twice", "twice", expect=ERROR)
                self.assertIn(b"twice: No such file or directory", result.stderr)
                self.assert_only_files("twice" + suffix)
                (self.dir / ("twice" + suffix)).unlink()
        # A tree named twice over: what the first pass replaced is not seen again.
        (self.dir / "tree/sub").mkdir(parents=True)
        self.file("tree/sub/x", b"x" * 1000)
        self.assertEqual(self.klex("-r", "tree", "tree/sub").stderr, b"")
        self.assertEqual(sorted(p.name for p in (self.dir / "tree/sub").iterdir()), ["x.quor"])
        # Another hard link to a replaced input is a file of its own (-f replaces linked inputs).
        self.sample("linked")
        os.link(self.dir / "linked", self.dir / "other")
        self.klex("-f", "linked", "other")
        self.assertEqual(sorted(p.name for p in self.dir.iterdir() if p.is_file()), ["linked.quor", "other.quor"])


class Recursive(Workspace):
    def test_directories_at_every_depth(self):
        (self.dir / "tree/sub/deeper").mkdir(parents=True)
        contents = {"tree/a": b"a" * 1000, "tree/sub/b": b"b" * 2000, "tree/sub/deeper/c": b"c" * 3000}
        for name, data in contents.items():
            self.file(name, data)
        self.file("tree/sub/old.quor", self.klex("-c", input=b"old").stdout)
        # Files already compressed are passed over in silence inside a directory.
        self.assertEqual(self.klex("-r", "tree").stderr, b"")
        for name in contents:
            self.assertFalse((self.dir / name).exists())
            self.assertTrue((self.dir / (name + ".quor")).exists())
        self.file("tree/plain.txt", b"left alone")
        self.assertEqual(self.klex("-dr", "tree/").stderr, b"")
        for name, data in contents.items():
            self.assertEqual((self.dir / name).read_bytes(), data)
        self.assertEqual((self.dir / "tree/sub/old").read_bytes(), b"old")
        self.assertEqual((self.dir / "tree/plain.txt").read_bytes(), b"left alone")
        # Without -r a directory is a warning, and named files keep their warnings.
        self.assertIn(b"is a directory", self.klex("tree", expect=WARNING).stderr)
        self.assertIn(b"unknown suffix", self.klex("-d", "tree/plain.txt", expect=WARNING).stderr)

    def test_listing_and_testing(self):
        (self.dir / "tree").mkdir()
        self.file("tree/x.quor", self.klex("-c", input=b"x" * 500).stdout)
        self.file("tree/y.gz", gzip_module.compress(b"y" * 700))
        self.klex("-tr", "tree")
        rows = self.klex("-lr", "tree").stdout.decode().splitlines()
        self.assertEqual(rows[-1].split()[1], "1200")


class Suffixes(Workspace):
    def test_tar_archive_suffixes(self):
        data = b"tar archive bytes\n" * 100
        for name, member in (("a.tgz", gzip_module.compress(data)), ("b.taz", gzip_module.compress(data)),
                             ("c.tgz", self.klex("-c", input=data).stdout)):
            with self.subTest(name):
                self.file(name, member)
                self.klex("-d", name)
                self.assertEqual((self.dir / (name[0] + ".tar")).read_bytes(), data)
        self.assert_only_files("a.tar", "b.tar", "c.tar")


class Attributes(Workspace):
    def test_mode_and_times_kept_both_ways(self):
        path = self.sample("a")
        os.chmod(path, 0o640)
        os.utime(path, ns=(1_000_000_000_123, 1_500_000_000_456_789_000))
        before = path.stat()
        for args, result in ((["a"], "a.quor"), (["-d", "a.quor"], "a")):
            self.klex(*args)
            after = (self.dir / result).stat()
            self.assertEqual(stat.S_IMODE(after.st_mode), 0o640)
            self.assertEqual(after.st_mtime_ns, before.st_mtime_ns)
            self.assertEqual(after.st_atime_ns, before.st_atime_ns)

    def test_keep_option(self):
        self.sample("a")
        self.klex("-k", "a")
        self.assert_only_files("a", "a.quor")
        (self.dir / "a").unlink()
        self.klex("-dk", "a.quor")
        self.assert_only_files("a", "a.quor")


class CommandLine(Workspace):
    def test_help_and_version(self):
        self.assertIn(b"Usage: klex", self.klex("--help").stdout)
        self.assertIn(b"klex", self.klex("--version").stdout)

    def test_help_examples_work(self):
        # Each example of --help, run by a shell with klex on its PATH on the files it names.
        text = self.klex("--help").stdout.decode()
        examples = text.split("Examples:\n")[1].split("\n\n")[0].splitlines()
        self.assertGreaterEqual(len(examples), 2)
        bin_dir = self.dir / "bin"
        bin_dir.mkdir()
        os.symlink(KLEX, bin_dir / "klex")
        os.symlink("/bin/cat", bin_dir / "less")  # the pager, without a terminal
        self.file("big.tar", (CORPUS / "html_x_4").read_bytes())
        self.file("logs.quor", self.klex("-c", input=b"log line\n" * 100).stdout)
        (self.dir / "dir").mkdir()
        self.file("dir/file", b"archived")
        env = dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}")
        for line in examples:
            command = re.split(r"\s{2,}", line.strip())[0]
            with self.subTest(command):
                result = subprocess.run(["bash", "-o", "pipefail", "-c", command], cwd=self.dir, env=env,
                                        capture_output=True, timeout=60)
                self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue((self.dir / "big.tar.quor").is_file())
        listing = subprocess.run(["tar", "-I", KLEX, "-tf", "dir.tar.quor"], cwd=self.dir, capture_output=True,
                                 check=True).stdout
        self.assertIn(b"dir/file", listing)

    def test_usage_errors(self):
        for args in (["--no-such-option"], ["-y"], [f"--level={max_level() + 1}"],
                     ["--gzip", "--level=10"], ["--level=x"], ["-S"], ["-S", ""]):
            with self.subTest(args=args):
                self.assertIn(b"--help", self.klex(*args, expect=ERROR).stderr)

    def test_operands_left_alone_are_warnings(self):
        self.file("a.quor", b"")
        (self.dir / "dir").mkdir()
        self.file("name.txt", b"")
        os.symlink("name.txt", self.dir / "link")
        for args in (["a.quor"], ["dir"], ["-d", "name.txt"], ["link"]):
            with self.subTest(args=args):
                self.assertNotEqual(self.klex(*args, expect=WARNING).stderr, b"")
                self.assertEqual(self.klex("-q", *args, expect=WARNING).stderr, b"")
        self.assert_only_files("a.quor", "dir", "name.txt", "link")

    def test_levels_change_the_output(self):
        data = (CORPUS / "lcet10.txt").read_bytes()
        fast = self.klex("-1", input=data).stdout
        best = self.klex("--best", input=data).stdout
        self.assertLess(len(best), len(fast))
        self.assertEqual(self.klex("-d", input=best).stdout, data)

    def test_inherited_level_variable_does_not_override_the_command_line(self):
        data = (CORPUS / "lcet10.txt").read_bytes()
        env = dict(os.environ, _QUOR_COMPRESSION_LEVEL="1")
        fast = self.klex("-1", input=data).stdout
        asked_best = self.klex("-9", input=data, env=env).stdout
        self.assertLess(len(asked_best), len(fast))

    def test_summary_line_per_file_when_not_a_terminal(self):
        self.sample("a")
        self.file("b", b"b" * 10)
        lines = self.klex("-v", "a", "b").stderr.decode().splitlines()
        self.assertEqual(len(lines), 2)
        self.assertTrue(lines[0].startswith("a: ") and "replaced with a.quor" in lines[0])
        self.assertTrue(lines[1].startswith("b: ") and "replaced with b.quor" in lines[1])


class GzipSpellings(Workspace):
    """Options as gzip scripts write them. Each case runs gzip beside klex, with the same
    arguments on the same kind of file, and records both statuses."""

    def test_options_and_abbreviations(self):
        data = (CORPUS / "alice29.txt").read_bytes()
        self.file("plain", data)
        self.file("packed.quor", self.klex("-c", "plain").stdout)
        self.file("packed.gz", gzip_module.compress(data))
        cases = [  # arguments, operand (packed: each tool's compressed file), klex's status, gzip's
            (["-N", "-c"], "plain", OK, OK),
            (["--name", "-c"], "plain", OK, OK),
            (["-n", "-c"], "plain", OK, OK),
            (["-dNc"], "packed", OK, OK),
            (["-d", "--name", "-c"], "packed", OK, OK),
            (["--decomp", "-c"], "packed", OK, OK),
            (["--decompress", "--std"], "packed", OK, OK),
            (["-d", "--to"], "packed", OK, OK),  # --to-stdout
            (["--fa", "--st"], "plain", OK, OK),
            (["--synchronous", "-c"], "plain", OK, OK),
            (["--s", "-c"], "plain", ERROR, ERROR),  # ambiguous: --stdout, --suffix, ...
            (["--bogus"], "plain", ERROR, ERROR),
            (["--stdout=yes"], "plain", ERROR, ERROR),
            # gzip has one option that begins so (--no-name); klex has --no-sync too.
            (["--no", "-c"], "plain", ERROR, OK),
        ]
        for args, operand, status, gzip_status in cases:
            with self.subTest(args=args):
                result = self.klex(*args, "packed.quor" if operand == "packed" else operand, expect=status)
                if status == ERROR:
                    self.assertIn(b"--help", result.stderr)
                elif operand == "packed":
                    self.assertEqual(result.stdout, data)
                else:
                    self.assertEqual(self.klex("-d", input=result.stdout).stdout, data)
                self.gzip(*args, "packed.gz" if operand == "packed" else operand, expect=gzip_status)
        self.assert_only_files("plain", "packed.quor", "packed.gz")

    def test_name_restores_what_a_gzip_header_stores(self):
        # gzip -N stores the name and time; -dN gives them back, in the input's directory.
        data = b"stored name and time\n" * 100
        (self.dir / "src").mkdir()
        source = self.file("src/original.txt", data)
        os.utime(source, (1_600_000_000, 1_600_000_000))
        packed = subprocess.run(["gzip", "-N", "-c", source], capture_output=True, check=True).stdout
        for tool in ("klex", "gzip"):
            with self.subTest(tool):
                (self.dir / tool).mkdir()
                self.file(f"{tool}/renamed.gz", packed)
                run = self.klex if tool == "klex" else self.gzip
                listed = run("-lN", f"{tool}/renamed.gz").stdout.decode().splitlines()[1].split()[-1]
                self.assertEqual(listed, f"{tool}/original.txt")
                run("-dN", f"{tool}/renamed.gz")
                restored = self.dir / tool / "original.txt"
                self.assertEqual(restored.read_bytes(), data)
                self.assertEqual(restored.stat().st_mtime, 1_600_000_000)
                self.assertEqual(sorted(p.name for p in (self.dir / tool).iterdir()), ["original.txt"])
                # Without -N the name comes from the file's own.
                self.file(f"{tool}/renamed.gz", packed)
                run("-d", f"{tool}/renamed.gz")
                self.assertEqual((self.dir / tool / "renamed").read_bytes(), data)

    def test_names_that_select_the_operation(self):
        # zcat and gunzip are gzip by other names; klexcat and unklex are klex's.
        data = b"called by another name\n" * 300
        for tool, cat, un in (("klex", "klexcat", "unklex"), ("gzip", "zcat", "gunzip")):
            with self.subTest(tool):
                (self.dir / tool).mkdir()
                if tool == "klex":
                    for name in (cat, un):
                        os.symlink(KLEX, self.dir / tool / name)
                    packed = self.klex("-c", input=data).stdout
                    cat, un, suffix = self.dir / tool / cat, self.dir / tool / un, ".quor"
                else:
                    cat, un, suffix = shutil.which(cat), shutil.which(un), ".gz"
                    packed = gzip_module.compress(data)
                self.file(f"{tool}/file{suffix}", packed)
                self.assertEqual(self.klex(f"{tool}/file{suffix}", program=cat).stdout, data)
                self.assertEqual(self.klex(input=packed, program=cat).stdout, data)
                self.assertTrue((self.dir / tool / f"file{suffix}").exists())
                self.klex(f"{tool}/file{suffix}", program=un)
                self.assertEqual((self.dir / tool / "file").read_bytes(), data)
                self.assertFalse((self.dir / tool / f"file{suffix}").exists())
                self.klex("-t", input=packed, program=un)


class EnvironmentOptions(Workspace):
    """KLEX_OPT holds default options, read before the command line, as xz reads XZ_OPT."""

    def test_options_before_the_command_line(self):
        data = (CORPUS / "lcet10.txt").read_bytes()
        self.file("a", data)
        fast, best = (self.klex(level, "-c", "a").stdout for level in ("-1", "-9"))
        cases = [  # KLEX_OPT, arguments, status, what standard output holds
            ("-9", ["-c", "a"], OK, best),
            ("-9", ["-1", "-c", "a"], OK, fast),  # the command line comes after, and wins
            ("  -c\t-1 ", ["a"], OK, fast),
            ("--level=9 --std", ["a"], OK, best),
            ("-k", ["-9", "-c", "a"], OK, best),
            ("a", ["-c"], ERROR, b""),  # options only
            ("--bogus", ["-c", "a"], ERROR, b""),
        ]
        for variable, args, status, output in cases:
            with self.subTest(KLEX_OPT=variable, args=args):
                result = self.klex(*args, expect=status, env=dict(os.environ, KLEX_OPT=variable))
                self.assertEqual(result.stdout, output)
                if status == ERROR:
                    self.assertIn(b"KLEX_OPT" if variable == "a" else b"--bogus", result.stderr)
        self.assert_only_files("a")
        # xz does the same with XZ_OPT: the command line wins.
        if shutil.which("xz"):
            env = dict(os.environ, XZ_OPT="-0")
            small = subprocess.run(["xz", "-9", "-c", "a"], cwd=self.dir, env=env, capture_output=True, check=True)
            plain = subprocess.run(["xz", "-9", "-c", "a"], cwd=self.dir, capture_output=True, check=True)
            self.assertEqual(small.stdout, plain.stdout)

    @unittest.skipIf(SANITIZED, "an ASan-built libklex cannot be preloaded into an uninstrumented program")
    def test_run_is_left_alone(self):
        script = 'printf %s "$KLEX_COMPRESSION"'
        env = dict(os.environ, KLEX_OPT="-9 -v")
        self.assertEqual(self.klex("run", "sh", "-c", script, env=env).stdout, b"zlib")


class Threads(Workspace):
    """-T N compresses and decompresses on N threads; the bytes are the same for every N, the
    default included."""

    def corpus_concatenated(self):
        # About 2.9 MiB: several blocks and more than one stretch between fresh starts.
        return self.file("all", b"".join(p.read_bytes() for p in corpus_files()))

    @staticmethod
    def marks_fresh_starts(frame):
        """Bit 4 of the block-size byte (docs/frame-format.md): only frames coded by workers set it."""
        single_block = frame[4] & 0x04
        return not single_block and bool(frame[5] & 0x10)

    def test_output_does_not_depend_on_the_thread_count(self):
        data = self.corpus_concatenated().read_bytes()
        one = self.klex("-c", "-T", "1", "all").stdout
        self.assertTrue(one.startswith(QUOR_MAGIC))
        self.assertTrue(self.marks_fresh_starts(one), "the thread count did not reach the codec")
        # -p and --processes are pigz's spelling of -T.
        for args in (["-T", "4"], ["-T4"], ["--threads=2"], ["--threads", "3"], ["-T", "0"], [], ["-p", "4"],
                     ["-p2"], ["--processes=3"], ["--proc", "2"]):
            with self.subTest(args=args):
                self.assertEqual(self.klex("-c", *args, "all").stdout, one)
        self.assertEqual(self.klex("-d", input=self.klex("-c", "-T", "4", "all").stdout).stdout, data)

    def test_files_and_levels(self):
        data = self.corpus_concatenated().read_bytes()
        for level in ("-1", "--level=-3", "-9"):
            with self.subTest(level=level):
                one = self.klex("-c", level, "-T", "1", "all").stdout
                self.klex("-k", "-f", level, "-T", "4", "all")
                self.assertEqual((self.dir / "all.quor").read_bytes(), one)
                self.assertEqual(self.klex("-dc", "all.quor").stdout, data)

    def test_every_core_compresses_standard_input(self):
        data = self.corpus_concatenated().read_bytes()
        packed = self.klex("-T", "0", input=data).stdout
        self.assertEqual(self.klex("-d", "-T", "0", input=packed).stdout, data)

    def test_gzip_members_are_written_on_one_thread(self):
        data = self.corpus_concatenated().read_bytes()
        member = self.klex("--gzip", "-T", "4", "-c", "all").stdout
        self.assertEqual(member, self.klex("--gzip", "-c", "all").stdout)
        self.assertEqual(gzip_module.decompress(member), data)

    def test_decompression_on_several_threads(self):
        """-d and -t with -T N decode frames that mark fresh starts on N threads: the same bytes."""
        data = self.corpus_concatenated().read_bytes()
        packed = self.klex("-c", "-6", "all").stdout + self.klex("-c", "-1", "-T", "3", "all").stdout
        self.file("two.quor", packed)
        for args in (["-T", "1"], ["-T", "2"], ["-T8"], ["--threads=0"], []):
            with self.subTest(args=args):
                self.assertEqual(self.klex("-dc", *args, "two.quor").stdout, data + data)
                self.klex("-t", *args, "two.quor")
        self.assertEqual(self.klex("-d", "-T", "4", input=packed).stdout, data + data)

    def test_damage_found_on_several_threads(self):
        data = self.corpus_concatenated().read_bytes()
        packed = bytearray(self.klex("-c", "-6", "all").stdout)
        for i in range(len(packed) // 3, len(packed) // 3 + 64):
            packed[i] ^= 0x55
        self.file("bad.quor", bytes(packed))
        self.file("cut.quor", bytes(packed[: len(packed) // 2]))
        for name in ("bad.quor", "cut.quor"):
            with self.subTest(name=name):
                one = self.klex("-dc", "-T", "1", name, expect=ERROR)
                several = self.klex("-dc", "-T", "4", name, expect=ERROR)
                self.assertEqual(several.stderr, one.stderr)
                # Each delivers only good content before the error; how much depends on where the
                # decoder (and, with threads, each piece) stood when the error came.
                self.assertEqual(one.stdout, data[: len(one.stdout)])
                self.assertEqual(several.stdout, data[: len(several.stdout)])
                self.klex("-t", "-T", "4", name, expect=ERROR)

    @unittest.skipUnless(shutil.which("strace") and shutil.which("taskset"), "needs strace and taskset")
    def test_every_processor_means_those_the_process_may_use(self):
        # -T 0 under an affinity of two processors starts as many threads as -T 2.
        data = self.corpus_concatenated()
        log = self.dir.parent / (self.dir.name + ".threads")
        self.addCleanup(log.unlink, missing_ok=True)
        env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")

        def threads_started(*args):
            subprocess.run(["taskset", "-c", "0,1", "strace", "-f", "-qq", "-o", log, "-e", "trace=clone,clone3",
                            KLEX, "-c", *args, data], env=env, check=True, capture_output=True, timeout=120)
            return sum(1 for line in log.read_text().splitlines() if "clone" in line)

        self.assertEqual(threads_started("-T", "0"), threads_started("-T", "2"))
        self.assertNotEqual(threads_started("-T", "0"), threads_started("-T", "3"))

    def test_bad_counts_are_usage_errors(self):
        self.sample()
        for args in (["-T", "257"], ["-T", "x"], ["-T", "-1"], ["--threads="], ["-T"], ["run", "-T", "2", "true"],
                     ["-p", "x"], ["-p"], ["--processes=257"]):
            with self.subTest(args=args):
                self.assertIn(b"--help", self.klex(*args, "sample.txt", expect=ERROR).stderr)


def generated_text(lines=200000, seed=7):
    """Words in random order, numbered lines: text that compresses like prose, about 8 MB."""
    import random
    rng = random.Random(seed)
    words = ["frame", "block", "window", "rolling", "sum", "cut", "point", "fresh", "start", "match",
             "literal", "offset", "length", "table", "stream", "header", "checksum", "worker", "thread"]
    return [" ".join(rng.choice(words) for _ in range(rng.randint(4, 14))) + f" {i}\n" for i in range(lines)]


def shared_ends(old, new):
    """How much of old the longest common prefix and suffix of old and new cover, together."""
    limit = min(len(old), len(new))
    prefix = 0
    while prefix < limit and old[prefix] == new[prefix]:
        prefix += 1
    suffix = 0
    while suffix < limit - prefix and old[-1 - suffix] == new[-1 - suffix]:
        suffix += 1
    return (prefix + suffix) / len(old)


class ParallelGzip(Workspace):
    """--gzip codes 128 KiB pieces on -T N threads into one gzip member: the same bytes for every
    N, read by gzip, pigz and Python, near a single stream's size; klex -d reads a whole member at
    once and the rest as usual."""

    PIECE = 128 * 1024

    def inputs(self):
        text = b"".join(p.read_bytes() for p in corpus_files())
        sizes = (0, 1, self.PIECE - 1, self.PIECE, self.PIECE + 1, 3 * self.PIECE)
        return {f"size{n}": text[:n] for n in sizes} | {"all": text}

    def test_same_member_for_every_thread_count(self):
        for name, data in self.inputs().items():
            self.file(name, data)
            for level in ("-1", "-2", "-3", "-6", "-9", "-0"):
                with self.subTest(name=name, level=level):
                    one = self.klex("--gzip", level, "-c", "-T", "1", name).stdout
                    for args in (["-T", "3"], ["-T", "8"], ["-T", "0"], []):
                        self.assertEqual(self.klex("--gzip", level, "-c", *args, name).stdout, one)
                    self.assertEqual(gzip_module.decompress(one), data)
                    for reader in (["gzip", "-dc"], ["pigz", "-dc"]):
                        out = subprocess.run(reader, input=one, capture_output=True, check=True).stdout
                        self.assertEqual(out, data)
                    self.assertEqual(self.klex("-d", input=one).stdout, data)

    def test_size_within_a_percent_of_a_single_zlib_member(self):
        # Levels 1 and 2 are ISA-L's, the others zlib's.
        data = self.inputs()["all"]
        self.file("all", data)
        for level in (1, 2, 6, 9):
            with self.subTest(level=level):
                parallel = len(self.klex("--gzip", f"-{level}", "-c", "-T", "4", "all").stdout)
                self.assertLess(parallel, len(gzip_module.compress(data, level)) * 1.01)

    def test_decompression_of_files_with_more_after_the_first_member(self):
        data = self.inputs()["all"]
        first = gzip_module.compress(data, 6)
        second = gzip_module.compress(b"second member", 6)
        damaged = bytearray(first)
        damaged[-8] ^= 1  # the crc32
        cases = {  # name: bytes, klex's status, content
            "one.gz": (first, OK, data),
            "two.gz": (first + second, OK, data + b"second member"),
            "garbage.gz": (first + b"garbage", WARNING, data),
            "damaged.gz": (bytes(damaged), ERROR, None),
        }
        for name, (compressed, status, content) in cases.items():
            with self.subTest(name=name):
                self.file(name, compressed)
                out = self.klex("-dc", name, expect=status)
                if content is not None:
                    self.assertEqual(out.stdout, content)
                else:
                    self.assertIn(b"incorrect data check", out.stderr)


class Rsyncable(Workspace):
    """--rsyncable starts the output afresh at points the content chooses, so that a change in
    the input changes the output only near it, whatever the thread count."""

    # (name, options, how a compressed output decodes, bytes at its end that sum up the whole
    # input and so change with any change: the gzip trailer)
    FORMATS = [
        ("quor", [], None, 0),
        ("gzip", ["--gzip"], gzip_module.decompress, 8),
    ]

    def setUp(self):
        super().setUp()
        self.lines = generated_text()

    def text(self, lines):
        return "".join(lines).encode()

    def test_round_trip(self):
        zeros_then_text = bytes(3 << 20) + self.text(self.lines[:20000])
        inputs = {
            "empty": b"",
            "one byte": b"x",
            "corpus": b"".join(p.read_bytes() for p in corpus_files()),
            "zeros then text": zeros_then_text,
            "generated text": self.text(self.lines),
            "random": os.urandom(1 << 20),
        }
        for name, options, decode, _ in self.FORMATS:
            for label, data in inputs.items():
                with self.subTest(format=name, input=label):
                    packed = self.klex("-c", "--rsyncable", *options, input=data).stdout
                    self.assertEqual(self.klex("-d", input=packed).stdout, data)
                    if decode:
                        self.assertEqual(decode(packed), data)

    def test_same_bytes_for_every_thread_count(self):
        self.file("text", self.text(self.lines))
        one = self.klex("-c", "--rsyncable", "-T", "1", "text").stdout
        for args in (["-T", "4"], ["-T", "0"], ["-T2"]):
            with self.subTest(args=args):
                self.assertEqual(self.klex("-c", "--rsyncable", *args, "text").stdout, one)
        self.klex("--rsyncable", "-T", "4", "-k", "text")
        self.assertEqual((self.dir / "text.quor").read_bytes(), one)

    def test_a_change_in_the_middle_changes_little_of_the_output(self):
        middle = len(self.lines) // 2
        changes = {
            "line replaced": self.lines[:middle] + ["a line that was not there before\n"] + self.lines[middle + 1:],
            # Everything after moves: cuts at fixed offsets would all change.
            "line inserted": self.lines[:middle] + ["an inserted line\n"] + self.lines[middle:],
            "line removed": self.lines[:middle] + self.lines[middle + 1:],
        }
        old = self.text(self.lines)
        for name, options, _, trailer in self.FORMATS:
            def packed(data, *more):
                out = self.klex("-c", *options, *more, input=data).stdout
                return out[: len(out) - trailer]
            old_packed = packed(old, "--rsyncable")
            old_plain = packed(old)
            for label, lines in changes.items():
                with self.subTest(format=name, change=label):
                    new = self.text(lines)
                    self.assertGreaterEqual(shared_ends(old_packed, packed(new, "--rsyncable")), 0.9)
                    self.assertLess(shared_ends(old_plain, packed(new)), 0.7)

    @unittest.skipUnless(shutil.which("rsync"), "needs rsync")
    def test_rsync_sends_little_of_an_updated_file(self):
        middle = len(self.lines) // 2
        old = self.file("old", self.text(self.lines))
        new = self.file("new", self.text(self.lines[:middle] + ["changed\n"] + self.lines[middle + 1:]))
        for args in (["--rsyncable"], []):
            with self.subTest(args=args):
                self.klex("-k", "-f", *args, old, new)
                dest = self.dir / "dest"
                dest.mkdir(exist_ok=True)
                shutil.copyfile(self.dir / "old.quor", dest / "file.quor")
                # --ignore-times: the files may share a size and a second of modification.
                stats = subprocess.run(["rsync", "--ignore-times", "--no-whole-file", "--stats", self.dir / "new.quor",
                                        dest / "file.quor"], capture_output=True, text=True, check=True).stdout
                literal = int(re.search(r"Literal data: ([\d,]+)", stats).group(1).replace(",", ""))
                size = (self.dir / "new.quor").stat().st_size
                self.assertEqual((dest / "file.quor").read_bytes(), (self.dir / "new.quor").read_bytes())
                if args:
                    self.assertLess(literal, size * 0.1)
                else:
                    self.assertGreater(literal, size * 0.3)

    def test_in_the_help(self):
        self.assertIn(b"--rsyncable", self.klex("--help").stdout)


PYTHON_CLIENT = r"""
import gzip, sys, zlib
data = b"klex run test data\n" * 20000
packed = zlib.compress(data, 6)
assert zlib.decompress(packed) == data
stream = zlib.compressobj()
packed_stream = stream.compress(data) + stream.flush()
assert zlib.decompressobj().decompress(packed_stream) == data
packed_gzip = gzip.compress(data, mtime=0)
assert zlib.decompress(packed_gzip, 31) == data
sys.stdout.write(" ".join(p[:4].hex() for p in (packed, packed_stream, packed_gzip)))
"""

# Reads the file named by argv[1] (data argv[2] compressed some way) through zlib.decompress,
# with the windowBits of argv[3].
PYTHON_READER = r"""
import sys, zlib
packed, data = (open(name, "rb").read() for name in sys.argv[1:3])
assert zlib.decompress(packed, int(sys.argv[3])) == data, "decompressed data differ"
"""


@unittest.skipIf(SANITIZED, "an ASan-built libklex cannot be preloaded into an uninstrumented program")
class Run(Workspace):
    def test_what_each_mode_writes(self):
        zlib_stream, gzip_member = "789c", "1f8b"
        quor = QUOR_MAGIC.hex()
        cases = [  # arguments, then what zlib.compress, compressobj and gzip.compress write
            ([], zlib_stream, zlib_stream, gzip_member),
            (["--compress=zlib"], zlib_stream, zlib_stream, gzip_member),
            (["--compress=zlib-streams"], quor, quor, gzip_member),
            (["--compress=quor"], quor, quor, quor),
            (["--compress=quor", "-3"], quor, quor, quor),
        ]
        # A mode left in the environment does not count: the command line decides.
        env = dict(os.environ, KLEX_COMPRESSION="quor")
        for args, *expected in cases:
            with self.subTest(args=args):
                result = self.klex("run", *args, "--", sys.executable, "-c", PYTHON_CLIENT, env=env)
                written = result.stdout.decode().split()
                self.assertEqual([w[:len(e)] for w, e in zip(written, expected)], expected)

    def test_every_mode_reads_every_format(self):
        data = b"klex run reads this back\n" * 5000 + bytes(range(256)) * 40
        self.file("data", data)
        self.klex("-k", "data")
        self.klex("--gzip", "-k", "data")
        self.file("data.zlib", zlib.compress(data))
        raw = zlib.compressobj(wbits=-15)
        self.file("data.raw", raw.compress(data) + raw.flush())
        formats = [("data.quor", 15), ("data.quor", 47), ("data.gz", 31), ("data.gz", 47),
                   ("data.zlib", 15), ("data.raw", -15)]
        for mode in ([], ["--compress=zlib"], ["--compress=zlib-streams"], ["--compress=quor"]):
            for name, window_bits in formats:
                with self.subTest(mode=mode, file=name, window_bits=window_bits):
                    self.klex("run", *mode, "--", sys.executable, "-c", PYTHON_READER, name, "data",
                              window_bits)

    def test_level_and_existing_preload_are_passed_on(self):
        env = dict(os.environ, LD_PRELOAD="libc.so.6")
        script = 'printf "%s|%s" "$LD_PRELOAD" "$_QUOR_COMPRESSION_LEVEL"'
        preload, level = self.klex("run", "--compress=quor", "-7", "sh", "-c", script,
                                   env=env).stdout.decode().split("|")
        entries = preload.split(":")
        self.assertTrue(entries[0].endswith("libquor.so.1") and entries[1].endswith("libklex.so.1"), preload)
        self.assertEqual(entries[2:], ["libc.so.6"])
        self.assertEqual(level, "7")

    def test_a_level_needs_a_quor_mode(self):
        script = 'printf "%s %s" "$KLEX_COMPRESSION" "$_QUOR_COMPRESSION_LEVEL"'
        accepted = [  # arguments, and what the program gets
            (["-7", "--compress=zlib-streams"], "zlib-streams 7"),
            (["--compress=quor", "--level=19"], "quor 19"),
            (["--fast", "--compress", "quor"], "quor 1"),
        ]
        for args, expected in accepted:
            with self.subTest(args=args):
                self.assertEqual(self.klex("run", *args, "--", "sh", "-c", script).stdout.decode(), expected)
        for args in (["-7"], ["--level=3"], ["--best"], ["--compress=zlib", "-1"], ["-5", "--compress=zlib"]):
            with self.subTest(args=args):
                result = self.klex("run", *args, "--", "sh", "-c", "exit 0", expect=ERROR)
                self.assertIn(b"add --compress=quor or --compress=zlib-streams", result.stderr)

    def test_compression_mode_is_passed_on(self):
        script = 'printf %s "$KLEX_COMPRESSION"'
        for mode in ("quor", "zlib-streams", "zlib"):
            with self.subTest(mode):
                self.assertEqual(self.klex("run", f"--compress={mode}", "sh", "-c", script).stdout.decode(), mode)
        self.assertEqual(self.klex("run", "--compress", "zlib", "--", "sh", "-c", script).stdout, b"zlib")
        inherited = dict(os.environ, KLEX_COMPRESSION="zlib-streams")
        self.assertEqual(self.klex("run", "sh", "-c", script, env=inherited).stdout, b"zlib")
        for args in (["--compress=gzip"], ["--compress="], ["--compress"]):
            with self.subTest(args=args):
                result = self.klex("run", *args, "sh", "-c", "exit 0", expect=ERROR)
                self.assertIn(b"--compress", result.stderr)

    def test_zlib_streams_mode_keeps_gzip_output(self):
        probe = "import zlib, sys; sys.stdout.write(zlib.compress(b'x' * 100)[:4].hex())"
        off = self.klex("run", "--compress=zlib", "--", sys.executable, "-c", probe).stdout.decode()
        if off == "28b52ffd":
            self.skipTest("this libklex does not read KLEX_COMPRESSION")
        script = ("import gzip, sys, zlib; data = b'y' * 5000; "
                  "sys.stdout.write(zlib.compress(data)[:4].hex() + ' ' + gzip.compress(data)[:2].hex())")
        result = self.klex("run", "--compress=zlib-streams", "--", sys.executable, "-c", script)
        self.assertEqual(result.stdout.decode(), "28b52ffd 1f8b")

    def test_exit_status_of_the_program(self):
        self.klex("run", "--", "sh", "-c", "exit 3", expect=3)
        self.assertIn(b"no-such-program", self.klex("run", "no-such-program", expect=127).stderr)


@unittest.skipIf(SANITIZED, "an ASan-built libklex cannot be preloaded into an uninstrumented program")
class Installed(Workspace):
    """The tool and its man page as installed, running programs on the installed libklex."""

    def test_run_preloads_the_installed_library(self):
        prefix = self.dir / "prefix"
        subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", prefix], check=True,
                       capture_output=True, timeout=120)
        self.assertTrue((prefix / "share/man/man1/klex.1").is_file())
        libklex = next(prefix.glob("lib*/**/libklex.so.1"))
        # The installed tool finds its libraries by its own RUNPATH.
        env = {name: value for name, value in os.environ.items() if name not in ("LD_LIBRARY_PATH", "LD_PRELOAD")}
        tool = prefix / "bin/klex"
        preload = subprocess.run([tool, "run", "sh", "-c", 'printf %s "$LD_PRELOAD"'], env=env,
                                 capture_output=True, check=True, timeout=60).stdout.decode()
        self.assertEqual(preload.split(":"), [str(libklex.parent / "libquor.so.1"), str(libklex)])
        magic = subprocess.run([tool, "run", "--compress=quor", "--", sys.executable, "-c", PYTHON_CLIENT],
                               env=env, capture_output=True, check=True, timeout=60).stdout.decode()
        self.assertEqual(magic, "28b52ffd 28b52ffd 28b52ffd")


if __name__ == "__main__":
    unittest.main()
