#include "trailing_data.h"

#include "byte_source.h"
#include "member_walk.h"

namespace cli {

bool has_trailing_data(GzFile& reader, const InputFile& input) {
    if (!input.is_regular()) return false;
    std::uint64_t end = input.start + input.regular_size();
    // A layer that stopped before the end of the file stopped at data it could not decode.
    long long stopped = reader.compressed_offset();
    if (stopped >= 0 && static_cast<std::uint64_t>(stopped) < end) return true;
    // It reads ahead, so data after the last member may sit in what it read last.
    ByteSource source(input.fd.get(), input.start, end);
    Progress silent(Progress::Display::none, {}, std::nullopt);
    return walk_members(source, silent).has_trailing_data();
}

}  // namespace cli
