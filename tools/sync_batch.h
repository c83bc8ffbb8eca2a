// The default way outputs reach the disk before the inputs they replace are removed: in
// batches. Each output is renamed into place when complete; its input stays until the batch
// ends, when one sync of each file system the batch wrote to (syncfs) puts every output and
// its directory entry on the disk, and then the inputs go. That is the durability of syncing
// each file and its directory, paid once a batch instead of twice a file.
#pragma once

#include <cstdint>
#include <string>
#include <sys/stat.h>

namespace cli {

// Adds an output (renamed into place, not yet synced) and the input it replaces, which is
// removed when the batch ends; ends the batch when it has grown large.
void deferRemoval(const std::string& outputPath, const std::string& inputPath, std::uint64_t outputBytes);

// Ends the batch: syncs, then removes the inputs (a failed sync keeps them, with an error).
void endBatch();

// Whether path (whose lstat is status) names an input the batch is about to remove: it counts
// as gone already.
bool isAboutToBeRemoved(const std::string& path, const struct stat& status);

// For a fatal signal, async-signal-safe: removes the outputs of the batch, whose inputs are
// all still there, so that an interrupted run leaves each file as it was or as it became.
void abandonBatchFromSignal();

}  // namespace cli
