#include "file_names.h"

namespace cli {

bool has_suffix(std::string_view path, std::string_view suffix) {
    std::string_view base = path.substr(path.find_last_of('/') + 1);
    return base.size() > suffix.size() && base.ends_with(suffix);
}

std::optional<std::string> decompressed_name(std::string_view path,
                                             const std::optional<std::string>& user_suffix) {
    std::string_view user = user_suffix ? std::string_view(*user_suffix) : std::string_view();
    for (std::string_view suffix : {user, std::string_view(".quor"), std::string_view(".gz")}) {
        if (!suffix.empty() && has_suffix(path, suffix)) {
            return std::string(path.substr(0, path.size() - suffix.size()));
        }
    }
    return std::nullopt;
}

}  // namespace cli
