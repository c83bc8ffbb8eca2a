// A decoder of one whole raw deflate stream held in memory into an output buffer of exactly known
// size, made for small blocks (a message of a few KiB). A general-purpose decoder spends most of
// such a block building its decode tables: histograms and sorts over all 288 + 32 code lengths
// and a litlen table sized for large blocks. This one counts the code lengths while it decodes
// them (a run of zeros costs nothing), sorts only the symbols that have a code, and fills a
// litlen table of 2^10 entries (longer codes go to subtables) and a distance table of 2^8.
//
// It takes every valid deflate stream (stored, fixed and dynamic blocks, any number of them) and
// rejects every invalid one without reading or writing outside the buffers it is given. Where
// deflate leaves room, it is as strict as zlib (libdeflate takes a few more streams, noted):
// - a precode must be complete; a litlen or distance code must be complete, or have no codeword
//   at all, or one codeword of length 1 (a distance code of one distance, a litlen code holding
//   only the end of block). The codewords such a code leaves unused make the stream invalid
//   where they occur (libdeflate decodes both 1-bit codewords to the one symbol, or to symbol 0);
// - a block declares at most 286 litlen and 30 distance codes, and a stream that uses litlen
//   symbol 286 or 287 or distance symbol 30 or 31 of the fixed codes is invalid (libdeflate takes
//   more lengths and decodes those symbols);
// - a repeat of the previous length (code 16) first in the list, or a run that goes past the
//   number of lengths declared, is invalid.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quor {

// Its decode tables: litlen and distance main tables with room for every subtable a code can
// need. About 7 KiB, filled anew for each dynamic block (nothing in them needs setting up).
struct SmallInflateTables {
    static constexpr unsigned kLitlenBits = 10;
    static constexpr unsigned kDistBits = 8;
    // The most entries a litlen code of up to 286 symbols (distance code of up to 32) of at most
    // 15 bits takes with a main table of kLitlenBits (kDistBits) bits and each subtable just large
    // enough for the codewords that share its prefix. (The fixed litlen code, of 288 symbols,
    // has no codeword longer than 9 bits.)
    static constexpr size_t kLitlenEntries = 1332;
    static constexpr size_t kDistEntries = 402;
    uint32_t litlen[kLitlenEntries];
    uint32_t dist[kDistEntries];
};

// Decodes the raw deflate stream src[0..size) into dst[0..decodedSize). True only when the
// stream is valid, ends with a final block in its last byte (all of src used) and decodes to
// exactly decodedSize bytes; on false, dst holds whatever it had got to.
bool smallInflate(SmallInflateTables& tables, const uint8_t* src, size_t size, uint8_t* dst, size_t decodedSize);

}  // namespace quor
