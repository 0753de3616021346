/*
 * Parses, reads and composes the small text file that names the installed version. Reading loads a
 * bounded amount and passes it to the parser, which accepts blank lines, leading comments and
 * exactly one assignment. The composed text follows the same form, so it parses back to the same
 * version when that holds only characters the parser allows.
 */
#include "shell/version_file.hpp"

#include <fstream>
#include <vector>

namespace quorvanta::shell {

namespace {

constexpr std::size_t VERSION_FILE_LIMIT = 4096;
constexpr std::string_view ASSIGNED_NAME = "APPLICATION_VERSION";

// The carriage return counts as blank, so files with CR LF line ends are accepted.
bool is_blank(std::string_view line) {
    return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

std::string_view trim_blanks(std::string_view text) {
    const auto start = text.find_first_not_of(" \t\r");
    if (start == std::string_view::npos) return {};
    const auto end = text.find_last_not_of(" \t\r");
    return text.substr(start, end - start + 1);
}

// The quoted version of `APPLICATION_VERSION = "..."`: printable ASCII without quotes,
// backslashes or blanks.
std::optional<std::string> assigned_version(std::string_view line) {
    line = trim_blanks(line);
    if (!line.starts_with(ASSIGNED_NAME)) return std::nullopt;
    // An equals sign must come next, so a longer name such as APPLICATION_VERSION_OLD is refused.
    line = trim_blanks(line.substr(ASSIGNED_NAME.size()));
    if (line.empty() || line.front() != '=') return std::nullopt;
    line = trim_blanks(line.substr(1));
    // Three characters are the least possible, two quotes around one character; an empty "" is
    // refused.
    if (line.size() < 3 || line.front() != '"' || line.back() != '"') return std::nullopt;
    const std::string_view version = line.substr(1, line.size() - 2);
    for (char c : version) {
        if (c <= ' ' || c > '~' || c == '"' || c == '\\' || c == '\'') return std::nullopt;
    }
    return std::string(version);
}

}  // namespace

std::optional<std::string> parse_version_file(std::string_view content) {
    std::vector<std::string_view> lines;
    // The bound includes the end of the content, so text ending in a line feed gives a last empty
    // line, which is skipped as blank.
    for (std::size_t start = 0; start <= content.size();) {
        const std::size_t end = content.find('\n', start);
        if (end == std::string_view::npos) {
            lines.push_back(content.substr(start));
            break;
        }
        lines.push_back(content.substr(start, end - start));
        start = end + 1;
    }
    std::optional<std::string> version;
    for (std::string_view line : lines) {
        if (is_blank(line)) continue;
        const std::string_view trimmed = trim_blanks(line);
        // Comments document the file only before the assignment.
        if (!version && trimmed.front() == '#') continue;
        // Once the version is known, any further line that is not blank makes the file invalid,
        // even a comment or a second assignment.
        if (version) return std::nullopt;
        version = assigned_version(line);
        if (!version) return std::nullopt;
    }
    return version;
}

VersionFileRead read_version_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    // One byte over the limit is requested: receiving 4097 bytes shows the file is too large
    // without reading the rest.
    std::string content(VERSION_FILE_LIMIT + 1, '\0');
    in.read(content.data(), static_cast<std::streamsize>(content.size()));
    // A file shorter than the buffer sets the end and fail bits, which is normal here; only the
    // bad bit means a read error.
    if (in.bad()) return {};
    content.resize(static_cast<std::size_t>(in.gcount()));
    VersionFileRead out;
    out.outcome = VersionFileRead::Outcome::invalid;
    if (content.size() > VERSION_FILE_LIMIT) return out;
    if (auto version = parse_version_file(content)) {
        out.outcome = VersionFileRead::Outcome::ok;
        out.version = std::move(*version);
    }
    return out;
}

std::string version_file_text(std::string_view version) {
    return "# The installed Quorvanta version. The server and the updater read it; a release "
           "replaces it.\n" +
           std::string(ASSIGNED_NAME) + " = \"" + std::string(version) + "\"\n";
}

}  // namespace quorvanta::shell
