// LZMA2 blocks through liblzma's raw encoder and decoder.
#include "lzma2_coder.h"

#include "frame_format.h"
#include "memory.h"

#include <lzma.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace quor {

struct Lzma2Coder {
    QUOR_customMem mem{};
    lzma_allocator allocator{};
    lzma_stream stream = LZMA_STREAM_INIT;
    // While an encoder with a preset dictionary starts: zero what liblzma allocates (but the
    // match finder's tree or chain array, of this size per dictionary byte).
    bool zeroFill = false;
    size_t dictionarySize = 0;
};

namespace {

// liblzma's match finder reads a few bytes of its buffer past a preset dictionary before it has
// written them, which would let the compressed output depend on heap contents. The buffer is
// zeroed; the tree or chain array (8 or 4 bytes per dictionary position, the largest
// allocation) is read only where it was written, and liblzma zeroes its hash table itself.
bool isMatchFinderArray(const Lzma2Coder& coder, size_t size) {
    const size_t positions = coder.dictionarySize + 1;
    return size == 8 * positions || size == 4 * positions;
}

void* lzmaAlloc(void* opaque, size_t count, size_t size) {
    if (size != 0 && count > SIZE_MAX / size) return nullptr;
    auto* coder = static_cast<Lzma2Coder*>(opaque);
    void* memory = allocate(coder->mem, count * size);
    if (memory != nullptr && coder->zeroFill && !isMatchFinderArray(*coder, count * size)) {
        std::memset(memory, 0, count * size);
    }
    return memory;
}

void lzmaFree(void* opaque, void* address) { release(static_cast<Lzma2Coder*>(opaque)->mem, address); }

// The filter chain of one LZMA2 filter: a preset's options (the decoder needs none), with a
// dictionary of 2^dictLog bytes that begins with the last bytes before presetEnd.
struct Lzma2Filters {
    lzma_options_lzma options{};
    lzma_filter chain[2];

    Lzma2Filters(int preset, unsigned dictLog, const uint8_t* presetEnd, size_t presetSize) {
        if (preset >= 0) lzma_lzma_preset(&options, static_cast<uint32_t>(preset));
        options.dict_size = uint32_t{1} << dictLog;
        if (presetSize > options.dict_size) presetSize = options.dict_size;
        options.preset_dict = presetSize > 0 ? presetEnd - presetSize : nullptr;
        options.preset_dict_size = static_cast<uint32_t>(presetSize);
        chain[0] = {LZMA_FILTER_LZMA2, &options};
        chain[1] = {LZMA_VLI_UNKNOWN, nullptr};
    }
};

constexpr int kNoPreset = -1;

void setCursors(lzma_stream& s, const uint8_t* src, size_t size, uint8_t* dst, size_t capacity) {
    s.next_in = src;
    s.avail_in = size;
    s.next_out = dst;
    s.avail_out = capacity;
}

}  // namespace

Lzma2Coder* createLzma2Coder(const QUOR_customMem& mem) {
    void* memory = allocate(mem, sizeof(Lzma2Coder));
    if (memory == nullptr) return nullptr;
    auto* coder = new (memory) Lzma2Coder;
    coder->mem = mem;
    coder->allocator = {lzmaAlloc, lzmaFree, coder};
    coder->stream.allocator = &coder->allocator;
    return coder;
}

void freeLzma2Coder(Lzma2Coder* coder) {
    if (coder == nullptr) return;
    QUOR_customMem mem = coder->mem;
    lzma_end(&coder->stream);
    coder->~Lzma2Coder();
    release(mem, coder);
}

unsigned lzma2DictLogFor(int preset, unsigned long long reach) {
    lzma_options_lzma options{};
    lzma_lzma_preset(&options, static_cast<uint32_t>(preset));
    const unsigned log = std::clamp(ceilLog2(options.dict_size), kMinLzma2DictLog, kMaxLzma2DictLog);
    if (reach == 0 || reach == QUOR_CONTENTSIZE_UNKNOWN) return log;
    return std::clamp(ceilLog2(reach), kMinLzma2DictLog, log);
}

bool beginLzma2Encoding(Lzma2Coder* coder, int preset, unsigned dictLog, const uint8_t* presetEnd,
                        size_t presetSize) {
    Lzma2Filters filters(preset, dictLog, presetEnd, presetSize);
    // liblzma keeps its buffers from one frame to the next when their sizes stay: they are
    // reallocated (and zeroed) when the dictionary changes, so a frame with a preset dictionary
    // clears them anew.
    coder->zeroFill = presetSize > 0;
    coder->dictionarySize = filters.options.dict_size;
    if (coder->zeroFill) lzma_end(&coder->stream);
    // On failure liblzma ends the stream and frees everything it had.
    const bool started = lzma_raw_encoder(&coder->stream, filters.chain) == LZMA_OK;
    coder->zeroFill = false;
    return started;
}

size_t lzma2EncodeBlock(Lzma2Coder* coder, const uint8_t* src, size_t size, uint8_t* dst, size_t capacity) {
    lzma_stream& s = coder->stream;
    setCursors(s, src, size, dst, capacity);
    lzma_ret ret = lzma_code(&s, LZMA_RUN);
    if (ret != LZMA_OK || s.avail_in != 0) return 0;
    do {
        if (s.avail_out == 0) return 0;
        ret = lzma_code(&s, LZMA_SYNC_FLUSH);
    } while (ret == LZMA_OK);
    return ret == LZMA_STREAM_END ? capacity - s.avail_out : 0;
}

size_t lzma2DecoderMemory(unsigned dictLog) {
    Lzma2Filters filters(kNoPreset, dictLog, nullptr, 0);
    uint64_t usage = lzma_raw_decoder_memusage(filters.chain);
    return usage == UINT64_MAX ? SIZE_MAX : static_cast<size_t>(usage);
}

bool beginLzma2Decoding(Lzma2Coder* coder, unsigned dictLog, const uint8_t* presetEnd, size_t presetSize) {
    Lzma2Filters filters(kNoPreset, dictLog, presetEnd, presetSize);
    return lzma_raw_decoder(&coder->stream, filters.chain) == LZMA_OK;
}

namespace {

// True when src[0..size) is whole LZMA2 chunks that decode to exactly decodedSize bytes, with no
// end marker: liblzma filling the output and taking every byte does not show that the last
// chunk ends with the block, and a chunk left open would run on into the next block.
bool chunksFillBlock(const uint8_t* src, size_t size, size_t decodedSize) {
    size_t pos = 0;
    size_t decoded = 0;
    while (pos < size) {
        const unsigned control = src[pos];
        size_t header, unpacked, packed;
        if (control == 0x01 || control == 0x02) {  // uncompressed (0x01 also resets the dictionary)
            header = 3;
            if (size - pos < header) return false;
            unpacked = packed = (size_t{src[pos + 1]} << 8 | src[pos + 2]) + 1;
        } else if (control >= 0x80) {  // LZMA; from 0xC0 on a properties byte follows the sizes
            header = control >= 0xC0 ? 6 : 5;
            if (size - pos < header) return false;
            unpacked = ((size_t{control} & 0x1F) << 16 | size_t{src[pos + 1]} << 8 | src[pos + 2]) + 1;
            packed = (size_t{src[pos + 3]} << 8 | src[pos + 4]) + 1;
        } else {
            return false;  // 0x00 ends an LZMA2 stream; 0x03..0x7F are not LZMA2
        }
        pos += header;
        if (packed > size - pos || unpacked > decodedSize - decoded) return false;
        pos += packed;
        decoded += unpacked;
    }
    return decoded == decodedSize;
}

}  // namespace

bool lzma2DecodeBlock(Lzma2Coder* coder, const uint8_t* src, size_t size, uint8_t* dst, size_t decodedSize) {
    if (!chunksFillBlock(src, size, decodedSize)) return false;
    lzma_stream& s = coder->stream;
    setCursors(s, src, size, dst, decodedSize);
    if (lzma_code(&s, LZMA_RUN) != LZMA_OK || s.avail_out != 0) return false;
    // The output is full; the chunk's last bytes may still be unread, and nothing more may come
    // out of them: decode on into one spare byte until the input is used up.
    uint8_t spare;
    do {
        const size_t before = s.avail_in;
        s.next_out = &spare;
        s.avail_out = 1;
        if (lzma_code(&s, LZMA_RUN) != LZMA_OK || s.avail_out == 0) return false;
        if (s.avail_in == before && before != 0) return false;
    } while (s.avail_in != 0);
    return true;
}

}  // namespace quor
