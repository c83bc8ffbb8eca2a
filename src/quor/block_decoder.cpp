// Block decoding through liblz4, ISA-L, libdeflate or the small-block deflate decoder, and liblzma.
#include "block_decoder.h"

#include "errors.h"
#include "frame_format.h"
#include "lzma2_coder.h"
#include "memory.h"
#include "small_inflate.h"

#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <lz4.h>

#include <cstring>

namespace quor {
namespace {

// What libdeflate allocates for a decompressor (11,560 bytes in the version linked), rounded up.
constexpr size_t kLibdeflateDecompressorMemory = 12 << 10;

// Up to this decoded size a whole-stream block goes to the small-block decoder, whose tables cost
// less to fill than libdeflate's (measured: 1.8 times as fast at 1 KiB, 1.1 to 1.3 at 4 KiB on
// text, about even on literal-heavy data); from about 8 KiB on, libdeflate's loop is the faster.
constexpr size_t kSmallInflateMaxOutput = 4 << 10;

// A deflate block that refers to no earlier content and is a whole deflate stream, decoded in one
// call by the small-block decoder or libdeflate: on small blocks it spares ISA-L's state reset and
// history window. True when it decoded the block exactly; false sends the block to ISA-L, which
// decides (a block that leaves its stream open for the next one, or a damaged one).
bool decodeWholeStream(libdeflate_decompressor* decompressor, const uint8_t* src, size_t size, uint8_t* dst,
                       size_t decodedSize) {
    if (decodedSize <= kSmallInflateMaxOutput) {
        SmallInflateTables tables;
        return smallInflate(tables, src, size, dst, decodedSize);
    }
    size_t taken = 0, written = 0;
    return libdeflate_deflate_decompress_ex(decompressor, src, size, dst, decodedSize, &taken, &written) ==
               LIBDEFLATE_SUCCESS &&
           taken == size && written == decodedSize;
}

}  // namespace

size_t decoderStateMemory(const FrameHeader& frame) {
    if (frame.method == QUOR_METHOD_LZMA2) return lzma2DecoderMemory(frame.dictLog);
    return frame.method == QUOR_METHOD_DEFLATE ? sizeof(inflate_state) + kLibdeflateDecompressorMemory : 0;
}

bool prepareDecoder(BlockDecoder& d, const FrameHeader& frame, const uint8_t* dictEnd, size_t dictSize) {
    // An LZMA2 decoder holds its whole dictionary (up to 64 MiB): a stream keeps it only while
    // it decodes LZMA2 frames, and keeps no inflate state beside it.
    if (frame.method == QUOR_METHOD_LZMA2) {
        release(d.mem, d.inflate);
        d.inflate = nullptr;
        freeLibdeflateDecompressor(d.wholeBlock, d.mem);
        d.wholeBlock = nullptr;
        if (d.lzma2 == nullptr) d.lzma2 = createLzma2Coder(d.mem);
        return d.lzma2 != nullptr && beginLzma2Decoding(d.lzma2, frame.dictLog, dictEnd, dictSize);
    }
    freeLzma2Coder(d.lzma2);
    d.lzma2 = nullptr;
    // ISA-L's state is set up when a block first needs it (decodeBlock): a frame of blocks
    // that refer to no earlier content, a small message's, never does.
    if (frame.method != QUOR_METHOD_DEFLATE) return true;
    if (d.wholeBlock == nullptr) d.wholeBlock = allocLibdeflateDecompressor(d.mem);
    return d.wholeBlock != nullptr;
}

bool prepareInflateState(BlockDecoder& d) {
    if (d.inflate != nullptr) return true;
    d.inflate = static_cast<inflate_state*>(allocate(d.mem, sizeof(inflate_state)));
    if (d.inflate == nullptr) return false;
    isal_inflate_init(d.inflate);
    return true;
}

bool copyDecoderState(BlockDecoder& copy, const BlockDecoder& d) {
    copy.streamOpen = d.streamOpen;
    if (d.inflate == nullptr) return true;
    if (!prepareInflateState(copy)) return false;
    // (Its cursors are set again by every call; the history it goes on with is in the state.)
    std::memcpy(copy.inflate, d.inflate, sizeof *d.inflate);
    return true;
}

void releaseDecoder(BlockDecoder& d) {
    release(d.mem, d.inflate);
    d.inflate = nullptr;
    freeLibdeflateDecompressor(d.wholeBlock, d.mem);
    d.wholeBlock = nullptr;
    releaseLzma2State(d);
}

void releaseLzma2State(BlockDecoder& d) {
    freeLzma2Coder(d.lzma2);
    d.lzma2 = nullptr;
}

size_t decodeBlock(BlockDecoder& d, unsigned method, const uint8_t* src, size_t size, uint8_t* dst,
                   size_t decodedSize, const uint8_t* historyEnd, size_t historySize, bool continuesStream) {
    const size_t corrupt = errorResult(QUOR_error_corrupt_block);
    const bool continues = continuesStream && d.streamOpen;
    d.streamOpen = false;
    if (continuesStream && !continues) return corrupt;
    if (method == QUOR_METHOD_LZ4) {
        if (historySize > kLz4History) historySize = kLz4History;
        int got = LZ4_decompress_safe_usingDict(
            reinterpret_cast<const char*>(src), reinterpret_cast<char*>(dst), static_cast<int>(size),
            static_cast<int>(decodedSize), reinterpret_cast<const char*>(historyEnd - historySize),
            static_cast<int>(historySize));
        return got >= 0 && static_cast<size_t>(got) == decodedSize ? 0 : corrupt;
    }
    if (method == QUOR_METHOD_LZMA2) return lzma2DecodeBlock(d.lzma2, src, size, dst, decodedSize) ? 0 : corrupt;
    if (method != QUOR_METHOD_DEFLATE) return corrupt;
    if (!continuesStream && historySize == 0 && decodeWholeStream(d.wholeBlock, src, size, dst, decodedSize)) return 0;
    if (!prepareInflateState(d)) return errorResult(QUOR_error_memory_allocation);
    inflate_state* s = d.inflate;
    if (!continues) isal_inflate_reset(s);
    if (!continues && historySize > 0) {
        if (historySize > kDeflateHistory) historySize = kDeflateHistory;
        if (isal_inflate_set_dict(s, const_cast<uint8_t*>(historyEnd - historySize),
                                  static_cast<uint32_t>(historySize)) != ISAL_DECOMP_OK) {
            return corrupt;
        }
    }
    s->next_in = const_cast<uint8_t*>(src);
    s->avail_in = static_cast<uint32_t>(size);
    s->next_out = dst;
    s->avail_out = static_cast<uint32_t>(decodedSize);
    int result = isal_inflate(s);
    // Headers after the last output byte (an empty sync-flush block) still belong to the block.
    if (result == ISAL_DECOMP_OK && s->avail_out == 0 && (s->avail_in > 0 || s->read_in_length > 0) &&
        s->block_state != ISAL_BLOCK_FINISH) {
        result = isal_inflate(s);
    }
    // The block fills dst exactly and uses all its bytes: it ends its stream, or stops between
    // deflate blocks so that the next frame block can go on with it.
    if (result != ISAL_DECOMP_OK || s->avail_out != 0 || s->avail_in != 0) return corrupt;
    if (s->block_state != ISAL_BLOCK_FINISH) {
        // Stopped between deflate blocks (before the next header), with no bits, header bytes or
        // decoded bytes left over.
        bool betweenBlocks = s->block_state == ISAL_BLOCK_NEW_HDR || s->block_state == ISAL_BLOCK_HDR;
        if (!betweenBlocks || s->read_in_length != 0 || s->tmp_in_size != 0 ||
            s->tmp_out_valid != s->tmp_out_processed) {
            return corrupt;
        }
        d.streamOpen = true;
    }
    return 0;
}

}  // namespace quor
