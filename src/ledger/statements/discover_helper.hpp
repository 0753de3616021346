#pragma once
/// The files of the Discover helper add-on, handed out as one ZIP built from the installation's
/// folder on each request.

#include <filesystem>
#include <optional>
#include <string>

namespace quorvanta::ledger {

/// Where the installation keeps the helper's files; the application sets it once at start.
struct DiscoverHelperFolder {
    std::filesystem::path folder;
};

/*
** A deflated ZIP of every regular file directly in `folder` whose suffix is ".js", ".md",
** ".css", ".html" or ".json", in name order, each under its bare name. Symbolic links are never
** followed, neither as the folder nor as an entry, and anything but a regular file is left out.
** std::nullopt when the folder is missing (or is a link). Throws std::system_error when a file
** cannot be read and std::runtime_error for a file beyond 10 MB.
*/
std::optional<std::string> discover_helper_zip(const std::filesystem::path& folder);

}  // namespace quorvanta::ledger
