// The QUOR frame format at the byte level: frames built by hand from docs/frame-format.md
// decode as the document says, the library writes the header fields it should, and a decoder
// rejects every reserved bit, malformed field and inconsistent block with the named error.
#include <quor.h>

#include "support/quor_frame_bytes.h"
#include "support/samples.h"
#include "support/system_zlib.h"

#include <gtest/gtest.h>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

using namespace testing_support::quor_descriptor;
using testing_support::frameHeader;
using testing_support::repeatingLines;

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The two arguments must be different vectors, because insert may not be given a range of the
// vector it grows. To double some content, copy it first and append the source to the copy.
void append(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

// Writes the low size bytes of value, lowest byte first, and silently drops what is above them:
// 0x1234 with size 2 gives 34 12. The checksum and block header helpers rely on that fixed width.
// A size above 8 would shift by 64 bits or more, which is undefined.
void appendLE(Bytes& to, uint64_t value, int size) {
    for (int i = 0; i < size; ++i) to.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Seven bits go into each byte, lowest group first, and the top bit says that another byte
// follows. For example, 300 leaves 0x2C in the low group, written as 0xAC, and then 300 >> 7 = 2,
// so the bytes are AC 02. Zero skips the loop and still takes one byte, and the result is the
// shortest encoding.
void appendVarint(Bytes& to, uint64_t value) {
    while (value >= 0x80) {
        // The cast keeps the low eight bits. Bit 7 is forced on as the continuation mark, and the
        // value bit it hides is not lost, since the shift by 7 brings it into the next byte.
        to.push_back(static_cast<uint8_t>(value | 0x80));
        value >>= 7;
    }
    to.push_back(static_cast<uint8_t>(value));
}

Bytes varint(uint64_t value) {
    Bytes b;
    appendVarint(b, value);
    return b;
}

// Packs three bytes: bit 0 marks the last block, bits 1 and 2 hold the type (0 raw, 1 compressed),
// and the size starts at bit 3. A last raw block of 12 bytes is 1 | 12 << 3 = 97, so 61 00 00.
// That leaves 21 bits for the size; anything larger is cut off without notice.
Bytes blockHeader(bool last, unsigned type, size_t size) {
    Bytes b;
    appendLE(b, (last ? 1u : 0u) | type << 1 | static_cast<uint32_t>(size) << 3, 3);
    return b;
}

Bytes rawBlock(bool last, const Bytes& content) {
    Bytes b = blockHeader(last, 0, content.size());
    append(b, content);
    return b;
}

// The size in the block header counts the payload alone, not the three bytes of decoded size that
// stand between them. decodedSize is written as given and not checked against the payload, which
// lets the rejection cases claim a wrong size.
Bytes compressedBlock(bool last, const Bytes& payload, size_t decodedSize) {
    Bytes b = blockHeader(last, 1, payload.size());
    appendLE(b, decodedSize, 3);
    append(b, payload);
    return b;
}

// LZMA2 data of one uncompressed chunk (at most 64 KiB): control 1 resets the dictionary (the
// first chunk of a stream without preset dictionary), control 2 goes on with it.
Bytes lzma2UncompressedChunk(const Bytes& content, bool resetDictionary) {
    // The two size bytes hold the length minus one, high byte first, unlike the little-endian
    // fields of the frame around them. Twelve bytes of content give 01 00 0B with a dictionary
    // reset. Content must not be empty: zero minus one would wrap and announce 64 KiB.
    Bytes b = {static_cast<uint8_t>(resetDictionary ? 0x01 : 0x02), static_cast<uint8_t>((content.size() - 1) >> 8),
               static_cast<uint8_t>(content.size() - 1)};
    append(b, content);
    return b;
}

// The frame stores just the low 32 bits of the 64-bit XXH3 hash, little-endian. It covers the
// decoded content, not the bytes of the frame, so a frame of several blocks needs the checksum of
// their joined content.
Bytes contentChecksum(const Bytes& content) {
    Bytes b;
    appendLE(b, static_cast<uint32_t>(XXH3_64bits(content.data(), content.size())), 4);
    return b;
}

// Decodes through the stream API, one byte in and one byte out per call, as the zlib layer
// may: it stops when the input is used up. Returns the error, or 0 with the content in *out.
size_t decodeByteByByte(const Bytes& frame, Bytes* out, const Bytes* dict = nullptr) {
    // On an error *out keeps the bytes decoded before it, so callers that expect a failure look at
    // the returned code alone.
    QUOR_DStream* zds = QUOR_createDStream();
    if (dict != nullptr) {
        QUOR_initDStream_usingDict(zds, dict->data(), dict->size());
    } else {
        QUOR_initDStream(zds);
    }
    // Zero from the decoder means the frame is complete, so result starts at a nonzero value to
    // enter the loop.
    size_t pos = 0, result = 1;
    uint8_t byte = 0;
    while (result != 0) {
        // Once the input is used up the loop keeps calling with an empty buffer, so that output
        // the decoder still holds can come out one byte at a time.
        QUOR_inBuffer in{frame.data() + pos, pos < frame.size() ? 1u : 0u, 0};
        QUOR_outBuffer o{&byte, 1, 0};
        result = QUOR_decompressStream(zds, &o, &in);
        if (QUOR_isError(result)) break;
        pos += in.pos;
        if (o.pos == 1) out->push_back(byte);
        // A call that got no input and gave no output cannot make progress, and without this exit
        // a truncated frame would loop forever. The negated code has the form of the library's own
        // error results, so callers can pass it to QUOR_getErrorCode.
        if (result != 0 && in.size == 0 && o.pos == 0) {  // input used up, frame not done
            result = static_cast<size_t>(0) - QUOR_error_truncated;
            break;
        }
    }
    QUOR_freeDStream(zds);
    // A frame that ends before its last byte still returns 0, so the bytes left over are reported
    // here as a test failure.
    if (result == 0 && pos != frame.size()) ADD_FAILURE() << "took " << pos << " of " << frame.size() << " bytes";
    return result;
}

// The one spare byte gives empty content a real buffer and leaves room for a decoder that writes
// one byte too many, which then shows up as a content mismatch. On an error the returned vector is
// empty and *result holds the code.
Bytes decodeOneShot(const Bytes& frame, size_t capacity, size_t* result) {
    Bytes out(capacity + 1);
    *result = QUOR_decompress(out.data(), out.size(), frame.data(), frame.size());
    // An error code is a huge size_t, so it has to be tested before the value is used as a length.
    out.resize(QUOR_isError(*result) ? 0 : *result);
    return out;
}

// ---- frames built by hand decode as documented ----------------------------------------------

TEST(QuorFormat, EmptyFrameIsElevenBytesWithTheDocumentedFields) {
    Bytes frame(QUOR_compressBound(0));
    size_t size = QUOR_compress(frame.data(), frame.size(), "", 0, QUOR_defaultCLevel());
    // Four magic bytes, the descriptor, one varint byte for size 0 and one header checksum byte
    // make 7, and the content checksum adds 4. A stored single block has no block header, so empty
    // content adds nothing.
    ASSERT_EQ(size, 11u);
    frame.resize(size);
    Bytes expected = frameHeader(kStored | kSingle | kHasSize | kHasChecksum, varint(0));
    append(expected, contentChecksum({}));
    EXPECT_EQ(frame, expected);
    // A recorded size of 0 must come back as 0, distinct from QUOR_CONTENTSIZE_UNKNOWN for a frame
    // that records none.
    EXPECT_EQ(QUOR_getFrameContentSize(frame.data(), frame.size()), 0u);
}

// Raw deflate of `content` by the system zlib, with `dict` as preset dictionary; with
// `syncAfter` the stream is cut there by a sync flush: the pieces come back in *pieces.
Bytes systemRawDeflate(const Bytes& content, const Bytes& dict, size_t syncAfter = 0,
                       std::vector<Bytes>* pieces = nullptr) {
    // Zeroing the struct leaves the allocator hooks null, which tells zlib to use its own.
    z_stream zs{};
    // The window bits of -15 ask for raw deflate with a 32 KiB window: no zlib header and no
    // Adler-32 at the end. The usual deflateInit2 is a macro that fills in the version and struct
    // size, so calling the function behind it means passing both by hand.
    EXPECT_EQ(SYSTEM_ZLIB(deflateInit2_)(&zs, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY, ZLIB_VERSION,
                                         static_cast<int>(sizeof(z_stream))),
              Z_OK);
    if (!dict.empty()) {
        EXPECT_EQ(SYSTEM_ZLIB(deflateSetDictionary)(&zs, dict.data(), static_cast<uInt>(dict.size())), Z_OK);
    }
    // The 64 spare bytes cover small inputs that grow and the extra bytes of a sync flush. The
    // Z_FINISH call below is made once and must reach Z_STREAM_END, so the whole stream has to
    // fit.
    Bytes payload(content.size() + 64);
    zs.next_in = const_cast<uint8_t*>(content.data());
    zs.next_out = payload.data();
    zs.avail_out = static_cast<uInt>(payload.size());
    if (syncAfter > 0) {
        zs.avail_in = static_cast<uInt>(syncAfter);
        // A sync flush brings out what was fed so far and ends on a byte boundary, so the stream
        // can be cut here into two byte ranges while the window carries on across the cut. A
        // nonzero syncAfter requires pieces to be non-null and empty.
        EXPECT_EQ(SYSTEM_ZLIB(deflate)(&zs, Z_SYNC_FLUSH), Z_OK);
        pieces->push_back(Bytes(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(zs.total_out)));
    }
    // The flush call has moved next_in past the first syncAfter bytes, so only the remaining count
    // is set. With syncAfter 0 this is the whole content.
    zs.avail_in = static_cast<uInt>(content.size() - syncAfter);
    EXPECT_EQ(SYSTEM_ZLIB(deflate)(&zs, Z_FINISH), Z_STREAM_END);
    payload.resize(zs.total_out);
    // The second piece starts where the first one ended. Without a sync point the list is still
    // empty, first is 0, and the whole payload becomes the single piece.
    if (pieces != nullptr) {
        size_t first = pieces->empty() ? 0 : pieces->front().size();
        pieces->push_back(Bytes(payload.begin() + static_cast<std::ptrdiff_t>(first), payload.end()));
    }
    SYSTEM_ZLIB(deflateEnd)(&zs);
    return payload;
}

struct HandMadeFrame {
    const char* name;
    Bytes frame;
    Bytes content;
};

// The order matters in one place: BytesAfterAFrameMustBeAnotherFrame takes element 0, the stored
// single block. The truncation test also cuts these frames at each position, so a new entry must
// be one frame with no proper prefix that is itself complete.
std::vector<HandMadeFrame> handMadeFrames() {
    Bytes hello = bytesOf("hello, frame");
    Bytes history = bytesOf("abcdefghijklmnop");
    std::vector<HandMadeFrame> frames;

    Bytes f = frameHeader(kStored | kSingle | kHasSize | kHasChecksum, varint(hello.size()));
    // In a stored single-block frame the content follows the header directly. Its length is the
    // recorded content size, which is why a single block cannot do without that field.
    append(f, hello);
    append(f, contentChecksum(hello));
    frames.push_back({"stored single block", f, hello});

    f = frameHeader(kStored | kSingle | kHasSize, varint(hello.size()));
    append(f, hello);
    frames.push_back({"stored single block without checksum", f, hello});

    // Two raw blocks and an end mark, block size 1 KiB, no content size.
    Bytes twice = hello;
    append(twice, hello);
    f = frameHeader(kStored | kHasChecksum, {0});
    append(f, rawBlock(false, hello));
    append(f, rawBlock(false, hello));
    // An empty raw block is valid when it carries the last flag, as here (01 00 00). The same
    // empty block without the flag is one of the rejection cases.
    append(f, blockHeader(true, 0, 0));
    append(f, contentChecksum(twice));
    frames.push_back({"raw blocks and an end mark", f, twice});

    // An LZ4 block whose match reaches into the previous (raw) block: 16 bytes copied from
    // offset 16, then the five literals that end every LZ4 block.
    Bytes lz4Payload = {0x0C, 0x10, 0x00, 0x50, 'V', 'W', 'X', 'Y', 'Z'};
    Bytes lz4Content = history;
    append(lz4Content, history);
    append(lz4Content, bytesOf("VWXYZ"));
    f = frameHeader(kLz4 | kHasSize | kHasChecksum, {0, 37});  // 1 KiB blocks, content size 37
    append(f, rawBlock(false, history));
    // Token 0x0C has no literals and a match of 12 + 4 = 16 bytes, 10 00 is offset 16 in
    // little-endian order, and token 0x50 announces five literals. That makes 16 + 5 = 21 decoded
    // bytes from a 9-byte payload.
    append(f, compressedBlock(true, lz4Payload, 21));
    append(f, contentChecksum(lz4Content));
    frames.push_back({"LZ4 block referring to the block before", f, lz4Content});

    // A deflate block written by the system zlib as raw deflate with the previous block as its
    // preset dictionary.
    Bytes second = bytesOf("abcdefghijklmnop and abcdefghijklmnop again");
    // The payload may refer back into history without containing it, so it decodes only if the
    // decoder primes inflate with the output of the raw block before it.
    Bytes deflatePayload = systemRawDeflate(second, history);
    Bytes deflateContent = history;
    append(deflateContent, second);
    f = frameHeader(kDeflate | kHasChecksum, {0});
    append(f, rawBlock(false, history));
    append(f, compressedBlock(true, deflatePayload, second.size()));
    append(f, contentChecksum(deflateContent));
    frames.push_back({"deflate block with the block before as preset dictionary", f, deflateContent});

    // A single-block deflate frame: the compressed size, then the block.
    Bytes single = bytesOf("zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz");
    Bytes singlePayload = systemRawDeflate(single, {});
    f = frameHeader(kDeflate | kSingle | kHasSize | kHasChecksum, varint(single.size()));
    // A single block has no block header to hold its compressed size, so the size goes in front as
    // a varint. The decoded size is the content size from the frame header.
    append(f, varint(singlePayload.size()));
    append(f, singlePayload);
    append(f, contentChecksum(single));
    frames.push_back({"deflate single block", f, single});

    // One deflate stream over two blocks: the second (C set) goes on where a sync flush cut it.
    Bytes across = repeatingLines(3000);
    std::vector<Bytes> pieces;
    systemRawDeflate(across, {}, 1000, &pieces);
    f = frameHeader(kDeflate | kHasChecksum, {2});  // 4 KiB blocks
    // The first piece holds exactly the 1000 bytes fed before the flush, so that is its decoded
    // size. The stream is not finished at this point, and the decoder has to keep its inflate
    // state for the next block.
    append(f, compressedBlock(false, pieces[0], 1000));
    Bytes goingOn = blockHeader(true, 1, pieces[1].size());
    // The low bits hold the decoded size and bit 21 is the C flag: 2000 | 1 << 21 = 0x2007D0,
    // written as D0 07 20.
    appendLE(goingOn, 2000 | (1u << 21), 3);
    append(goingOn, pieces[1]);
    append(f, goingOn);
    append(f, contentChecksum(across));
    frames.push_back({"deflate stream going on over two blocks", f, across});

    // One LZMA2 stream over two blocks (4 KiB dictionary, 1 KiB blocks), each an uncompressed
    // chunk: an LZMA2 block may be larger than its content.
    Bytes lzma2Content = hello;
    append(lzma2Content, history);
    f = frameHeader(kLzma2 | kHasChecksum, {0, 0});
    append(f, compressedBlock(false, lzma2UncompressedChunk(hello, true), hello.size()));
    // Control 2 keeps the dictionary that the first chunk reset. Each payload is its content plus
    // three chunk header bytes, so 12 bytes of content take 15.
    append(f, compressedBlock(true, lzma2UncompressedChunk(history, false), history.size()));
    append(f, contentChecksum(lzma2Content));
    frames.push_back({"LZMA2 stream over two blocks", f, lzma2Content});
    return frames;
}

// Decoding each frame both ways checks that the result does not depend on how the input and output
// are split between calls.
TEST(QuorFormat, HandMadeFramesDecodeOneShotAndByteByByte) {
    for (const HandMadeFrame& c : handMadeFrames()) {
        SCOPED_TRACE(c.name);
        size_t result = 0;
        EXPECT_EQ(decodeOneShot(c.frame, c.content.size(), &result), c.content) << QUOR_getErrorName(result);
        Bytes streamed;
        EXPECT_EQ(decodeByteByByte(c.frame, &streamed), 0u);
        EXPECT_EQ(streamed, c.content);
    }
}

// ---- header fields the library writes --------------------------------------------------------

Bytes compressStream(const Bytes& content, QUOR_parameters params, unsigned long long pledged,
                     const Bytes* dict = nullptr) {
    QUOR_CStream* zcs = QUOR_createCStream();
    EXPECT_EQ(QUOR_initCStream_advanced(zcs, dict ? dict->data() : nullptr, dict ? dict->size() : 0, params, pledged),
              0u);
    // The buffer holds the worst-case frame, so one compress call and one end call are enough, and
    // the 0 expected from QUOR_endStream means nothing is left to flush. A pledged size must be
    // the true content size or QUOR_CONTENTSIZE_UNKNOWN.
    Bytes frame(QUOR_compressBound(content.size()));
    QUOR_outBuffer out{frame.data(), frame.size(), 0};
    QUOR_inBuffer in{content.data(), content.size(), 0};
    EXPECT_FALSE(QUOR_isError(QUOR_compressStream(zcs, &out, &in)));
    EXPECT_EQ(QUOR_endStream(zcs, &out), 0u);
    QUOR_freeCStream(zcs);
    frame.resize(out.pos);
    return frame;
}


// Three frames per level vary one header field each: no pledged size, a pledged size with a
// dictionary, and no checksum.
TEST(QuorFormat, HeaderRecordsPledgedSizeDictionaryAndChecksumFlag) {
    const Bytes content = repeatingLines(1500000);  // several blocks at every level
    const Bytes dict = repeatingLines(5000);
    for (int level : {-3, 1, 3, 9, 10}) {
        SCOPED_TRACE(level);
        QUOR_parameters p = QUOR_getParams(level, QUOR_CONTENTSIZE_UNKNOWN, 0);

        Bytes unknown = compressStream(content, p, QUOR_CONTENTSIZE_UNKNOWN);
        EXPECT_EQ(QUOR_getFrameContentSize(unknown.data(), unknown.size()), QUOR_CONTENTSIZE_UNKNOWN);
        EXPECT_EQ(QUOR_getDictIDFromFrame(unknown.data(), unknown.size()), 0u);
        // The low two bits of the descriptor, byte 4 after the magic, are the method. Comparing
        // them with p.method avoids a table here of which level uses which method.
        EXPECT_EQ(unknown[4] & 0x03, p.method);

        Bytes pledged = compressStream(content, p, content.size(), &dict);
        EXPECT_EQ(QUOR_getFrameContentSize(pledged.data(), pledged.size()), content.size());
        EXPECT_EQ(QUOR_getDictIDFromFrame(pledged.data(), pledged.size()), QUOR_getDictIDFromDict(dict.data(), dict.size()));

        // p is changed after the two frames above were written, so the flag affects just the last
        // one. That frame is also decoded, to show that a decoder does not wait for a checksum
        // that is not there.
        p.checksumFlag = 0;
        Bytes unchecked = compressStream(content, p, QUOR_CONTENTSIZE_UNKNOWN);
        EXPECT_EQ(unchecked[4] & kHasChecksum, 0);
        Bytes back;
        EXPECT_EQ(decodeByteByByte(unchecked, &back), 0u);
        EXPECT_EQ(back, content);
    }
}

TEST(QuorFormat, StoredFramesRecordNoDictionary) {
    Bytes dict = repeatingLines(1000);
    Bytes noise(64);
    // 151 is odd, so the 64 values of i * 151 + 7 are all different modulo 256. With no byte
    // occurring twice there is no match to find within the input.
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<uint8_t>(i * 151 + 7);
    // Level 0 never uses the dictionary; a small incompressible input becomes a stored frame.
    for (int level : {0, 3, 12}) {
        SCOPED_TRACE(level);
        Bytes frame = compressStream(noise, QUOR_getParams(level, noise.size(), dict.size()), noise.size(), &dict);
        // The mask keeps the method bits and the dictionary flag, so one comparison checks that
        // the method is stored and that the flag is clear.
        EXPECT_EQ(frame[4] & (0x03 | kHasDict), kStored);
        Bytes back;
        // Decoding without the dictionary, although the compressor was given one, proves that the
        // frame does not depend on it.
        EXPECT_EQ(decodeByteByByte(frame, &back), 0u);
        EXPECT_EQ(back, noise);
    }
}

// LZ4 ignores dictionaries under 8 bytes: after a 2-byte block the stream kept less history
// than the frame counted, and a block that did not compress restarted LZ4 on bytes that were
// not the content's, corrupting every later block.
TEST(QuorFormat, RegressionLz4HistoryAfterTinyFlushedBlocks) {
    Bytes content = repeatingLines(70000);
    // Overwrites 17500 bytes with multiplicative noise that does not compress. The range spans the
    // flush points at 30000 and 30001, so raw blocks fall between compressible ones.
    for (size_t i = 23333; i < 40833; ++i) content[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
    for (int level : {-6, 1}) {
        SCOPED_TRACE(level);
        QUOR_CStream* zcs = QUOR_createCStream();
        ASSERT_EQ(QUOR_initCStream(zcs, level), 0u);
        // Every flush ends a block early and adds its overhead, so the bound for a single pass is
        // doubled.
        Bytes frame(2 * QUOR_compressBound(content.size()));
        QUOR_outBuffer out{frame.data(), frame.size(), 0};
        size_t given = 0;
        // The blocks are cut at 2, 30000 and 30001 bytes, which gives a 2-byte block first and a
        // 1-byte block in the middle of the noise, both below the 8 bytes named above.
        for (size_t flushAt : {size_t{2}, size_t{30000}, size_t{30001}, content.size()}) {
            QUOR_inBuffer in{content.data() + given, flushAt - given, 0};
            ASSERT_FALSE(QUOR_isError(QUOR_compressStream(zcs, &out, &in)));
            ASSERT_EQ(QUOR_flushStream(zcs, &out), 0u);
            given = flushAt;
        }
        ASSERT_EQ(QUOR_endStream(zcs, &out), 0u);
        QUOR_freeCStream(zcs);
        frame.resize(out.pos);
        size_t result = 0;
        EXPECT_EQ(decodeOneShot(frame, content.size(), &result), content) << QUOR_getErrorName(result);
    }
}

// A caller that stops once its input is used up (as the zlib layer does) gets every byte
// decoded from that input: up to a flush point mid-frame, in small output windows.
TEST(QuorFormat, NoDecodedByteWaitsOnceTheInputIsUsedUp) {
    const Bytes content = repeatingLines(400000);
    const size_t flushAt = 300000;
    for (int level : {0, 1, 3, 9, 10}) {
        SCOPED_TRACE(level);
        QUOR_CStream* zcs = QUOR_createCStream();
        ASSERT_EQ(QUOR_initCStream(zcs, level), 0u);
        Bytes frame(QUOR_compressBound(content.size()) + 64);
        QUOR_outBuffer out{frame.data(), frame.size(), 0};
        QUOR_inBuffer in{content.data(), flushAt, 0};
        ASSERT_FALSE(QUOR_isError(QUOR_compressStream(zcs, &out, &in)));
        ASSERT_EQ(QUOR_flushStream(zcs, &out), 0u);
        // These are the frame bytes from which the first flushAt bytes of content must be fully
        // recoverable.
        const size_t flushedBytes = out.pos;
        in = QUOR_inBuffer{content.data(), content.size(), flushAt};
        ASSERT_FALSE(QUOR_isError(QUOR_compressStream(zcs, &out, &in)));
        ASSERT_EQ(QUOR_endStream(zcs, &out), 0u);
        QUOR_freeCStream(zcs);
        frame.resize(out.pos);

        QUOR_DStream* zds = QUOR_createDStream();
        QUOR_initDStream(zds);
        Bytes decoded;
        // The window is far smaller than a block, so the decoder has to hand out its decoded data
        // over many calls.
        uint8_t window[7];
        size_t result = 1;
        // The bytes up to the flush point, called with until they are used up.
        QUOR_inBuffer first{frame.data(), flushedBytes, 0};
        // The loop ends the moment the input is taken, even if the decoder still holds output. The
        // size check after it therefore passes only if the decoder leaves some input untaken while
        // decoded bytes are waiting.
        while (first.pos < first.size) {
            QUOR_outBuffer o{window, sizeof window, 0};
            result = QUOR_decompressStream(zds, &o, &first);
            ASSERT_FALSE(QUOR_isError(result)) << QUOR_getErrorName(result);
            decoded.insert(decoded.end(), window, window + o.pos);
        }
        EXPECT_EQ(decoded.size(), flushAt);
        // Then the rest, from where the first piece was left.
        QUOR_inBuffer rest{frame.data() + first.pos, frame.size() - first.pos, 0};
        while (result != 0) {
            QUOR_outBuffer o{window, sizeof window, 0};
            result = QUOR_decompressStream(zds, &o, &rest);
            ASSERT_FALSE(QUOR_isError(result)) << QUOR_getErrorName(result);
            decoded.insert(decoded.end(), window, window + o.pos);
            // This stops an endless loop on an unfinished frame. It also requires the last input
            // byte to stay untaken until the last output has been handed over.
            if (result != 0 && rest.pos == rest.size) {
                ADD_FAILURE() << "input used up with the frame unfinished";
                break;
            }
        }
        EXPECT_EQ(result, 0u);
        EXPECT_EQ(decoded, content);
        QUOR_freeDStream(zds);
    }
}

// ---- what a decoder must reject --------------------------------------------------------------

struct Rejection {
    const char* name;
    Bytes frame;
    QUOR_ErrorCode error;
};

// Each case should break one rule and be sound up to that point, so that the named error and no
// earlier one is met. A decoder that missed a case made of a header alone would report truncation
// instead, which the test would show.
std::vector<Rejection> rejections() {
    const Bytes hello = bytesOf("hello, frame");
    const Bytes sum = contentChecksum(hello);
    // The extra flags go through frameHeader instead of being patched in later, so the header
    // checksum matches them and the flag itself is what gets rejected.
    auto storedSingle = [&](uint8_t extraFlags) {
        Bytes f = frameHeader(kStored | kSingle | kHasSize | kHasChecksum | extraFlags, varint(hello.size()));
        append(f, hello);
        append(f, sum);
        return f;
    };
    // Appends the checksum of hello whatever the blocks contain, so the descriptor must have
    // kHasChecksum. Cases whose blocks hold something else must fail before the checksum is
    // reached.
    auto withBlocks = [&](uint8_t descriptor, const Bytes& fields, const Bytes& blocks) {
        Bytes f = frameHeader(descriptor, fields);
        append(f, blocks);
        append(f, sum);
        return f;
    };
    std::vector<Rejection> cases;
    Bytes f = storedSingle(0);
    f[0] = 0x29;
    cases.push_back({"wrong magic", f, QUOR_error_not_a_frame});
    cases.push_back({"format version 1", storedSingle(0x40), QUOR_error_format_version});
    f = frameHeader(kLzma2 | kHasChecksum, {0, 15});
    cases.push_back({"LZMA2 dictionary size code 15", f, QUOR_error_unsupported_frame});
    const Bytes lzma2Fields = {0, 0};  // 1 KiB blocks, 4 KiB dictionary
    const Bytes chunk = lzma2UncompressedChunk(hello, true);
    cases.push_back({"raw block in an LZMA2 frame", withBlocks(kLzma2 | kHasChecksum, lzma2Fields, rawBlock(true, hello)),
                     QUOR_error_corrupt_block});
    // This claims 45 payload bytes for 12 bytes of content. An LZMA2 payload may exceed its
    // content, as the valid 15-byte chunk does, but not by this much.
    cases.push_back({"LZMA2 payload over its bound",
                     withBlocks(kLzma2 | kHasChecksum, lzma2Fields, compressedBlock(true, Bytes(hello.size() + 33, 0), hello.size())),
                     QUOR_error_corrupt_block});
    Bytes lzma2GoesOn = blockHeader(true, 1, chunk.size());
    // Bit 21 means a continued stream in deflate blocks alone. The chunk itself is valid, so the
    // bit is the one thing wrong here.
    appendLE(lzma2GoesOn, hello.size() | (1u << 21), 3);
    append(lzma2GoesOn, chunk);
    cases.push_back({"LZMA2 block with the deflate stream bit", withBlocks(kLzma2 | kHasChecksum, lzma2Fields, lzma2GoesOn),
                     QUOR_error_corrupt_block});
    cases.push_back({"LZMA2 stream beginning without a dictionary reset",
                     withBlocks(kLzma2 | kHasChecksum, lzma2Fields, compressedBlock(true, lzma2UncompressedChunk(hello, false), hello.size())),
                     QUOR_error_corrupt_block});
    cases.push_back({"LZMA2 block decoding to more than its size",
                     withBlocks(kLzma2 | kHasChecksum, lzma2Fields, compressedBlock(true, chunk, hello.size() - 1)),
                     QUOR_error_corrupt_block});
    Bytes withEnd = chunk;
    withEnd.push_back(0x00);  // LZMA2's end marker: a block never ends the stream
    cases.push_back({"LZMA2 end marker in a block",
                     withBlocks(kLzma2 | kHasChecksum, lzma2Fields, compressedBlock(true, withEnd, hello.size())),
                     QUOR_error_corrupt_block});
    // Blocks must end with their chunks: liblzma alone would take a chunk (or a chunk header)
    // split between blocks, or left unfinished at the frame's end, as long as the bytes add up.
    const Bytes head(hello.begin(), hello.begin() + 6), tail(hello.begin() + 6, hello.end());
    // The first part holds the three chunk header bytes and six of the twelve content bytes. The
    // decoded sizes of the two blocks, 6 and 6, add up correctly, so the total gives no hint of
    // the split.
    const Bytes chunkStart(chunk.begin(), chunk.begin() + 3 + 6), chunkEnd(chunk.begin() + 3 + 6, chunk.end());
    Bytes splitChunk = compressedBlock(false, chunkStart, head.size());
    append(splitChunk, compressedBlock(true, chunkEnd, tail.size()));
    cases.push_back({"LZMA2 chunk split across two blocks", withBlocks(kLzma2 | kHasChecksum, lzma2Fields, splitChunk),
                     QUOR_error_corrupt_block});
    Bytes headerCut = lzma2UncompressedChunk(head, true);
    const Bytes tailChunk = lzma2UncompressedChunk(tail, false);
    headerCut.push_back(tailChunk[0]);  // the next chunk's control byte ends the first block
    Bytes splitHeader = compressedBlock(false, headerCut, head.size());
    append(splitHeader, compressedBlock(true, Bytes(tailChunk.begin() + 1, tailChunk.end()), tail.size()));
    cases.push_back({"LZMA2 chunk header split across two blocks",
                     withBlocks(kLzma2 | kHasChecksum, lzma2Fields, splitHeader), QUOR_error_corrupt_block});
    Bytes endsInChunk = frameHeader(kLzma2 | kHasChecksum, lzma2Fields);
    append(endsInChunk, compressedBlock(true, chunkStart, head.size()));
    // The checksum covers just the six bytes delivered, so size and checksum agree, and the chunk
    // that announced twelve bytes is the one sign that something is missing.
    append(endsInChunk, contentChecksum(head));
    cases.push_back({"LZMA2 frame ending inside a chunk", endsInChunk, QUOR_error_corrupt_block});
    Bytes lzmaSingle = frameHeader(kLzma2 | kSingle | kHasSize | kHasChecksum, {0, static_cast<uint8_t>(hello.size())});
    // The recorded compressed size is 12, equal to the content size. Blocks in a multi-block LZMA2
    // frame may be larger than their content, but a single block must be smaller.
    append(lzmaSingle, varint(hello.size()));
    append(lzmaSingle, chunk);
    append(lzmaSingle, sum);
    cases.push_back({"LZMA2 single block not smaller than its content", lzmaSingle, QUOR_error_corrupt_block});
    f = frameHeader(kStored | kSingle | kHasChecksum, {});
    cases.push_back({"single block without content size", f, QUOR_error_unsupported_frame});
    // The header fields follow in the order content size, then a four-byte little-endian
    // dictionary id.
    Bytes dictFields = varint(hello.size());
    appendLE(dictFields, 1234, 4);
    f = frameHeader(kStored | kSingle | kHasSize | kHasDict | kHasChecksum, dictFields);
    cases.push_back({"dictionary id in a stored frame", f, QUOR_error_unsupported_frame});
    // QUOR_getDictIDFromFrame returns 0 for a frame without a dictionary, so a recorded id of 0
    // would be ambiguous.
    Bytes zeroId = varint(hello.size());
    appendLE(zeroId, 0, 4);
    f = frameHeader(kLz4 | kSingle | kHasSize | kHasDict | kHasChecksum, zeroId);
    cases.push_back({"dictionary id 0", f, QUOR_error_unsupported_frame});
    // 0x8C carries 12 with the continuation bit and 0x00 adds nothing, so the value is right but
    // the encoding is one byte too long.
    f = frameHeader(kStored | kSingle | kHasSize | kHasChecksum, {0x8C, 0x00});  // 12 in two bytes
    cases.push_back({"non-minimal content size", f, QUOR_error_unsupported_frame});
    // The leading 0 is the block size code. Nine bytes of 0xFF fill bits 0 to 62, and the 0x02
    // after them would set bit 64.
    f = frameHeader(kStored | kHasSize | kHasChecksum, {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02});
    cases.push_back({"content size beyond 64 bits", f, QUOR_error_unsupported_frame});
    f = frameHeader(kStored | kSingle | kHasSize | kHasChecksum, varint((1u << 20) + 1));
    cases.push_back({"single block over 1 MiB", f, QUOR_error_unsupported_frame});
    // A compressed payload has to be smaller than its content, which is impossible for size 0.
    // Empty content is written as a stored frame.
    f = frameHeader(kLz4 | kSingle | kHasSize | kHasChecksum, varint(0));
    cases.push_back({"compressing single block of size 0", f, QUOR_error_unsupported_frame});
    f = storedSingle(0);
    // Bytes 0 to 3 are the magic, 4 is the descriptor and 5 the one-byte content size, which puts
    // the header checksum at index 6.
    f[6] ^= 0x01;
    cases.push_back({"header checksum mismatch", f, QUOR_error_header_checksum});
    // Code 0 stands for 1 KiB and code 2 for 4 KiB, doubling with each step, so code 10 is 1 MiB
    // and 11 is the first one beyond it.
    cases.push_back({"block size code 11", withBlocks(kStored | kHasChecksum, {11}, rawBlock(true, hello)),
                     QUOR_error_unsupported_frame});
    cases.push_back({"block size reserved bits", withBlocks(kStored | kHasChecksum, {0x10}, rawBlock(true, hello)),
                     QUOR_error_unsupported_frame});
    Bytes blocks = blockHeader(true, 2, hello.size());
    append(blocks, hello);
    cases.push_back({"block type 2", withBlocks(kStored | kHasChecksum, {0}, blocks), QUOR_error_corrupt_block});
    blocks = blockHeader(true, 3, hello.size());
    append(blocks, hello);
    cases.push_back({"block type 3", withBlocks(kStored | kHasChecksum, {0}, blocks), QUOR_error_corrupt_block});
    blocks = blockHeader(false, 0, 0);
    append(blocks, rawBlock(true, hello));
    cases.push_back({"empty raw block before the last", withBlocks(kStored | kHasChecksum, {0}, blocks),
                     QUOR_error_corrupt_block});
    cases.push_back({"raw block over the block size",
                     withBlocks(kStored | kHasChecksum, {0}, rawBlock(true, Bytes(1025, 'x'))), QUOR_error_corrupt_block});
    cases.push_back({"compressed block in a stored frame",
                     withBlocks(kStored | kHasChecksum, {0}, compressedBlock(true, {1, 2, 3}, 12)),
                     QUOR_error_corrupt_block});
    Bytes reservedDecoded = blockHeader(true, 1, 3);
    // The same bit 21 that continues a deflate stream is reserved in an LZ4 block.
    appendLE(reservedDecoded, 12 | (1u << 21), 3);
    append(reservedDecoded, {0x30, 'a', 'b'});
    cases.push_back({"decoded-size reserved bits", withBlocks(kLz4 | kHasChecksum, {0}, reservedDecoded),
                     QUOR_error_corrupt_block});
    // Twelve payload bytes for twelve decoded ones: outside LZMA2 the payload must be strictly
    // smaller, and content that does not shrink belongs in a raw block.
    cases.push_back({"compressed payload not smaller than decoded",
                     withBlocks(kLz4 | kHasChecksum, {0}, compressedBlock(true, Bytes(12, 0), 12)),
                     QUOR_error_corrupt_block});
    cases.push_back({"decoded size over the block size",
                     withBlocks(kLz4 | kHasChecksum, {0}, compressedBlock(true, {0x30, 'a', 'b', 'c'}, 1025)),
                     QUOR_error_corrupt_block});
    // "abc" as LZ4 literals decodes to 3 bytes, not the 12 the block claims.
    cases.push_back({"LZ4 block decoding to another size",
                     withBlocks(kLz4 | kHasChecksum, {0}, compressedBlock(true, {0x30, 'a', 'b', 'c'}, 12)),
                     QUOR_error_corrupt_block});
    // A match at offset 16 with no history before it.
    cases.push_back({"LZ4 block referring beyond its history",
                     withBlocks(kLz4 | kHasChecksum, {0}, compressedBlock(true, {0x0C, 0x10, 0x00, 0x50, 'V', 'W', 'X', 'Y', 'Z'}, 21)),
                     QUOR_error_corrupt_block});
    Bytes goesOn = blockHeader(true, 1, 3);
    // The flag asks to continue a stream, but this is the first block of the frame, so there is no
    // stream to continue.
    appendLE(goesOn, 12 | (1u << 21), 3);
    append(goesOn, {0x4B, 0x04, 0x00});
    cases.push_back({"deflate block going on with no open stream", withBlocks(kDeflate | kHasChecksum, {0}, goesOn),
                     QUOR_error_corrupt_block});
    // The low three bits of 0xFF mark a final deflate block of type 3, which deflate reserves, so
    // inflate fails on the first byte.
    cases.push_back({"deflate block that is not deflate",
                     withBlocks(kDeflate | kHasChecksum, {0}, compressedBlock(true, {0xFF, 0xFF, 0xFF}, 12)),
                     QUOR_error_corrupt_block});
    Bytes sized = varint(hello.size() + 1);
    // The block size code comes before the content size in the header, so the 0 is inserted at the
    // front.
    sized.insert(sized.begin(), 0);
    cases.push_back({"content shorter than recorded",
                     withBlocks(kStored | kHasSize | kHasChecksum, sized, rawBlock(true, hello)), QUOR_error_content_size});
    sized = varint(hello.size() - 1);
    sized.insert(sized.begin(), 0);
    cases.push_back({"content longer than recorded",
                     withBlocks(kStored | kHasSize | kHasChecksum, sized, rawBlock(true, hello)), QUOR_error_content_size});
    f = storedSingle(0);
    f.back() ^= 0x80;
    cases.push_back({"content checksum mismatch", f, QUOR_error_content_checksum});
    f = storedSingle(0);
    // The header takes 7 bytes, so index 8 is the second byte of the content. A stored frame has
    // no structure there to break, and only the content checksum can notice the change.
    f[8] ^= 0x01;  // a content byte
    cases.push_back({"corrupt content", f, QUOR_error_content_checksum});
    return cases;
}

TEST(QuorFormat, DecoderRejectsMalformedFramesWithTheNamedError) {
    for (const Rejection& c : rejections()) {
        SCOPED_TRACE(c.name);
        size_t result = 0;
        // 4096 bytes is more than the small contents used here need, so lack of output room is not
        // what fails.
        decodeOneShot(c.frame, 4096, &result);
        EXPECT_EQ(QUOR_getErrorCode(result), c.error) << QUOR_getErrorName(result);
        // With a dictionary loaded, so that a header recording one is read to its end.
        const Bytes dict = bytesOf("some dictionary");
        Bytes streamed;
        result = decodeByteByByte(c.frame, &streamed, &dict);
        EXPECT_EQ(QUOR_getErrorCode(result), c.error) << QUOR_getErrorName(result);
    }
}

// The cuts run from no bytes at all to one byte short. The one-shot decoder has to report
// truncation itself, while in the streaming run the helper supplies that code once progress stops,
// so the check there is that the decoder raises no other error first.
TEST(QuorFormat, EveryTruncationOfAFrameFails) {
    for (const HandMadeFrame& c : handMadeFrames()) {
        SCOPED_TRACE(c.name);
        for (size_t cut = 0; cut < c.frame.size(); ++cut) {
            SCOPED_TRACE(cut);
            Bytes part(c.frame.begin(), c.frame.begin() + static_cast<std::ptrdiff_t>(cut));
            size_t result = 0;
            decodeOneShot(part, 4096, &result);
            EXPECT_EQ(QUOR_getErrorCode(result), QUOR_error_truncated) << QUOR_getErrorName(result);
            Bytes streamed;
            EXPECT_EQ(QUOR_getErrorCode(decodeByteByByte(part, &streamed)), QUOR_error_truncated);
        }
    }
}

// The one-shot decoder joins the contents of frames that follow each other. The stream helper is
// not used because it stops after the first frame and would report the second as unread bytes.
TEST(QuorFormat, BytesAfterAFrameMustBeAnotherFrame) {
    const HandMadeFrame first = handMadeFrames()[0];
    Bytes twice = first.frame;
    append(twice, first.frame);
    size_t result = 0;
    Bytes content = first.content;
    append(content, first.content);
    EXPECT_EQ(decodeOneShot(twice, 4096, &result), content);
    // The tails are one byte, two bytes and a longer text, so a tail too short to hold a frame
    // header must also be reported as trailing data and not as truncation.
    for (const Bytes& tail : {Bytes{0x00}, Bytes{0x28, 0xB5}, bytesOf("garbage after the frame")}) {
        Bytes bad = first.frame;
        append(bad, tail);
        decodeOneShot(bad, 4096, &result);
        EXPECT_EQ(QUOR_getErrorCode(result), QUOR_error_trailing_data) << tail.size();
    }
}

// ---- the first six bytes ---------------------------------------------------------------------

TEST(QuorFormat, FirstSixBytesAreTakenAndAMissingDictionaryFailsAtTheSeventh) {
  for (int level : {3, 12}) {
    SCOPED_TRACE(level);
    const Bytes content = repeatingLines(20000);
    const Bytes dict = repeatingLines(3000);
    Bytes frame = compressStream(content, QUOR_getParams(level, content.size(), dict.size()), content.size(), &dict);
    // Without a recorded dictionary the missing one could not be detected, and the rest of the
    // test would check nothing.
    ASSERT_NE(frame[4] & kHasDict, 0);
    QUOR_DStream* zds = QUOR_createDStream();
    QUOR_initDStream(zds);
    QUOR_inBuffer six{frame.data(), 6, 0};
    // The header bytes must be accepted even when the caller offers no room for output.
    QUOR_outBuffer none{nullptr, 0, 0};
    size_t r = QUOR_decompressStream(zds, &none, &six);
    EXPECT_FALSE(QUOR_isError(r)) << QUOR_getErrorName(r);
    EXPECT_EQ(six.pos, 6u);
    // Given the rest, it fails without taking the seventh byte and without output.
    uint8_t out[64];
    QUOR_inBuffer rest{frame.data() + 6, frame.size() - 6, 0};
    QUOR_outBuffer o{out, sizeof out, 0};
    EXPECT_EQ(QUOR_getErrorCode(QUOR_decompressStream(zds, &o, &rest)), QUOR_error_dictionary_missing);
    // With the seventh byte untaken, the caller can see that exactly six bytes were consumed when
    // the error came up.
    EXPECT_EQ(rest.pos, 0u);
    EXPECT_EQ(o.pos, 0u);
    // Restarted with the dictionary and fed from the start, the frame decodes.
    QUOR_initDStream_usingDict(zds, dict.data(), dict.size());
    Bytes back(content.size());
    QUOR_inBuffer all{frame.data(), frame.size(), 0};
    QUOR_outBuffer whole{back.data(), back.size(), 0};
    // Initialising again discards the six bytes taken earlier, so the whole frame is passed. The
    // output buffer has exactly the content's size, and one call must finish the frame and return
    // 0.
    EXPECT_EQ(QUOR_decompressStream(zds, &whole, &all), 0u);
    EXPECT_EQ(back, content);
    QUOR_freeDStream(zds);
  }
}

}  // namespace
