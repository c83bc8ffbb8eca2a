// Data after the last member of a decompressed input, which the gzip-file layer passes over
// without a word. The one place that finds it out, so that it can ask the layer once the layer
// can tell.
#pragma once

#include "gz_file.h"
#include "input_file.h"

namespace cli {

// Whether input, read by reader up to its end without an error, holds data after its last
// member. Call it before closing the reader. The layer does not report such data yet, so a
// regular file is walked again member by member (QUOR frames by their headers, gzip members
// decoded); a pipe cannot be read again, and its trailing data goes unnoticed.
bool has_trailing_data(GzFile& reader, const InputFile& input);

}  // namespace cli
