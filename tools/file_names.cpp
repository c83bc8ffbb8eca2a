/*
 * Matches suffixes against a path's last component and derives the decompressed name from the
 * match. The user's suffix is tried first, then the table in order.
 */
#include "file_names.h"

namespace cli {
namespace {

// Compressed suffixes and what replaces each when the file is decompressed.
struct SuffixRule {
    std::string_view compressed;
    std::string_view decompressed;
};

constexpr SuffixRule kSuffixRules[] = {
    {".quor", ""},
    {".gz", ""},
    {".zz", ""},
    {".tgz", ".tar"},
    {".taz", ".tar"},
};

}  // namespace

bool hasSuffix(std::string_view path, std::string_view suffix) {
    // Without a slash, npos + 1 wraps to 0, so the whole path is the base.
    std::string_view base = path.substr(path.find_last_of('/') + 1);
    return base.size() > suffix.size() && base.ends_with(suffix);
}

std::optional<std::string> decompressedName(std::string_view path,
                                             const std::optional<std::string>& userSuffix) {
    if (userSuffix && hasSuffix(path, *userSuffix)) {
        return std::string(path.substr(0, path.size() - userSuffix->size()));
    }
    for (const SuffixRule& rule : kSuffixRules) {
        if (hasSuffix(path, rule.compressed)) {
            // For example, dir/a.tgz loses 4 characters and gains .tar, giving dir/a.tar.
            return std::string(path.substr(0, path.size() - rule.compressed.size())) + std::string(rule.decompressed);
        }
    }
    return std::nullopt;
}

}  // namespace cli
