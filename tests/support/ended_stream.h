// Whether libklex has ended a stream: after its End call the record holds no state; after an
// error or a refusal it holds the ended-stream record, until its End call (which answers Z_OK,
// as zlib's End does after an error).
#pragma once

#include "switch/contexts.h"

namespace testing_support {

inline bool holdsNoContext(const z_stream& strm) {
    KLEX_contextKind kind;
    if (strm.state == nullptr) return true;
    return KLEX_kindOf(const_cast<z_stream*>(&strm), kind) &&
           (kind == KLEX_contextKind::endedCompression || kind == KLEX_contextKind::endedDecompression);
}

}  // namespace testing_support
