/*
 * Works out an output's name from a compressed file's name by cutting or swapping the suffix,
 * judging only the last path component; a suffix from the user is tried before the table.
 */
#include "file_names.h"

namespace cli {
namespace {

// Compressed suffixes and what replaces each when the file is decompressed.
struct SuffixRule {
    std::string_view compressed;
    std::string_view decompressed;
};

constexpr SuffixRule suffix_rules[] = {
    {".quor", ""},
    {".gz", ""},
    {".tgz", ".tar"},
    {".taz", ".tar"},
};

}  // namespace

bool has_suffix(std::string_view path, std::string_view suffix) {
    // With no slash, npos + 1 wraps to 0 and the whole path is kept.
    std::string_view base = path.substr(path.find_last_of('/') + 1);
    return base.size() > suffix.size() && base.ends_with(suffix);
}

std::optional<std::string> decompressed_name(std::string_view path,
                                             const std::optional<std::string>& user_suffix) {
    if (user_suffix && has_suffix(path, *user_suffix)) {
        return std::string(path.substr(0, path.size() - user_suffix->size()));
    }
    for (const SuffixRule& rule : suffix_rules) {
        if (has_suffix(path, rule.compressed)) {
            // "a/b.tgz" gives "a/b" + ".tar".
            return std::string(path.substr(0, path.size() - rule.compressed.size())) + std::string(rule.decompressed);
        }
    }
    return std::nullopt;
}

}  // namespace cli
