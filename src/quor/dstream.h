// The decompression stream's record (decompress_stream.cpp). The stream reads every frame's
// bytes itself; with workers, the blocks of a frame that marks fresh starts go to the pieces'
// scheduler (parallel_decoder.h), which owns its slots, threads and the kept output window.
#pragma once
#include <quor.h>

#include "block_decoder.h"
#include "block_reader.h"
#include "checksum.h"
#include "frame_format.h"
#include "recent_ring.h"

#include <cstddef>
#include <cstdint>

namespace quor {

// The piece stages serve a frame whose blocks go to the pieces' scheduler: pieceBlock hands it
// the block just read, piecePayload the block's payload, pieceHandover waits for the pieces
// before the frame goes on in order (a piece too long for a slot), pieceEnd delivers the rest
// once the frame's bytes are read (or an error stopped them). needDict: the frame waits for the
// dictionary it records.
enum class DStage {
    idle, header, needDict, blockHeader, blockBody, deliver, trailer,
    pieceBlock, piecePayload, pieceHandover, pieceEnd, done, failed
};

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
    // The frame waiting for its dictionary (needDict): why, and the id it records (0 while its
    // header has not been in sight).
    QUOR_ErrorCode dictError = QUOR_error_none;
    uint32_t wantedDictId = 0;

    // Workers asked for (QUOR_setDStreamNbWorkers) and the pieces' scheduler, started by the
    // first frame that uses them; inPieces: the frame's blocks go to it.
    unsigned nbWorkers = 0;
    quor::ParallelDecoder* pool = nullptr;
    bool stableOutput = false;  // the caller keeps each output window until it is full
    bool inPieces = false;
    size_t payloadLeft = 0;     // of the block handed to the scheduler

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
    // While decoded bytes wait, or content taken by the scheduler is undelivered, the last input
    // byte taken is reported untaken, so that the caller, which stops once its input is used up,
    // calls again; it is skipped once they are out (or, with pieces under way, once the caller
    // brings more input after it).
    bool owesInputByte = false;
    // Content this call decoded straight into the caller's output and not yet copied into the
    // window's history: [runStart, runEnd), valid until the call returns.
    uint8_t* runStart = nullptr;
    uint8_t* runEnd = nullptr;

    const uint8_t* pendingData = nullptr;
    size_t pendingSize = 0;
    // A single-block frame's content, decoded whole, is summed in one call (on small messages a
    // fraction of the streaming state's cost): its checksum, once singleSummed is set.
    bool singleSummed = false;
    uint32_t singleChecksum = 0;
    uint8_t trailer[quor::kChecksumSize];
    size_t trailerFill = 0;

    // The last content delivered (QUOR_getDStreamHistory), a ring: the frame's dictionary, then
    // what the calls wrote out.
    // Stops at block boundaries asked for the calls (QUOR_setDStreamBlockStops()), and where the
    // last call stopped; startedAtBoundary: the call began between blocks, and goes on from there.
    unsigned blockStops = 0;
    bool stoppedAtBoundary = false;
    bool stoppedAtHeader = false;
    bool startedAtBoundary = false;

    uint8_t recentBytes[quor::kDeflateHistory];
    quor::RecentRing recent{recentBytes, sizeof recentBytes};
    // While a block is delivered from the window, the recent content is read from there rather
    // than copied every call: its last recentInWindow bytes are the window's, ending
    // recentInBlock bytes into the block (reaching back into the history before it), and the
    // ring holds what comes before them. The ring takes them when the block is out.
    size_t recentInWindow = 0;
    size_t recentInBlock = 0;

    uint8_t* blockArea() { return window + historyCap; }
};

namespace quor {

// Ends the frame with an error; returns it.
size_t failDStream(QUOR_DStream* zds, QUOR_ErrorCode code);
// The memory the in-order decoder may take for the frame just read (for the memory limit).
size_t inOrderMemory(const QUOR_DStream* zds, size_t historyCap);

}  // namespace quor
