// The small-block deflate decoder: it gives back what zlib, libdeflate and ISA-L wrote, at every
// level tried and sizes up to 64 KiB, and refuses the same streams cut short, with a byte added,
// or with a decoded size one off; on hand-made streams (every block type, codes that deflate
// allows to be incomplete, and the ways a stream can be invalid) it decides as deflate requires,
// which is libdeflate's verdict except where libdeflate takes more than deflate allows.
#include "quor/small_inflate.h"

#include "support/samples.h"
#include "support/system_zlib.h"

#include <gtest/gtest.h>
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>

#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using testing_support::Bytes;

// The decoder reports only success or refusal, so `decodedSize` is a claim that the stream has to
// meet exactly. The tables are kept between calls, so a stream is also decoded after others,
// refused ones among them, have used the same tables.
std::optional<Bytes> decode(const Bytes& stream, size_t decodedSize) {
    static quor::SmallInflateTables tables;
    Bytes out(decodedSize);
    if (!quor::smallInflate(tables, stream.data(), stream.size(), out.data(), out.size())) return std::nullopt;
    return out;
}

// Unread input or a different output size counts as refusal here, which makes this verdict
// directly comparable with that of decode().
std::optional<Bytes> decodeByLibdeflate(const Bytes& stream, size_t decodedSize) {
    std::unique_ptr<libdeflate_decompressor, decltype(&libdeflate_free_decompressor)> d(libdeflate_alloc_decompressor(),
                                                                                        libdeflate_free_decompressor);
    Bytes out(decodedSize);
    size_t taken = 0, written = 0;
    if (libdeflate_deflate_decompress_ex(d.get(), stream.data(), stream.size(), out.data(), out.size(), &taken,
                                         &written) != LIBDEFLATE_SUCCESS ||
        taken != stream.size() || written != decodedSize) {
        return std::nullopt;
    }
    return out;
}

// ---- streams the three encoders write -------------------------------------------------------

Bytes byZlib(const Bytes& input, int level, int strategy) {
    z_stream z{};
    // Window bits of -15 give raw deflate with a 32 KiB window, the form the decoder under test
    // reads. The 8 is zlib's usual memory level.
    EXPECT_EQ(SYSTEM_ZLIB(deflateInit2_)(&z, level, Z_DEFLATED, -15, 8, strategy, ZLIB_VERSION, sizeof z), Z_OK);
    // The bound depends on the settings of the stream, so it can be asked for only after the init.
    // Enough room matters because the single Z_FINISH call below returns Z_STREAM_END only if the
    // whole stream fits.
    Bytes out(SYSTEM_ZLIB(deflateBound)(&z, input.size()) + 16);
    z.next_in = const_cast<Bytef*>(input.data());
    z.avail_in = static_cast<uInt>(input.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(SYSTEM_ZLIB(deflate)(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    SYSTEM_ZLIB(deflateEnd)(&z);
    return out;
}

Bytes byLibdeflate(const Bytes& input, int level) {
    std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)> c(libdeflate_alloc_compressor(level),
                                                                                    libdeflate_free_compressor);
    Bytes out(libdeflate_deflate_compress_bound(c.get(), input.size()));
    // The compressor returns 0 if the stream does not fit, which leaves an empty result that the
    // test rejects before decoding.
    out.resize(libdeflate_deflate_compress(c.get(), input.data(), input.size(), out.data(), out.size()));
    return out;
}

Bytes byIsal(const Bytes& input, int level) {
    // The table is indexed by level, so `level` must be 0 to 3.
    const size_t levelBufSize[] = {ISAL_DEF_LVL0_DEFAULT, ISAL_DEF_LVL1_DEFAULT, ISAL_DEF_LVL2_DEFAULT,
                                   ISAL_DEF_LVL3_DEFAULT};
    Bytes levelBuf(levelBufSize[level]);
    Bytes out(input.size() + input.size() / 8 + 1024);
    isal_zstream s;
    isal_deflate_stateless_init(&s);
    // (The stateless init leaves these unset: without them the output depends on the stack.)
    s.flush = NO_FLUSH;
    // IGZIP_DEFLATE asks for raw deflate without a gzip or zlib wrapper, and `hist_bits` of 0
    // selects the default window.
    s.gzip_flag = IGZIP_DEFLATE;
    s.hist_bits = 0;
    s.level = static_cast<uint32_t>(level);
    s.level_buf = levelBuf.empty() ? nullptr : levelBuf.data();
    s.level_buf_size = static_cast<uint32_t>(levelBuf.size());
    // This marks the input as complete, so that the last block written carries the final bit.
    // Without it the stream would have no proper end.
    s.end_of_stream = 1;
    s.next_in = const_cast<uint8_t*>(input.data());
    s.avail_in = static_cast<uint32_t>(input.size());
    s.next_out = out.data();
    s.avail_out = static_cast<uint32_t>(out.size());
    EXPECT_EQ(isal_deflate_stateless(&s), COMP_OK);
    out.resize(s.total_out);
    return out;
}

// A common signature lets one loop drive all three libraries. `strategy` matters to zlib alone,
// and the adapters for the other two ignore it.
struct Encoder {
    std::string name;
    Bytes (*encode)(const Bytes& input, int level, int strategy);
    int level;
    int strategy;
};

const Encoder kEncoders[] = {
    {"zlib", [](const Bytes& in, int l, int s) { return byZlib(in, l, s); }, 0, Z_DEFAULT_STRATEGY},
    {"zlib", [](const Bytes& in, int l, int s) { return byZlib(in, l, s); }, 1, Z_DEFAULT_STRATEGY},
    {"zlib", [](const Bytes& in, int l, int s) { return byZlib(in, l, s); }, 6, Z_DEFAULT_STRATEGY},
    {"zlib", [](const Bytes& in, int l, int s) { return byZlib(in, l, s); }, 9, Z_DEFAULT_STRATEGY},
    {"zlib fixed", [](const Bytes& in, int l, int s) { return byZlib(in, l, s); }, 6, Z_FIXED},
    {"zlib huffman", [](const Bytes& in, int l, int s) { return byZlib(in, l, s); }, 6, Z_HUFFMAN_ONLY},
    {"libdeflate", [](const Bytes& in, int l, int) { return byLibdeflate(in, l); }, 0, 0},
    {"libdeflate", [](const Bytes& in, int l, int) { return byLibdeflate(in, l); }, 1, 0},
    {"libdeflate", [](const Bytes& in, int l, int) { return byLibdeflate(in, l); }, 6, 0},
    {"libdeflate", [](const Bytes& in, int l, int) { return byLibdeflate(in, l); }, 12, 0},
    {"ISA-L", [](const Bytes& in, int l, int) { return byIsal(in, l); }, 0, 0},
    {"ISA-L", [](const Bytes& in, int l, int) { return byIsal(in, l); }, 1, 0},
    {"ISA-L", [](const Bytes& in, int l, int) { return byIsal(in, l); }, 3, 0},
};

// Bytes drawn with halving odds (byte k about one time in 2^(k+1)): codes as long as 15 bits at
// the larger sizes, so subtables.
Bytes skewed(size_t size) {
    std::mt19937 rng(11);
    std::geometric_distribution<unsigned> draw(0.5);
    Bytes out(size);
    for (auto& b : out) b = static_cast<unsigned char>(draw(rng) % 256);
    return out;
}

struct Kind {
    const char* name;
    Bytes (*make)(size_t size);
};

const Kind kKinds[] = {
    {"text",
     [](size_t n) {
         // The result is set to exactly `n` bytes because the test uses `n` both as the input size
         // and as the decoded size it claims.
         Bytes text = testing_support::sampleText(n);
         text.resize(n);
         return text;
     }},
    {"random", [](size_t n) { return testing_support::randomBytes(n, 3); }},
    {"runs", [](size_t n) { return testing_support::smallAlphabet(n, 2); }},
    {"skewed", skewed},
};

TEST(SmallInflate, DecodesWhatEachEncoderWritesAndRefusesItAltered) {
    for (const Kind& kind : kKinds) {
        // 65536 is one more than the 65535 bytes a stored block can hold, so an encoder that only
        // stores needs at least two blocks there. At size 0 a valid stream still has a block in
        // it, hence the check below that it is not empty.
        for (size_t size : {0, 1, 100, 1024, 4096, 65536}) {
            const Bytes input = kind.make(size);
            for (const Encoder& encoder : kEncoders) {
                SCOPED_TRACE(std::string(kind.name) + ", " + std::to_string(size) + " bytes, " + encoder.name +
                             " level " + std::to_string(encoder.level));
                const Bytes stream = encoder.encode(input, encoder.level, encoder.strategy);
                ASSERT_FALSE(stream.empty());
                EXPECT_EQ(decode(stream, size), input);
                // The stream is intact here and only the claimed size is wrong. Ending early must
                // be refused just like running over.
                EXPECT_EQ(decode(stream, size + 1), std::nullopt) << "decoded size one more";
                // Size 0 has no smaller neighbour: the subtraction would wrap to a huge value.
                if (size > 0) {
                    EXPECT_EQ(decode(stream, size - 1), std::nullopt) << "decoded size one less";
                }
                Bytes longer = stream;
                longer.push_back(0);
                EXPECT_EQ(decode(longer, size), std::nullopt) << "a byte after the final block";
                // Every cut short (a sample of the cuts of the long streams).
                const size_t step = stream.size() > 5000 ? 97 : 1;
                // The cuts start at 0, so an empty input is tried for every stream. Streams over
                // 5000 bytes are sampled: one of 65,000 bytes is cut at 671 places instead of
                // 65,000.
                for (size_t cut = 0; cut < stream.size(); cut += step) {
                    const Bytes head(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut));
                    EXPECT_EQ(decode(head, size), std::nullopt) << "cut to " << cut << " bytes";
                }
                if (::testing::Test::HasFailure()) return;
            }
        }
    }
}

// ---- hand-made streams -----------------------------------------------------------------------

// Writes a deflate stream bit by bit, first bit lowest.
class BitWriter {
public:
    // Used for header fields, extra bits and stored bytes, which deflate packs from the lowest bit
    // up: bits(6, 3) puts 0, 1, 1. Returning the writer allows calls to be chained.
    BitWriter& bits(uint32_t value, unsigned count) {
        for (unsigned i = 0; i < count; ++i) put((value >> i) & 1);
        return *this;
    }
    // A Huffman codeword, first bit highest.
    BitWriter& code(uint32_t codeword, unsigned length) {
        // Decrementing inside the condition lets the unsigned index count down to 0 without
        // wrapping. code(6, 3) puts 1, 1, 0, the reverse of what bits(6, 3) puts.
        for (unsigned i = length; i-- > 0;) put((codeword >> i) & 1);
        return *this;
    }
    // The final flag comes first and then the two type bits, low bit first, so header(true, 2)
    // puts 1, 0, 1.
    BitWriter& header(bool last, unsigned type) { return bits(last, 1).bits(type, 2); }
    // Zero bits fill up the byte after the header, because a stored block's length starts on a
    // byte boundary. `complementGiven` is separate because 0 could itself be a complement to
    // write. The data must be at most 65535 bytes, as the length field has 16 bits.
    BitWriter& stored(bool last, const std::string& data, uint16_t complement = 0, bool complementGiven = false) {
        header(last, 0);
        while (used_ != 0) put(0);
        const auto length = static_cast<uint16_t>(data.size());
        // The complement is taken in int and must be cut back to 16 bits: length 3 gives 0xFFFC.
        bits(length, 16).bits(complementGiven ? complement : static_cast<uint16_t>(~length), 16);
        for (char c : data) bits(static_cast<unsigned char>(c), 8);
        return *this;
    }
    // The fixed codes: a literal byte or the end of block, a length code 257-285, a distance code.
    BitWriter& fixedSymbol(unsigned symbol) {
        // Each range starts at its own first codeword: 'a' (97) becomes 0x30 + 97 = 0x91 in 8
        // bits, and the end of block (256) becomes seven zeros. Symbols 286 and 287 have codewords
        // too, though deflate allows neither in data, so an invalid stream can be written with
        // them.
        if (symbol < 144) return code(0x30 + symbol, 8);
        if (symbol < 256) return code(0x190 + symbol - 144, 9);
        if (symbol < 280) return code(symbol - 256, 7);
        return code(0xC0 + symbol - 280, 8);
    }
    // Fixed distance codes are plain 5-bit numbers. Codes 0 to 3 mean distances 1 to 4 and take no
    // extra bits. For higher codes the caller has to add those bits.
    BitWriter& fixedDistance(unsigned distanceCode) { return code(distanceCode, 5); }
    // Works on a copy, so the writer's own state is unchanged. The unused high bits of the last
    // byte are zero.
    Bytes done() {
        Bytes out = bytes_;
        if (used_ != 0) out.push_back(partial_);
        return out;
    }

private:
    // Between calls `used_` is 0 to 7 and `partial_` holds that many bits from the bottom up. The
    // eighth bit moves the byte to `bytes_`, so a `used_` of 0 means the stream is at a byte
    // boundary, which stored() relies on.
    void put(unsigned bit) {
        partial_ = static_cast<uint8_t>(partial_ | bit << used_);
        if (++used_ == 8) {
            bytes_.push_back(partial_);
            partial_ = 0;
            used_ = 0;
        }
    }
    Bytes bytes_;
    uint8_t partial_ = 0;
    unsigned used_ = 0;
};

// A code length as the header spells it: a precode symbol and its extra bits.
struct LengthItem {
    // Symbols 0 to 15 are code lengths themselves. 16 repeats the previous length 3 + extra times,
    // 17 gives 3 + extra zeros and 18 gives 11 + extra zeros, so a run of 97 zeros is {18, 97 -
    // 11}.
    unsigned symbol;
    unsigned extra = 0;
};

// The lengths, one item each.
std::vector<LengthItem> plainLengths(const std::vector<unsigned>& lengths) {
    std::vector<LengthItem> items;
    for (unsigned length : lengths) items.push_back({length});
    return items;
}

// Canonical codewords for `lengths` (deflate's assignment).
std::vector<uint32_t> canonicalCodes(const std::vector<unsigned>& lengths) {
    // Every length must be at most 15, the largest index here. Nothing checks that the lengths
    // form a complete code, so the tests can build broken ones as well.
    unsigned counts[16] = {};
    for (unsigned length : lengths) ++counts[length];
    // Symbols of length 0 have no codeword, and counting them would shift the first codeword of
    // every length.
    counts[0] = 0;
    uint32_t next[16] = {};
    // Each length starts where the previous one stopped, with one bit appended. For lengths 1, 2,
    // 2 the first codewords are 0 for one bit and (0 + 1) << 1 = 2 for two, so the codes are 0, 10
    // and 11.
    for (unsigned length = 1; length < 16; ++length) next[length] = (next[length - 1] + counts[length - 1]) << 1;
    std::vector<uint32_t> codes(lengths.size());
    for (size_t sym = 0; sym < lengths.size(); ++sym)
        if (lengths[sym] != 0) codes[sym] = next[lengths[sym]]++;
    return codes;
}

// A precode with every symbol: 0-12 of 4 bits, 13-18 of 5 bits (complete).
const std::vector<unsigned> kFullPrecode = {4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 5, 5, 5};

// A dynamic block's header: litlenCount and distCount lengths given by `items` through `precode`.
void dynamicHeader(BitWriter& w, bool last, unsigned litlenCount, unsigned distCount,
                   const std::vector<LengthItem>& items, const std::vector<unsigned>& precode = kFullPrecode) {
    // Deflate sends the precode lengths in this order, not by symbol number. A decoder that stored
    // them in sequence would build a different precode.
    static const unsigned kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    // The counts are sent less their minimum: 258 litlen lengths go out as 1 and a single distance
    // length as 0. All 19 precode lengths are written, so the last field is 15. `litlenCount` must
    // be at least 257 and `distCount` at least 1.
    w.header(last, 2).bits(litlenCount - 257, 5).bits(distCount - 1, 5).bits(19 - 4, 4);
    for (unsigned sym : kOrder) w.bits(precode[sym], 3);
    const std::vector<uint32_t> codes = canonicalCodes(precode);
    const unsigned extraBits[3] = {2, 3, 7};
    // Litlen and distance lengths form one sequence, so a repeat may run from one into the other.
    // The items are not checked against the declared counts, which lets a case declare one number
    // and send another.
    for (const LengthItem& item : items) {
        w.code(codes[item.symbol], precode[item.symbol]);
        if (item.symbol >= 16) w.bits(item.extra, extraBits[item.symbol - 16]);
    }
}

// A dynamic block over the given code lengths whose symbols are `litlen` and `dist` codes in
// turn: each entry of `symbols` is a litlen symbol, and a length symbol is followed by its
// distance symbol (no extra bits are used: lengths 3-10, distances 1-4).
Bytes dynamicBlock(const std::vector<unsigned>& litlenLengths, const std::vector<unsigned>& distLengths,
                   const std::vector<unsigned>& symbols) {
    BitWriter w;
    // The block needs both sets of lengths in one list, litlen first, as the header sends them.
    std::vector<unsigned> all = litlenLengths;
    all.insert(all.end(), distLengths.begin(), distLengths.end());
    dynamicHeader(w, true, static_cast<unsigned>(litlenLengths.size()), static_cast<unsigned>(distLengths.size()),
                  plainLengths(all));
    const std::vector<uint32_t> litlenCodes = canonicalCodes(litlenLengths);
    const std::vector<uint32_t> distCodes = canonicalCodes(distLengths);
    for (size_t i = 0; i < symbols.size(); ++i) {
        const unsigned sym = symbols[i];
        // The end of block is not added by itself, so `symbols` has to include 256 where the block
        // is to end.
        w.code(litlenCodes[sym], litlenLengths[sym]);
        // A length symbol uses up the next entry as its distance, so {'a', 257, 0, 256} is a
        // literal, a match of 3 at distance 1 and the end. A length symbol must not be the last
        // entry.
        if (sym > 256) {
            ++i;
            w.code(distCodes[symbols[i]], distLengths[symbols[i]]);
        }
    }
    return w.done();
}

// Lengths for `count` symbols, all 0 but those given.
std::vector<unsigned> lengthsWith(size_t count, std::initializer_list<std::pair<unsigned, unsigned>> given) {
    std::vector<unsigned> lengths(count, 0);
    for (auto [sym, length] : given) lengths[sym] = length;
    return lengths;
}

// `decodedSize` is passed to both decoders for invalid streams too. Where a careless decoder could
// get through the stream, it is the size that decoder would produce, so that a wrong size does not
// hide the fault being tested.
struct HandMade {
    std::string name;
    Bytes stream;
    size_t decodedSize;
    // An empty string and no string differ: the first is a valid stream of no bytes, the second a
    // stream to be refused.
    std::optional<std::string> decoded;  // none: invalid
    bool libdeflateTakesIt = false;      // invalid, yet libdeflate decodes it
};

std::vector<HandMade> handMadeStreams() {
    // The cases go from valid streams to invalid ones that each break one rule. Codewords written
    // out by hand below follow from canonicalCodes().
    std::vector<HandMade> cases;
    const unsigned kEnd = 256, kLength3 = 257, kLength4 = 258;
    // A litlen code of 'a' (1 bit), the end of block and length 3 (2 bits each).
    const std::vector<unsigned> aEndLength3 = lengthsWith(258, {{'a', 1}, {kEnd, 2}, {kLength3, 2}});

    cases.push_back({"stored block", BitWriter().stored(true, "abc").done(), 3, "abc"});
    cases.push_back({"empty stored block", BitWriter().stored(true, "").done(), 0, ""});
    // Distance code 1 is distance 2, so the match of 4 starts with only "ab" written and has to
    // read two bytes that it has itself produced.
    cases.push_back({"fixed block, a match overlapping itself",
                     BitWriter()
                         .header(true, 1)
                         .fixedSymbol('a')
                         .fixedSymbol('b')
                         .fixedSymbol(kLength4)
                         .fixedDistance(1)
                         .fixedSymbol(kEnd)
                         .done(),
                     6, "ababab"});
    cases.push_back(
        {"fixed block, a match from the first byte",
         BitWriter().header(true, 1).fixedSymbol('a').fixedSymbol(kLength3).fixedDistance(0).fixedSymbol(kEnd).done(),
         4, "aaaa"});
    {
        // Only the stored block ends on a byte boundary. The two fixed blocks take 18 and 10 bits,
        // so the dynamic header starts at bit 4 of a byte, and the decoder must carry its bit
        // position from block to block.
        BitWriter w;
        w.stored(false, "ab").header(false, 1).fixedSymbol('c').fixedSymbol(kEnd);
        w.header(false, 1).fixedSymbol(kEnd);  // an empty block between
        dynamicHeader(w, true, 258, 1, plainLengths([&] {
                          std::vector<unsigned> all = aEndLength3;
                          all.push_back(1);
                          return all;
                      }()));
        w.code(0, 1).code(3, 2).code(0, 1).code(2, 2);  // 'a', length 3 at distance 1, end
        cases.push_back({"stored, fixed, empty fixed and dynamic blocks", w.done(), 7, "abcaaaa"});
    }
    // One codeword of 1 bit fills only half of the code space. Deflate allows this for a distance
    // code, so completeness cannot be demanded without this exception.
    cases.push_back({"distance code of one codeword of length 1",
                     dynamicBlock(aEndLength3, {1}, {'a', kLength3, 0, kEnd}), 4, "aaaa"});
    {
        // The same with the codeword the code leaves unused.
        BitWriter w;
        std::vector<unsigned> all = aEndLength3;
        all.push_back(1);
        dynamicHeader(w, true, 258, 1, plainLengths(all));
        // The only distance codeword is 0, so the 1 sent here belongs to no symbol. The code
        // itself is valid, and the fault appears only when the data uses it.
        w.code(0, 1).code(3, 2).code(1, 1).code(2, 2);
        cases.push_back({"unused codeword of a one-codeword distance code", w.done(), 4, std::nullopt, true});
    }
    cases.push_back(
        {"litlen code of only the end of block", dynamicBlock(lengthsWith(257, {{kEnd, 1}}), {0}, {kEnd}), 0, ""});
    {
        BitWriter w;
        // The 258 lengths are the 257 litlen lengths and one distance length of 0.
        dynamicHeader(w, true, 257, 1, plainLengths(lengthsWith(258, {{kEnd, 1}})));
        w.code(1, 1);
        cases.push_back({"unused codeword of an end-of-block-only code", w.done(), 0, std::nullopt, true});
    }
    const std::vector<unsigned> aEnd = lengthsWith(257, {{'a', 1}, {kEnd, 1}});
    // A single distance length of 0 declares that no distances are used, which is valid as long as
    // no match follows.
    cases.push_back({"no distance code, literals only", dynamicBlock(aEnd, {0}, {'a', 'a', 'a', kEnd}), 3, "aaa"});
    {
        // (libdeflate reads a distance of one bit, here 0, and takes it for distance 1.)
        BitWriter w;
        std::vector<unsigned> all = aEndLength3;
        all.push_back(0);
        dynamicHeader(w, true, 258, 1, plainLengths(all));
        w.code(0, 1).code(3, 2).bits(0, 1).code(2, 2);
        cases.push_back({"no distance code, yet a match", w.done(), 4, std::nullopt, true});
    }
    {
        // 0-96: 0 (a run of 97), 'a': 1, 98-255: 0 (runs of 138, 10 and 10), 256: 2, then 2
        // repeated 5 times across the end of the litlen lengths (257 and distances 0-3).
        BitWriter w;
        // The items add up to 97 + 1 + 138 + 10 + 10 + 1 + 5 = 262 lengths, which is 258 + 4. The
        // four distance lengths of 2 make a complete code, so distance 1 is sent as two zero bits.
        dynamicHeader(w, true, 258, 4,
                      {{18, 97 - 11}, {1}, {18, 138 - 11}, {17, 10 - 3}, {17, 10 - 3}, {2}, {16, 5 - 3}});
        w.code(0, 1).code(3, 2).code(0, 2).code(2, 2);  // 'a', length 3 at distance 1, end
        cases.push_back({"repeat codes, one across the end of the litlen lengths", w.done(), 4, "aaaa"});
    }
    {
        // Read as three zeros, the first item would make 3 + 94 = 97 zeros before 'a' and 259
        // lengths in all, as declared. The missing previous length is thus the only thing wrong.
        BitWriter w;
        // Valid but for the first item, were it taken to repeat a length of 0.
        dynamicHeader(w, true, 258, 1,
                      {{16, 0}, {18, 94 - 11}, {1}, {18, 138 - 11}, {17, 10 - 3}, {17, 10 - 3}, {2}, {2}, {1}});
        w.code(0, 1).code(2, 2);  // 'a', end
        cases.push_back({"repeat of the previous length first", w.done(), 1, std::nullopt});
    }
    {
        BitWriter w;
        dynamicHeader(w, true, 257, 1, {{18, 127}, {18, 127}});  // 276 lengths of 258
        cases.push_back({"run past the lengths declared", w.done(), 0, std::nullopt});
    }
    {
        BitWriter w;
        // Nineteen codewords of 5 bits fill 19 of 32 places. The exception for a lone codeword
        // does not cover this.
        std::vector<unsigned> precode(19, 5);
        dynamicHeader(w, true, 258, 1, plainLengths(aEndLength3), precode);
        cases.push_back({"incomplete precode", w.done(), 0, std::nullopt});
    }
    // Three codewords of 1 bit need one and a half times the code space.
    cases.push_back({"over-subscribed litlen code",
                     dynamicBlock(lengthsWith(257, {{'a', 1}, {'b', 1}, {kEnd, 1}}), {1}, {kEnd}), 0, std::nullopt});
    // Lengths 1 and 2 fill three quarters of the code space, and the codeword 11 means nothing.
    // The data never uses it, so the refusal has to come from the header.
    cases.push_back({"incomplete litlen code", dynamicBlock(lengthsWith(257, {{'a', 1}, {kEnd, 2}}), {1}, {kEnd}), 0,
                     std::nullopt});
    // The data has no match in this case or the next, so a distance code must be checked when it
    // is read and not when it is first used.
    cases.push_back(
        {"over-subscribed distance code", dynamicBlock(aEndLength3, {1, 1, 1}, {'a', kEnd}), 1, std::nullopt});
    cases.push_back(
        {"incomplete distance code of two codewords", dynamicBlock(aEndLength3, {1, 2}, {'a', kEnd}), 1, std::nullopt});
    // The lengths 1, 2 and 2 form a complete code and symbol 286 is never sent. Only the count is
    // wrong, as deflate allows at most 286 litlen lengths.
    cases.push_back({"287 litlen lengths declared",
                     dynamicBlock(lengthsWith(287, {{'a', 1}, {kEnd, 2}, {286, 2}}), {1}, {'a', kEnd}), 1, std::nullopt,
                     true});
    // The size of 259 is 'a' plus 258 bytes, which is what results if symbol 286 is taken for a
    // match of length 258.
    cases.push_back(
        {"fixed block, litlen symbol 286",
         BitWriter().header(true, 1).fixedSymbol('a').fixedSymbol(286).fixedDistance(0).fixedSymbol(kEnd).done(), 259,
         std::nullopt, true});
    // Distance codes 28 and 29 carry 13 extra bits, so a code 30 in the same pattern would carry
    // 14. The zeros stand in that place, so the end of block would still be found by a decoder
    // that carried on.
    cases.push_back({"fixed block, distance symbol 30",
                     BitWriter()
                         .header(true, 1)
                         .fixedSymbol('a')
                         .fixedSymbol(kLength3)
                         .fixedDistance(30)
                         .bits(0, 14)
                         .fixedSymbol(kEnd)
                         .done(),
                     4, std::nullopt});
    // Only one byte has been written when the match asks for distance 2, so copying would read
    // before the output buffer.
    cases.push_back(
        {"distance past the start of the output",
         BitWriter().header(true, 1).fixedSymbol('a').fixedSymbol(kLength3).fixedDistance(1).fixedSymbol(kEnd).done(),
         4, std::nullopt});
    // Type 3 is reserved. The 16 bits after it ensure that the input does not simply run out at
    // the header.
    cases.push_back({"block type 3", BitWriter().header(true, 3).bits(0, 16).done(), 0, std::nullopt});
    cases.push_back({"stored length and complement disagree", BitWriter().stored(true, "abc", 0x1234, true).done(), 3,
                     std::nullopt});
    {
        // Byte 0 holds the header and its padding, bytes 1 and 2 the length, bytes 3 and 4 the
        // complement. Changing both low bytes keeps the two fields consistent, so only the missing
        // fourth data byte is at fault.
        Bytes stream = BitWriter().stored(true, "abc").done();
        stream[1] = 4;  // one byte more than there is
        stream[3] = static_cast<uint8_t>(~4);
        cases.push_back({"stored block longer than the input", stream, 4, std::nullopt});
    }
    // The block itself is sound, but its final bit is 0, so the decoder must look for another
    // block and find no input.
    cases.push_back({"no final block", BitWriter().stored(false, "abc").done(), 3, std::nullopt});
    cases.push_back({"empty input", {}, 0, std::nullopt});
    return cases;
}

TEST(SmallInflate, HandMadeStreamsAreDecidedAsDeflateRequires) {
    for (const HandMade& c : handMadeStreams()) {
        SCOPED_TRACE(c.name);
        const std::optional<Bytes> expected =
            c.decoded ? std::optional<Bytes>(Bytes(c.decoded->begin(), c.decoded->end())) : std::nullopt;
        EXPECT_EQ(decode(c.stream, c.decodedSize), expected);
        const std::optional<Bytes> byLibdeflateDecoder = decodeByLibdeflate(c.stream, c.decodedSize);
        // The flagged cases assert that libdeflate still accepts the stream, not what it returns.
        // If it turns strict, this fails and shows that the flag can go.
        if (c.libdeflateTakesIt) {
            EXPECT_NE(byLibdeflateDecoder, std::nullopt) << "libdeflate has become strict here";
        } else {
            EXPECT_EQ(byLibdeflateDecoder, expected) << "libdeflate decides otherwise";
        }
        // Cutting is worthwhile only for valid streams, since the others are refused at full
        // length already. These streams are short, so every cut is tried, down to the empty one.
        if (!expected) continue;
        for (size_t cut = 0; cut < c.stream.size(); ++cut) {
            const Bytes head(c.stream.begin(), c.stream.begin() + static_cast<std::ptrdiff_t>(cut));
            EXPECT_EQ(decode(head, c.decodedSize), std::nullopt) << "cut to " << cut << " bytes";
        }
    }
}

}  // namespace
