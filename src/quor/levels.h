// Compression levels and their parameters.
#pragma once
#include <quor.h>

namespace quor {

// True when the parameters are ones QUOR_getParams() could produce (any level, any size).
bool validParameters(const QUOR_parameters& params);

// Stream buffer sizes at the default level.
constexpr size_t kDefaultBlockSize = size_t{1} << 17;

}  // namespace quor
