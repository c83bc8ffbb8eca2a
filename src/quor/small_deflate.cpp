// The small-block deflate coder: matches from hash chains with one step of lazy evaluation,
// then the block's own Huffman codes (lengths limited by moving leaves until the code is
// exactly complete, as every decoder requires) or the fixed codes, whichever is shorter.
#include "small_deflate.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace quor {
namespace {

constexpr unsigned kMinMatch = 3;
// Inputs with at most this many distinct bytes (text) have short literal codes, against which
// a 3-byte match rarely pays: their matches start at 4 bytes.
constexpr unsigned kFewDistinctBytes = 80;
constexpr unsigned kMaxMatch = 258;
constexpr unsigned kNiceMatch = 128;  // a match this long ends the search
// A match this long is taken without looking for a longer one at the next byte, and the
// positions inside it are left out of the chains: little is lost, and much time is saved on
// repetitive input.
constexpr unsigned kLongMatch = 32;
constexpr unsigned kEndOfBlock = 256;
constexpr unsigned kLitLenSymbols = 288;  // 286 used, 2 more in the fixed code
constexpr unsigned kDistSymbols = 30;
constexpr unsigned kPrecodeSymbols = 19;
constexpr unsigned kMaxCodeLength = 15;
constexpr unsigned kMaxPrecodeLength = 7;

constexpr uint32_t kMatchFlag = 0x80000000u;

// Length codes 257..285 (as 0..28): base lengths and extra bits.
constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t kDistBase[kDistSymbols] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,
                                              33,  49,  65,  97,  129, 193,  257,  385,  513,  769,
                                              1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t kDistExtra[kDistSymbols] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                              6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr uint8_t kPrecodeOrder[kPrecodeSymbols] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// The length code of each match length 3..258.
constexpr std::array<uint8_t, 256> kLengthCodeOf = [] {
    std::array<uint8_t, 256> table{};
    for (unsigned code = 0; code < 29; ++code) {
        const unsigned end = code == 28 ? 259 : kLengthBase[code + 1];
        for (unsigned length = kLengthBase[code]; length < end && length <= kMaxMatch; ++length)
            table[length - kMinMatch] = static_cast<uint8_t>(code);
    }
    return table;
}();

unsigned distCodeOf(unsigned dist) {
    const unsigned x = dist - 1;
    if (x < 4) return x;
    const unsigned top = static_cast<unsigned>(std::bit_width(x)) - 1;
    return 2 * top + ((x >> (top - 1)) & 1);
}

// ---- match finding --------------------------------------------------------------------------

// The hash of the bytes at p that `mask` keeps of the first four (the first minMatch of them),
// `remaining` of them (at least minMatch) readable: positions on one chain then most likely
// share that many bytes.
uint32_t hashAt(const uint8_t* p, size_t remaining, uint32_t mask, unsigned bits) {
    uint32_t v;
    if (remaining >= 4) {
        std::memcpy(&v, p, 4);  // (little-endian: the first byte lowest)
    } else {
        v = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16;
    }
    return ((v & mask) * 0x9E3779B1u) >> (32 - bits);
}

unsigned matchLength(const uint8_t* a, const uint8_t* b, unsigned limit) {
    unsigned n = 0;
    while (n + 8 <= limit) {
        uint64_t x, y;
        std::memcpy(&x, a + n, 8);
        std::memcpy(&y, b + n, 8);
        if (x != y) return n + static_cast<unsigned>(std::countr_zero(x ^ y)) / 8;
        n += 8;
    }
    while (n < limit && a[n] == b[n]) ++n;
    return n;
}

struct Match {
    unsigned length = 0;
    unsigned dist = 0;
};

class MatchFinder {
public:
    MatchFinder(SmallDeflateWork& work, const uint8_t* src, size_t size, unsigned minMatch)
        : work_(work),
          src_(src),
          size_(size),
          bits_(hashBitsFor(size)),
          minMatch_(minMatch),
          mask_(minMatch == 3 ? 0xFFFFFFu : 0xFFFFFFFFu) {
        std::memset(work_.head, 0, sizeof(uint16_t) << bits_);
    }

    // The longest match at `pos` among the chain's first `depth` positions; then `pos` joins it.
    Match findAndInsert(size_t pos, unsigned depth) {
        Match best;
        if (size_ - pos < minMatch_) return best;
        const uint32_t h = hashAt(src_ + pos, size_ - pos, mask_, bits_);
        const unsigned limit = static_cast<unsigned>(std::min<size_t>(kMaxMatch, size_ - pos));
        for (unsigned link = work_.head[h]; link != 0 && depth-- > 0; link = work_.prev[link - 1]) {
            const size_t candidate = link - 1;
            // A longer match must agree at the byte that would make it longer.
            if (src_[candidate + best.length] != src_[pos + best.length]) continue;
            const unsigned length = matchLength(src_ + candidate, src_ + pos, limit);
            if (length > best.length) {
                best = Match{length, static_cast<unsigned>(pos - candidate)};
                if (length >= kNiceMatch || length == limit) break;
            }
        }
        work_.prev[pos] = work_.head[h];
        work_.head[h] = static_cast<uint16_t>(pos + 1);
        if (best.length < minMatch_) best = Match{};
        return best;
    }

    // Adds the positions from..end-1 to their chains.
    void insert(size_t from, size_t end) {
        end = std::min(end, size_ - std::min(size_, size_t{minMatch_ - 1}));
        for (size_t pos = from; pos < end; ++pos) {
            const uint32_t h = hashAt(src_ + pos, size_ - pos, mask_, bits_);
            work_.prev[pos] = work_.head[h];
            work_.head[h] = static_cast<uint16_t>(pos + 1);
        }
    }

private:
    static unsigned hashBitsFor(size_t size) {
        const unsigned bits = static_cast<unsigned>(std::bit_width(size));
        return std::clamp(bits, 8u, SmallDeflateWork::kHashBits);
    }

    SmallDeflateWork& work_;
    const uint8_t* src_;
    size_t size_;
    unsigned bits_;
    unsigned minMatch_;
    uint32_t mask_;
};

unsigned minMatchFor(const uint8_t* src, size_t size) {
    uint8_t seen[256] = {};
    for (size_t i = 0; i < size; ++i) seen[src[i]] = 1;
    unsigned distinct = 0;
    for (unsigned i = 0; i < 256; i += 8) {
        uint64_t eight;  // eight flags of 0 or 1, summed by the multiply into the top byte
        std::memcpy(&eight, seen + i, 8);
        distinct += static_cast<unsigned>((eight * 0x0101010101010101u) >> 56);
    }
    return distinct <= kFewDistinctBytes ? kMinMatch + 1 : kMinMatch;
}

struct Frequencies {
    uint32_t litLen[kLitLenSymbols] = {};
    uint32_t dist[kDistSymbols] = {};
    size_t extraBits = 0;  // the length and distance extra bits, the same in any code
    size_t fixedBits = 0;  // the symbols' bits in the fixed codes
};

constexpr unsigned fixedLitLenLength(unsigned symbol) {
    return symbol < 144 ? 8 : symbol < 256 ? 9 : symbol < 280 ? 7 : 8;
}
constexpr unsigned kFixedDistLength = 5;

// Parses src into work.tokens (a literal byte, or kMatchFlag | length << 16 | distance) and
// counts the symbols; returns the token count.
size_t parse(SmallDeflateWork& work, const uint8_t* src, size_t size, unsigned depth, Frequencies& freq) {
    MatchFinder finder(work, src, size, minMatchFor(src, size));
    size_t count = 0;
    size_t pos = 0;
    Match current = finder.findAndInsert(0, depth);
    while (pos < size) {
        if (current.length == 0) {
            work.tokens[count++] = src[pos];
            ++freq.litLen[src[pos]];
            freq.fixedBits += fixedLitLenLength(src[pos]);
            ++pos;
            if (pos < size) current = finder.findAndInsert(pos, depth);
            continue;
        }
        // One step of lazy evaluation: a longer match at the next byte wins over this one.
        if (current.length < kLongMatch && pos + 1 < size) {
            const Match next = finder.findAndInsert(pos + 1, depth);
            if (next.length > current.length) {
                work.tokens[count++] = src[pos];
                ++freq.litLen[src[pos]];
                freq.fixedBits += fixedLitLenLength(src[pos]);
                ++pos;
                current = next;
                continue;
            }
        } else {
            finder.insert(pos + 1, pos + 2);
        }
        work.tokens[count++] = kMatchFlag | current.length << 16 | current.dist;
        const unsigned lc = kLengthCodeOf[current.length - kMinMatch];
        const unsigned dc = distCodeOf(current.dist);
        ++freq.litLen[257 + lc];
        ++freq.dist[dc];
        freq.extraBits += kLengthExtra[lc] + kDistExtra[dc];
        freq.fixedBits += fixedLitLenLength(257 + lc) + kFixedDistLength;
        const size_t end = pos + current.length;
        if (current.length <= kLongMatch) finder.insert(pos + 2, end);
        pos = end;
        current = pos < size ? finder.findAndInsert(pos, depth) : Match{};
    }
    ++freq.litLen[kEndOfBlock];
    freq.fixedBits += fixedLitLenLength(kEndOfBlock);
    return count;
}

// ---- Huffman codes --------------------------------------------------------------------------

constexpr std::array<uint8_t, 256> kReversedByte = [] {
    std::array<uint8_t, 256> table{};
    for (unsigned b = 0; b < 256; ++b) {
        unsigned r = 0;
        for (unsigned i = 0; i < 8; ++i) r |= ((b >> i) & 1) << (7 - i);
        table[b] = static_cast<uint8_t>(r);
    }
    return table;
}();

// The low `length` bits of code (length up to 16), in reverse order.
constexpr unsigned reverseBits(unsigned code, unsigned length) {
    const unsigned reversed16 = unsigned{kReversedByte[code & 0xFF]} << 8 | kReversedByte[(code >> 8) & 0xFF];
    return reversed16 >> (16 - length);
}

// Canonical codes for lengths[0..n), of which count[l] have length l (count[0] is ignored),
// bit-reversed for a stream written from the low bit up.
constexpr void assignCodes(const uint8_t* lengths, unsigned n, const unsigned* count, uint16_t* bits) {
    unsigned next[kMaxCodeLength + 1] = {};
    unsigned code = 0;
    for (unsigned l = 1; l <= kMaxCodeLength; ++l) {
        code = (code + (l > 1 ? count[l - 1] : 0)) << 1;
        next[l] = code;
    }
    for (unsigned s = 0; s < n; ++s) {
        if (lengths[s] != 0) bits[s] = static_cast<uint16_t>(reverseBits(next[lengths[s]]++, lengths[s]));
    }
}

// The same, counting the lengths first.
constexpr void assignCodes(const uint8_t* lengths, unsigned n, uint16_t* bits) {
    unsigned count[kMaxCodeLength + 1] = {};
    for (unsigned s = 0; s < n; ++s) ++count[lengths[s]];
    assignCodes(lengths, n, count, bits);
}

// Code lengths of at most maxLength for symbols 0..n-1, at least two of them nonzero (a symbol
// used or not), forming an exactly complete code, and their codes. Returns the bits the symbols
// take in it.
size_t buildCode(const uint32_t* freq, unsigned n, unsigned maxLength, uint8_t* lengths, uint16_t* codes) {
    uint32_t sorted[kLitLenSymbols];  // frequency << 9 | symbol
    unsigned used = 0;
    for (unsigned s = 0; s < n; ++s) {
        lengths[s] = 0;
        if (freq[s] != 0) sorted[used++] = freq[s] << 9 | s;
    }
    for (unsigned s = 0; used < 2; ++s) {
        if (freq[s] == 0) sorted[used++] = s;
    }
    std::sort(sorted, sorted + used);
    // Huffman's construction with two queues: the leaves in order of weight, then the merged
    // nodes, which come out in order of weight too.
    uint32_t weight[2 * kLitLenSymbols];
    uint16_t parent[2 * kLitLenSymbols];
    for (unsigned i = 0; i < used; ++i) weight[i] = sorted[i] >> 9;
    unsigned leaf = 0, inner = used;
    for (unsigned next = used; next < 2 * used - 1; ++next) {
        const unsigned a = leaf < used && (inner >= next || weight[leaf] <= weight[inner]) ? leaf++ : inner++;
        const unsigned b = leaf < used && (inner >= next || weight[leaf] <= weight[inner]) ? leaf++ : inner++;
        weight[next] = weight[a] + weight[b];
        parent[a] = parent[b] = static_cast<uint16_t>(next);
    }
    uint8_t depth[2 * kLitLenSymbols];
    depth[2 * used - 2] = 0;
    for (unsigned i = 2 * used - 2; i-- > 0;) depth[i] = static_cast<uint8_t>(depth[parent[i]] + 1);
    unsigned count[kMaxCodeLength + 1] = {};
    for (unsigned i = 0; i < used; ++i) ++count[std::min<unsigned>(depth[i], maxLength)];
    // With the long codes cut to maxLength the code is over-full: lengthen the deepest shorter
    // codes until it no longer is, then shorten the deepest codes that still fit until it is
    // exactly full.
    const uint32_t full = uint32_t{1} << maxLength;
    uint32_t kraft = 0;
    for (unsigned l = 1; l <= maxLength; ++l) kraft += count[l] << (maxLength - l);
    while (kraft > full) {
        unsigned l = maxLength - 1;
        while (count[l] == 0) --l;
        --count[l];
        ++count[l + 1];
        kraft -= uint32_t{1} << (maxLength - l - 1);
    }
    while (kraft < full) {
        unsigned l = maxLength;
        while (count[l] == 0 || (uint32_t{1} << (maxLength - l)) > full - kraft) --l;
        --count[l];
        ++count[l - 1];
        kraft += uint32_t{1} << (maxLength - l);
    }
    // The rarest symbols get the longest codes.
    size_t bits = 0;
    unsigned i = 0;
    for (unsigned l = maxLength; l >= 1; --l) {
        for (unsigned k = 0; k < count[l]; ++k, ++i) {
            lengths[sorted[i] & 511] = static_cast<uint8_t>(l);
            bits += size_t{sorted[i] >> 9} * l;
        }
    }
    assignCodes(lengths, n, count, codes);
    return bits;
}

// The block's two codes: literals and lengths, then distances.
struct BlockCodes {
    uint8_t litLenLength[kLitLenSymbols] = {};
    uint16_t litLenBits[kLitLenSymbols] = {};
    uint8_t distLength[kDistSymbols] = {};
    uint16_t distBits[kDistSymbols] = {};
};

constexpr BlockCodes kFixedCodes = [] {
    BlockCodes c{};
    for (unsigned s = 0; s < kLitLenSymbols; ++s) c.litLenLength[s] = static_cast<uint8_t>(fixedLitLenLength(s));
    for (unsigned s = 0; s < kDistSymbols; ++s) c.distLength[s] = kFixedDistLength;
    assignCodes(c.litLenLength, kLitLenSymbols, c.litLenBits);
    assignCodes(c.distLength, kDistSymbols, c.distBits);
    return c;
}();

// The dynamic block header: both codes' lengths, run-length coded with the precode.
struct DynamicHeader {
    unsigned litLenCount = 0, distCount = 0, precodeCount = 0;
    uint8_t items[kLitLenSymbols + kDistSymbols];  // precode symbols
    uint8_t extras[kLitLenSymbols + kDistSymbols];  // their repeat counts
    unsigned itemCount = 0;
    uint8_t precodeLength[kPrecodeSymbols] = {};
    uint16_t precodeBits[kPrecodeSymbols] = {};
    size_t bits = 0;
};

constexpr uint8_t kRepeatExtraBits[3] = {2, 3, 7};  // precode symbols 16, 17, 18

void buildHeader(const BlockCodes& codes, DynamicHeader& h) {
    h.litLenCount = 286;
    while (h.litLenCount > 257 && codes.litLenLength[h.litLenCount - 1] == 0) --h.litLenCount;
    h.distCount = kDistSymbols;
    while (h.distCount > 1 && codes.distLength[h.distCount - 1] == 0) --h.distCount;
    uint8_t all[kLitLenSymbols + kDistSymbols];
    std::memcpy(all, codes.litLenLength, h.litLenCount);
    std::memcpy(all + h.litLenCount, codes.distLength, h.distCount);
    const unsigned total = h.litLenCount + h.distCount;
    uint32_t freq[kPrecodeSymbols] = {};
    auto add = [&](unsigned symbol, unsigned extra) {
        h.items[h.itemCount] = static_cast<uint8_t>(symbol);
        h.extras[h.itemCount++] = static_cast<uint8_t>(extra);
        ++freq[symbol];
    };
    for (unsigned i = 0; i < total;) {
        const uint8_t value = all[i];
        unsigned run = 1;
        while (i + run < total && all[i + run] == value) ++run;
        i += run;
        if (value == 0) {
            for (; run >= 11; run -= std::min(run, 138u)) add(18, std::min(run, 138u) - 11);
            if (run >= 3) {
                add(17, run - 3);
                run = 0;
            }
        } else {
            add(value, 0);
            --run;
            for (; run >= 3; run -= std::min(run, 6u)) add(16, std::min(run, 6u) - 3);
        }
        for (; run > 0; --run) add(value, 0);
    }
    const size_t itemBits = buildCode(freq, kPrecodeSymbols, kMaxPrecodeLength, h.precodeLength, h.precodeBits);
    h.precodeCount = kPrecodeSymbols;
    while (h.precodeCount > 4 && h.precodeLength[kPrecodeOrder[h.precodeCount - 1]] == 0) --h.precodeCount;
    h.bits = 5 + 5 + 4 + 3 * h.precodeCount + itemBits;
    for (unsigned s = 16; s < kPrecodeSymbols; ++s) h.bits += size_t{freq[s]} * kRepeatExtraBits[s - 16];
}

// ---- output ---------------------------------------------------------------------------------

class BitWriter {
public:
    BitWriter(uint8_t* out, size_t capacity) : out_(out), capacity_(capacity) {}

    // Up to 32 bits, low bit first.
    void put(uint32_t value, unsigned count) {
        buffer_ |= uint64_t{value} << filled_;
        filled_ += count;
        if (filled_ >= 32) {
            if (capacity_ - pos_ < 4) {
                overflow_ = true;
                pos_ = capacity_;
            } else {
                const auto word = static_cast<uint32_t>(buffer_);
                for (unsigned i = 0; i < 4; ++i) out_[pos_ + i] = static_cast<uint8_t>(word >> (8 * i));
                pos_ += 4;
            }
            buffer_ >>= 32;
            filled_ -= 32;
        }
    }

    // The stream's size after its last byte is out, or 0 when it did not fit.
    size_t finish() {
        for (; filled_ > 0; filled_ = filled_ > 8 ? filled_ - 8 : 0) {
            if (pos_ == capacity_) return 0;
            out_[pos_++] = static_cast<uint8_t>(buffer_);
            buffer_ >>= 8;
        }
        return overflow_ ? 0 : pos_;
    }

private:
    uint8_t* out_;
    size_t capacity_;
    size_t pos_ = 0;
    uint64_t buffer_ = 0;
    unsigned filled_ = 0;
    bool overflow_ = false;
};

void writeTokens(BitWriter& out, const uint32_t* tokens, size_t count, const BlockCodes& codes) {
    for (size_t i = 0; i < count; ++i) {
        const uint32_t t = tokens[i];
        if ((t & kMatchFlag) == 0) {
            out.put(codes.litLenBits[t], codes.litLenLength[t]);
            continue;
        }
        const unsigned length = (t >> 16) & 0x1FF;
        const unsigned dist = t & 0xFFFF;
        // Each code with its extra bits in one go (at most 15 + 5 and 15 + 13 bits).
        const unsigned lc = kLengthCodeOf[length - kMinMatch];
        const unsigned lengthBits = codes.litLenLength[257 + lc];
        out.put(codes.litLenBits[257 + lc] | (length - kLengthBase[lc]) << lengthBits, lengthBits + kLengthExtra[lc]);
        const unsigned dc = distCodeOf(dist);
        const unsigned distBits = codes.distLength[dc];
        out.put(codes.distBits[dc] | (dist - kDistBase[dc]) << distBits, distBits + kDistExtra[dc]);
    }
    out.put(codes.litLenBits[kEndOfBlock], codes.litLenLength[kEndOfBlock]);
}

}  // namespace

size_t smallDeflate(SmallDeflateWork& work, const uint8_t* src, size_t size, unsigned searchDepth, uint8_t* dst,
                    size_t capacity) {
    if (size == 0 || size > kSmallDeflateMaxInput) return 0;
    Frequencies freq;
    const size_t tokens = parse(work, src, size, searchDepth, freq);
    const size_t fixedBits = 3 + freq.fixedBits + freq.extraBits;
    BlockCodes dynamic;
    size_t dynamicBits = 3 + freq.extraBits;
    dynamicBits += buildCode(freq.litLen, 286, kMaxCodeLength, dynamic.litLenLength, dynamic.litLenBits);
    dynamicBits += buildCode(freq.dist, kDistSymbols, kMaxCodeLength, dynamic.distLength, dynamic.distBits);
    DynamicHeader header;
    buildHeader(dynamic, header);
    dynamicBits += header.bits;
    const bool useFixed = fixedBits <= dynamicBits;
    if ((std::min(fixedBits, dynamicBits) + 7) / 8 > capacity) return 0;
    BitWriter out(dst, capacity);
    // The final block (1), fixed (01) or dynamic (10) codes.
    out.put(useFixed ? 0b011 : 0b101, 3);
    if (useFixed) {
        writeTokens(out, work.tokens, tokens, kFixedCodes);
        return out.finish();
    }
    out.put(header.litLenCount - 257, 5);
    out.put(header.distCount - 1, 5);
    out.put(header.precodeCount - 4, 4);
    for (unsigned i = 0; i < header.precodeCount; ++i) out.put(header.precodeLength[kPrecodeOrder[i]], 3);
    for (unsigned i = 0; i < header.itemCount; ++i) {
        const unsigned symbol = header.items[i];
        out.put(header.precodeBits[symbol], header.precodeLength[symbol]);
        if (symbol >= 16) out.put(header.extras[i], kRepeatExtraBits[symbol - 16]);
    }
    writeTokens(out, work.tokens, tokens, dynamic);
    return out.finish();
}

}  // namespace quor
