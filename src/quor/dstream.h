// The decompression stream's record, shared by the in-order decoder (decompress_stream.cpp)
// and the parallel one (parallel_decoder.cpp), which takes over frames that mark fresh starts
// when the stream has workers.
#pragma once
#include <quor.h>

#include "block_decoder.h"
#include "block_reader.h"
#include "checksum.h"
#include "frame_format.h"

#include <cstddef>
#include <cstdint>

namespace quor {

// `parallel`: the frame's blocks, from the first one on, are handled by the parallel decoder.
enum class DStage { idle, header, blockHeader, blockBody, deliver, trailer, parallel, done, failed };

struct ParallelDecoder;

}  // namespace quor

struct QUOR_DStream_s {
    XXH3_state_t checksum;  // first, so that the record's alignment serves it
    QUOR_customMem mem{};
    quor::BlockDecoder decoder;
    size_t memoryLimit = QUOR_DSTREAM_MEMORY_LIMIT_DEFAULT;

    // The loaded dictionary's last bytes (all a block can refer to) and its identity.
    uint8_t* dict = nullptr;
    size_t dictCapacity = 0;
    size_t dictSize = 0;
    uint32_t dictId = 0;
    bool dictLoaded = false;

    // Workers asked for (QUOR_setDStreamNbWorkers) and the pool, started by the first frame
    // that uses them.
    unsigned nbWorkers = 0;
    quor::ParallelDecoder* pool = nullptr;
    bool stableOutput = false;  // the caller keeps each output window until it is full

    quor::DStage stage = quor::DStage::idle;
    quor::FrameHeader frame;
    uint8_t header[QUOR_FRAMEHEADERSIZE_MAX];
    size_t headerFill = 0;
    quor::BlockReader blocks;  // the frame's blocks: the current one, and the content read

    // window = [history: historyCap][block: block size]; gather holds a compressed block
    // that arrives in pieces.
    uint8_t* window = nullptr;
    size_t windowCapacity = 0;
    size_t historyCap = 0;
    size_t historySize = 0;
    uint8_t* gather = nullptr;
    size_t gatherCapacity = 0;
    size_t gathered = 0;
    // While decoded bytes wait, the last input byte taken is reported untaken, so that the
    // caller, which stops once its input is used up, calls again; it is skipped once they are out.
    bool owesInputByte = false;
    // Content this call decoded straight into the caller's output and not yet copied into the
    // window's history: [runStart, runEnd), valid until the call returns.
    uint8_t* runStart = nullptr;
    uint8_t* runEnd = nullptr;

    const uint8_t* pendingData = nullptr;
    size_t pendingSize = 0;
    unsigned long long produced = 0;
    // A single-block frame's content, decoded whole, is summed in one call (on small messages a
    // fraction of the streaming state's cost): its checksum, once singleSummed is set.
    bool singleSummed = false;
    uint32_t singleChecksum = 0;
    uint8_t trailer[quor::kChecksumSize];
    size_t trailerFill = 0;

    uint8_t* blockArea() { return window + historyCap; }
};

namespace quor {

// Ends the frame with an error; returns it.
size_t failDStream(QUOR_DStream* zds, QUOR_ErrorCode code);
// The memory the in-order decoder may take for the frame just read (for the memory limit).
size_t inOrderMemory(const QUOR_DStream* zds, size_t historyCap);

}  // namespace quor
