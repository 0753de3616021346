/*
 * Brings a user's path into one plain absolute form, and walks up a path's parents looking for
 * symbolic links. The normalising is purely textual.
 */
#include "shell/path_safety.hpp"

#include <cstdlib>
#include <string>
#include <system_error>

namespace quorvanta::shell {

namespace fs = std::filesystem;

fs::path absolute_user_path(const fs::path& path) {
    fs::path expanded = path;
    const std::string text = path.string();
    // A form such as "~ann/x" is not expanded.
    if (text == "~" || text.starts_with("~/")) {
        const char* home = std::getenv("HOME");
        if (home != nullptr && *home != '\0') {
            expanded = fs::path(home) / text.substr(text == "~" ? 1 : 2);
        }
    }
    fs::path result = fs::absolute(expanded).lexically_normal();
    // "/a/b/" normalises with an empty last component, so its parent is "/a/b"; the root keeps its
    // separator.
    if (!result.has_filename() && result != result.root_path()) result = result.parent_path();
    return result;
}

bool has_symlink_component(const fs::path& path) {
    fs::path candidate = path;
    while (true) {
        std::error_code ec;
        if (fs::symlink_status(candidate, ec).type() == fs::file_type::symlink) return true;
        // Only the root is left, and it has been checked too.
        if (!candidate.has_relative_path()) return false;
        candidate = candidate.parent_path();
    }
}

}  // namespace quorvanta::shell
