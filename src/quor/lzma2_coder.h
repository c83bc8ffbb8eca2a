// LZMA2 through liblzma's raw coders: one LZMA2 stream per frame, cut at a chunk boundary
// (a sync flush) at the end of every block, so that each block decodes to exactly its size and
// liblzma's own dictionary carries the history from block to block.
#pragma once
#include <quor.h>

#include <cstddef>
#include <cstdint>

namespace quor {

// liblzma's presets, one per strong level.
constexpr int kMaxLzma2Preset = 9;

// A liblzma stream whose every allocation goes through a QUOR_customMem.
struct Lzma2Coder;

Lzma2Coder* createLzma2Coder(const QUOR_customMem& mem);
void freeLzma2Coder(Lzma2Coder* coder);

// Dictionary log for a preset when about `reach` bytes (content and preset dictionary) are
// expected (0: unknown): the preset's own size, shrunk to the power of two that holds them.
unsigned lzma2DictLogFor(int preset, unsigned long long reach);

// Begins an LZMA2 stream at a preset with a dictionary of 2^dictLog bytes, preceded by the last
// min(presetSize, 2^dictLog) bytes before presetEnd. False when memory runs out.
bool beginLzma2Encoding(Lzma2Coder* coder, int preset, unsigned dictLog, const uint8_t* presetEnd,
                        size_t presetSize);
// Codes src[0..size) and ends the chunk, into dst[0..capacity). Returns the bytes written, or 0
// when they do not fit (the stream is then unusable until the next begin).
size_t lzma2EncodeBlock(Lzma2Coder* coder, const uint8_t* src, size_t size, uint8_t* dst, size_t capacity);

// Memory liblzma's decoder takes for a dictionary of 2^dictLog bytes.
size_t lzma2DecoderMemory(unsigned dictLog);
// Begins decoding an LZMA2 stream written with these settings. False when memory runs out.
bool beginLzma2Decoding(Lzma2Coder* coder, unsigned dictLog, const uint8_t* presetEnd, size_t presetSize);
// Decodes one block: src[0..size) must yield exactly dst[0..decodedSize), using every byte, and
// leave nothing more to decode. False when the data is invalid.
bool lzma2DecodeBlock(Lzma2Coder* coder, const uint8_t* src, size_t size, uint8_t* dst, size_t decodedSize);

}  // namespace quor
