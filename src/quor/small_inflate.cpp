// The small-block deflate decoder: a 64-bit bit buffer over the input (refilled a word at a time
// while 8 bytes remain, byte by byte with zero bytes past the end after that, which a valid
// stream never uses up), decode tables filled from code lengths counted as they are decoded, and
// checked copies into the caller's buffer.
#include "small_inflate.h"

#include <array>
#include <bit>
#include <cstring>

namespace quor {
namespace {

// A decode table entry: what the `bits & mask` bits at the front of the bit buffer decode to.
//   bits 0-7    bits it takes, codeword and extra bits (in a main table's subtable pointer: the
//               main table's bits)
//   bits 8-11   codeword length (in a subtable pointer: the subtable's bits)
//   bits 12-15  flags
//   bits 16-31  literal byte, length or distance base, or the subtable's first entry
constexpr uint32_t kInvalid = 1u << 12;  // a codeword no stream may use
constexpr uint32_t kSubtable = 1u << 13;
constexpr uint32_t kEndOfBlock = 1u << 14;
constexpr uint32_t kLiteral = 1u << 15;

// Each code has two symbols more than a block may use (or declare a length for): they fill out
// the fixed codes.
constexpr unsigned kLitlenSymbols = 288;
constexpr unsigned kLitlenUsed = 286;
constexpr unsigned kDistSymbols = 32;
constexpr unsigned kDistUsed = 30;
constexpr unsigned kPrecodeSymbols = 19;
constexpr unsigned kMaxCodeLength = 15;
constexpr unsigned kPrecodeBits = 7;

constexpr uint8_t kPrecodeOrder[kPrecodeSymbols] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// What each symbol decodes to, without its codeword length: flags, value and extra bits.
constexpr std::array<uint32_t, kLitlenSymbols> kLitlenResults = [] {
    constexpr uint16_t kBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                    31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
    constexpr uint8_t kExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                    2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
    std::array<uint32_t, kLitlenSymbols> results{};
    for (unsigned sym = 0; sym < 256; ++sym) results[sym] = kLiteral | sym << 16;
    results[256] = kEndOfBlock;
    for (unsigned code = 0; code < 29; ++code) results[257 + code] = uint32_t{kBase[code]} << 16 | kExtra[code];
    results[286] = results[287] = kInvalid;
    return results;
}();

constexpr std::array<uint32_t, kDistSymbols> kDistResults = [] {
    std::array<uint32_t, kDistSymbols> results{};
    uint32_t base = 1;
    for (unsigned code = 0; code < 30; ++code) {
        const unsigned extra = code < 4 ? 0 : code / 2 - 1;
        results[code] = base << 16 | extra;
        base += 1u << extra;
    }
    results[30] = results[31] = kInvalid;
    return results;
}();

constexpr std::array<uint32_t, kPrecodeSymbols> kPrecodeResults = [] {
    std::array<uint32_t, kPrecodeSymbols> results{};
    for (unsigned sym = 0; sym < kPrecodeSymbols; ++sym) results[sym] = sym << 16;
    return results;
}();

constexpr uint64_t lowBits(unsigned n) { return (uint64_t{1} << n) - 1; }

// The entry for a symbol's result with a codeword of `length` bits.
constexpr uint32_t makeEntry(uint32_t result, unsigned length) { return result + (length << 8 | length); }

// The input as a stream of bits, first bit lowest. Past the end it reads zero bytes, at most 8:
// a stream that uses any of them is cut short, which the end check (used()) sees.
struct BitReader {
    const uint8_t* begin;
    const uint8_t* in;
    const uint8_t* end;
    uint64_t bits = 0;   // bits at and above `count` are zero or the input's next bits
    unsigned count = 0;  // bits held
    unsigned zerosRead = 0;

    // At least 56 bits held afterwards (at most 63); false when that would take more than 8 zero
    // bytes.
    bool refill() {
        if (end - in >= 8) {
            uint64_t word;
            std::memcpy(&word, in, 8);  // (little-endian: the first byte lowest)
            bits |= word << count;
            in += (63 - count) >> 3;
            count |= 56;
            return true;
        }
        return refillTail();
    }
    bool refillTail() {
        for (; count < 56; count += 8) {
            if (in != end) {
                bits |= uint64_t{*in++} << count;
            } else if (++zerosRead > 8) {
                return false;
            }
        }
        return true;
    }
    void drop(unsigned n) {
        bits >>= n;
        count -= n;
    }
    uint32_t take(unsigned n) {
        const auto value = static_cast<uint32_t>(bits & lowBits(n));
        drop(n);
        return value;
    }
    // Bytes of input used so far (the last one perhaps in part); more than the input's size when
    // the stream went past its end.
    size_t used() const { return (static_cast<size_t>(in - begin + zerosRead) * 8 - count + 7) / 8; }
    // Skips to the next byte boundary and leaves the bit buffer empty there, for a stored block's
    // bytes; false when the boundary is past the input's end.
    bool alignToByte() {
        const size_t at = used();
        if (at > static_cast<size_t>(end - begin)) return false;
        in = begin + at;
        bits = 0;
        count = 0;
        zerosRead = 0;
        return true;
    }
};

// The lengths of one code, as decoded: the symbols that have a codeword in increasing order, each
// with its length (symbol << 4 | length), and how many codewords each length has.
struct CodeLengths {
    uint16_t counts[kMaxCodeLength + 1] = {};
    uint16_t coded[kLitlenSymbols];
    unsigned size = 0;

    void add(unsigned symbol, unsigned length) {
        coded[size++] = static_cast<uint16_t>(symbol << 4 | length);
        ++counts[length];
    }
};

// The next codeword of `length` bits in canonical order, both bit-reversed (as the bit buffer
// holds them): the highest clear bit set and the ones above it cleared. 0 after the last one.
inline unsigned nextReversed(unsigned codeword, unsigned length) {
    const unsigned clear = ~codeword & static_cast<unsigned>(lowBits(length));
    if (clear == 0) return 0;
    const unsigned bit = 1u << (std::bit_width(clear) - 1);
    return (codeword & (bit - 1)) | bit;
}

// Fills a table with a main part of 2^kBits entries and subtables after it (up to `capacity`
// entries in all) for the code. The code must fill its codespace exactly; a litlen or distance
// code (`mayBeIncomplete`) may also have no codeword, or one of length 1, the unused codewords
// then decoding to an invalid entry. False for any other code.
template <unsigned kBits>
bool buildTable(uint32_t* table, size_t capacity, const CodeLengths& code, const uint32_t* results,
                bool mayBeIncomplete) {
    int left = 1;  // codespace left at the length in hand
    for (unsigned length = 1; length <= kMaxCodeLength; ++length) {
        left = 2 * left - code.counts[length];
        if (left < 0) return false;
    }
    if (left > 0) {
        if (!mayBeIncomplete || code.size > 1 || (code.size == 1 && code.counts[1] != 1)) return false;
        // Codeword 0 (the even entries) is the one symbol if there is one.
        const uint32_t zero = makeEntry(code.size == 0 ? kInvalid : results[code.coded[0] >> 4], 1);
        for (unsigned i = 0; i < (1u << kBits); i += 2) {
            table[i] = zero;
            table[i + 1] = makeEntry(kInvalid, 1);
        }
        return true;
    }

    // The symbols by length, each length's in increasing order.
    uint16_t sorted[kLitlenSymbols];
    uint16_t next[kMaxCodeLength + 1];
    next[1] = 0;
    for (unsigned length = 1; length < kMaxCodeLength; ++length)
        next[length + 1] = static_cast<uint16_t>(next[length] + code.counts[length]);
    for (unsigned i = 0; i < code.size; ++i) sorted[next[code.coded[i] & 15]++] = code.coded[i] >> 4;

    // Codewords up to kBits long, shortest first: each length's go into a table of 2^length
    // entries, which then doubles (a codeword of n bits takes every entry whose low n bits it is).
    const uint16_t* symbol = sorted;
    unsigned length = 1;
    while (code.counts[length] == 0) ++length;
    unsigned codeword = 0;
    if (length <= kBits) {
        size_t filled = size_t{1} << length;
        for (;; ++length) {
            for (unsigned n = code.counts[length]; n > 0; --n) {
                table[codeword] = makeEntry(results[*symbol++], length);
                codeword = nextReversed(codeword, length);
            }
            if (length == kBits) break;
            std::memcpy(table + filled, table, filled * sizeof *table);
            filled *= 2;
        }
        ++length;
    }
    if constexpr (kBits < kMaxCodeLength) {
        // Longer codewords: each run of them that shares its first kBits bits gets a subtable,
        // just large enough for them to fill it.
        constexpr unsigned kMask = (1u << kBits) - 1;
        size_t tableEnd = size_t{1} << kBits;
        size_t start = 0;
        unsigned prefix = ~0u;
        for (; length <= kMaxCodeLength; ++length) {
            for (unsigned n = code.counts[length]; n > 0; --n) {
                if ((codeword & kMask) != prefix) {
                    prefix = codeword & kMask;
                    unsigned subBits = length - kBits;
                    unsigned space = n;
                    while (space < (1u << subBits)) {
                        ++subBits;
                        space = 2 * space + code.counts[kBits + subBits];
                    }
                    start = tableEnd;
                    tableEnd += size_t{1} << subBits;
                    if (tableEnd > capacity) return false;  // (cannot happen: capacity is enough)
                    table[prefix] = kSubtable | static_cast<uint32_t>(start) << 16 | subBits << 8 | kBits;
                }
                const uint32_t entry = makeEntry(results[*symbol++], length - kBits);
                const size_t stride = size_t{1} << (length - kBits);
                for (size_t i = start + (codeword >> kBits); i < tableEnd; i += stride) table[i] = entry;
                codeword = nextReversed(codeword, length);
            }
        }
    }
    return true;
}

// The fixed codes' tables, built once.
struct FixedTables {
    uint32_t litlen[size_t{1} << SmallInflateTables::kLitlenBits];
    uint32_t dist[size_t{1} << SmallInflateTables::kDistBits];

    FixedTables() {
        CodeLengths lengths;
        for (unsigned sym = 0; sym < kLitlenSymbols; ++sym)
            lengths.add(sym, sym < 144 ? 8 : sym < 256 ? 9 : sym < 280 ? 7 : 8);
        buildTable<SmallInflateTables::kLitlenBits>(litlen, std::size(litlen), lengths, kLitlenResults.data(), false);
        CodeLengths distLengths;
        for (unsigned sym = 0; sym < kDistSymbols; ++sym) distLengths.add(sym, 5);
        buildTable<SmallInflateTables::kDistBits>(dist, std::size(dist), distLengths, kDistResults.data(), false);
    }
};

// Reads a dynamic block's header: the precode, then the litlen and distance code lengths through
// it, and fills the tables for them.
bool readDynamicCodes(BitReader& reader, SmallInflateTables& tables) {
    if (!reader.refill()) return false;
    const unsigned litlenCount = 257 + reader.take(5);
    const unsigned distCount = 1 + reader.take(5);
    const unsigned precodeCount = 4 + reader.take(4);
    if (litlenCount > kLitlenUsed || distCount > kDistUsed) return false;

    uint8_t precodeLengths[kPrecodeSymbols] = {};
    for (unsigned i = 0; i < precodeCount; ++i) {
        if (reader.count < 3 && !reader.refill()) return false;
        precodeLengths[kPrecodeOrder[i]] = static_cast<uint8_t>(reader.take(3));
    }
    CodeLengths precode;
    for (unsigned sym = 0; sym < kPrecodeSymbols; ++sym)
        if (precodeLengths[sym] != 0) precode.add(sym, precodeLengths[sym]);
    uint32_t precodeTable[1u << kPrecodeBits];
    if (!buildTable<kPrecodeBits>(precodeTable, std::size(precodeTable), precode, kPrecodeResults.data(), false))
        return false;

    CodeLengths litlen, dist;
    const unsigned total = litlenCount + distCount;
    auto put = [&](unsigned i, unsigned length) {
        if (i < litlenCount) {
            litlen.add(i, length);
        } else {
            dist.add(i - litlenCount, length);
        }
    };
    unsigned previous = 0;
    for (unsigned i = 0; i < total;) {
        if (reader.count < kPrecodeBits + 7 && !reader.refill()) return false;
        const uint32_t entry = precodeTable[reader.bits & lowBits(kPrecodeBits)];
        reader.drop(entry & 0xFF);
        const unsigned symbol = entry >> 16;
        if (symbol < 16) {
            if (symbol != 0) put(i, symbol);
            previous = symbol;
            ++i;
            continue;
        }
        unsigned run;
        if (symbol == 16) {
            if (i == 0) return false;  // nothing to repeat
            run = 3 + reader.take(2);
        } else {
            run = symbol == 17 ? 3 + reader.take(3) : 11 + reader.take(7);
            previous = 0;
        }
        if (run > total - i) return false;
        if (previous != 0) {
            for (unsigned k = 0; k < run; ++k) put(i + k, previous);
        }
        i += run;
    }
    return buildTable<SmallInflateTables::kLitlenBits>(tables.litlen, std::size(tables.litlen), litlen,
                                                       kLitlenResults.data(), true) &&
           buildTable<SmallInflateTables::kDistBits>(tables.dist, std::size(tables.dist), dist, kDistResults.data(),
                                                     true);
}

// Copies `length` bytes from `distance` back, which the caller has checked lie within the output.
inline void copyMatch(uint8_t* out, size_t distance, size_t length, const uint8_t* outEnd) {
    const uint8_t* from = out - distance;
    uint8_t* const target = out + length;
    if (distance >= 8 && outEnd - target >= 16) {
        // Most matches are short: two words without a test, then the rest.
        std::memcpy(out, from, 8);
        std::memcpy(out + 8, from + 8, 8);
        out += 16;
        from += 16;
        while (out < target) {
            std::memcpy(out, from, 8);
            out += 8;
            from += 8;
        }
    } else if (distance >= 8 && outEnd - target >= 8) {
        do {
            std::memcpy(out, from, 8);
            out += 8;
            from += 8;
        } while (out < target);
    } else if (distance == 1) {
        std::memset(out, *from, length);
    } else {
        while (out < target) *out++ = *from++;
    }
}

// Decodes one Huffman-coded block's symbols up to its end of block.
[[gnu::always_inline]] inline bool decodeSymbolsWith(BitReader& reader, const uint32_t* litlen, const uint32_t* dist,
                                                     uint8_t* outBegin, uint8_t*& out, uint8_t* outEnd) {
    constexpr unsigned kLitlenBits = SmallInflateTables::kLitlenBits;
    constexpr unsigned kDistBits = SmallInflateTables::kDistBits;
    // After a refill the reader holds 56 bits, enough for the longest length and distance:
    // 15 + 5 and 15 + 13 bits. The next litlen entry is looked up before the refill (which only
    // adds bits after those held), so that the refill is not on the way from one to the next.
    if (!reader.refill()) return false;
    uint32_t entry = litlen[reader.bits & lowBits(kLitlenBits)];
    for (;;) {
        if (entry & kSubtable) {
            reader.drop(kLitlenBits);
            entry = litlen[(entry >> 16) + (reader.bits & lowBits((entry >> 8) & 15))];
        }
        if (entry & kLiteral) {
            // Up to three literals on one refill: 15 bits for the first (perhaps from a
            // subtable), 10 for each of the others (main-table entries), 10 looked up after.
            reader.drop(entry & 0xFF);
            if (out == outEnd) return false;
            *out++ = static_cast<uint8_t>(entry >> 16);
            entry = litlen[reader.bits & lowBits(kLitlenBits)];
            if (entry & kLiteral) {
                reader.drop(entry & 0xFF);
                if (out == outEnd) return false;
                *out++ = static_cast<uint8_t>(entry >> 16);
                entry = litlen[reader.bits & lowBits(kLitlenBits)];
                if (entry & kLiteral) {
                    reader.drop(entry & 0xFF);
                    if (out == outEnd) return false;
                    *out++ = static_cast<uint8_t>(entry >> 16);
                    entry = litlen[reader.bits & lowBits(kLitlenBits)];
                }
            }
            if (!reader.refill()) return false;
            continue;
        }
        if (entry & (kEndOfBlock | kInvalid)) {
            reader.drop(entry & 0xFF);
            return (entry & kEndOfBlock) != 0;
        }
        const size_t length = (entry >> 16) + ((reader.bits & lowBits(entry & 0xFF)) >> ((entry >> 8) & 15));
        reader.drop(entry & 0xFF);

        entry = dist[reader.bits & lowBits(kDistBits)];
        if (entry & kSubtable) {
            reader.drop(kDistBits);
            entry = dist[(entry >> 16) + (reader.bits & lowBits((entry >> 8) & 15))];
        }
        if (entry & kInvalid) return false;
        const size_t distance = (entry >> 16) + ((reader.bits & lowBits(entry & 0xFF)) >> ((entry >> 8) & 15));
        reader.drop(entry & 0xFF);
        if (distance > static_cast<size_t>(out - outBegin) || length > static_cast<size_t>(outEnd - out)) return false;
        if (!reader.refill()) return false;
        entry = litlen[reader.bits & lowBits(kLitlenBits)];
        copyMatch(out, distance, length, outEnd);
        out += length;
    }
}

// The same on a copy of the reader, which then lives in registers.
bool decodeSymbols(BitReader& shared, const uint32_t* litlen, const uint32_t* dist, uint8_t* outBegin, uint8_t*& out,
                   uint8_t* outEnd) {
    BitReader reader = shared;
    uint8_t* at = out;
    const bool ended = decodeSymbolsWith(reader, litlen, dist, outBegin, at, outEnd);
    shared = reader;
    out = at;
    return ended;
}

bool copyStored(BitReader& reader, uint8_t*& out, uint8_t* outEnd) {
    if (!reader.alignToByte() || reader.end - reader.in < 4) return false;
    const unsigned length = reader.in[0] | reader.in[1] << 8;
    const unsigned complement = reader.in[2] | reader.in[3] << 8;
    reader.in += 4;
    if (length != (~complement & 0xFFFF) || length > static_cast<size_t>(reader.end - reader.in) ||
        length > static_cast<size_t>(outEnd - out)) {
        return false;
    }
    if (length != 0) std::memcpy(out, reader.in, length);
    reader.in += length;
    out += length;
    return true;
}

}  // namespace

bool smallInflate(SmallInflateTables& tables, const uint8_t* src, size_t size, uint8_t* dst, size_t decodedSize) {
    static const FixedTables fixed;
    BitReader reader{src, src, src + size};
    uint8_t* out = dst;
    uint8_t* const outEnd = dst + decodedSize;
    bool last = false;
    while (!last) {
        if (!reader.refill()) return false;
        last = reader.take(1) != 0;
        bool decoded = false;
        switch (reader.take(2)) {
        case 0:
            decoded = copyStored(reader, out, outEnd);
            break;
        case 1:
            decoded = decodeSymbols(reader, fixed.litlen, fixed.dist, dst, out, outEnd);
            break;
        case 2:
            decoded =
                readDynamicCodes(reader, tables) && decodeSymbols(reader, tables.litlen, tables.dist, dst, out, outEnd);
            break;
        default:
            break;
        }
        if (!decoded) return false;
    }
    return out == outEnd && reader.used() == size;
}

}  // namespace quor
