"""klex.quor: the codec's own calls."""
import pytest

import klex.quor as q


@pytest.mark.parametrize("level", [q.MIN_LEVEL, -1, 0, 1, 6, 9, 12, q.MAX_LEVEL])
def test_levels_round_trip_and_record_the_size(text, level):
    frame = q.compress(text, level)
    assert q.is_frame(frame) and q.content_size(frame) == len(text)
    info = q.frame_info(frame)
    assert info.compressed_size == len(frame) and info.content_size == len(text)
    expected = (q.METHOD_LZ4 if level < 0 else q.METHOD_STORED if level == 0
                else q.METHOD_DEFLATE if level <= 9 else q.METHOD_LZMA2)
    assert info.method == expected
    assert q.decompress(frame) == text


@pytest.mark.parametrize("workers", [1, 4])
def test_workers_give_the_same_frame_for_any_count(text, workers):
    big = text * 4
    frame = q.compress(big, 6, workers=workers)
    assert frame == q.compress(big, 6, workers=2)
    assert q.frame_info(frame).marks_fresh_starts
    assert q.decompress(frame, workers=workers) == big


def test_frames_back_to_back_decode_as_one(text):
    a, b = text[:1000], text[1000:5000]
    assert q.decompress(q.compress(a) + q.compress(b, -5) + q.compress(b"", 3)) == a + b


def test_dictionary_frames_need_their_dictionary(text):
    zdict = text[:20000]
    frame = q.compress(text[20000:40000], zdict=zdict)
    assert q.frame_info(frame).dict_id == q.dict_id(zdict) != 0
    assert q.decompress(frame, zdict=zdict) == text[20000:40000]
    with pytest.raises(q.error, match="dictionary"):
        q.decompress(frame)


@pytest.mark.parametrize("bad,message", [
    (lambda f: f + b"junk", "not a QUOR frame"),
    (lambda f: f[:-1], "ends inside a frame"),
    (lambda f: b"junk" + f, "does not begin with a QUOR frame"),
    (lambda f: f[:len(f) // 2] + bytes([f[len(f) // 2] ^ 1]) + f[len(f) // 2 + 1:], ""),
])
def test_bad_input_raises(text, bad, message):
    with pytest.raises(q.error, match=message):
        q.decompress(bad(q.compress(text)))


def test_max_length_bounds_the_output(text):
    frame = q.compress(text)
    with pytest.raises(q.error, match="max_length"):
        q.decompress(frame, max_length=len(text) - 1)
    assert q.decompress(frame, max_length=len(text)) == text


def test_frame_info_refuses_what_is_not_a_whole_frame(text):
    frame = q.compress(text)
    with pytest.raises(q.error):
        q.frame_info(frame[:-1])
    with pytest.raises(q.error):
        q.content_size(b"not a frame at all, no")
    with pytest.raises(ValueError):
        q.compress(b"x", 20)
