// Names of outputs: FILE.quor from FILE, and FILE back from FILE.quor.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cli {

// The name of FILE decompressed: without the suffix given with -S, .quor, .gz or .zz, and with
// .tar for .tgz and .taz; none when the name has no such suffix (or is nothing but the suffix).
std::optional<std::string> decompressedName(std::string_view path,
                                             const std::optional<std::string>& userSuffix);

// Whether the last component of path ends with suffix (and is longer than it).
bool hasSuffix(std::string_view path, std::string_view suffix);

}  // namespace cli
