#pragma once
/// The installation's version file `quorvanta_version`: optional leading comment lines, then the
/// one line `APPLICATION_VERSION = "{version}"`, and nothing else. The server and the updater
/// read the running version from it; nothing compiled into the programs names a version.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvanta::shell {

inline constexpr std::string_view VERSION_FILENAME = "quorvanta_version";

/// What reading the version file found.
struct VersionFileRead {
    enum class Outcome { ok, unreadable, invalid };
    Outcome outcome = Outcome::unreadable;
    std::string version;  ///< the quoted text, when ok
};

/// The version text of `content`, or std::nullopt when it is not of the file's form.
std::optional<std::string> parse_version_file(std::string_view content);

/// Reads the version file at `path` (at most 4096 bytes; a larger file is invalid).
VersionFileRead read_version_file(const std::filesystem::path& path);

/// The file's content for `version`.
std::string version_file_text(std::string_view version);

}  // namespace quorvanta::shell
