#pragma once
/// Carrying out a queued profile erasure at start, before the profile database opens.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

namespace quorvanta::backup {

/*
** Applies the request at `request_path`: checks the request and every target first (the
** safe-target rule, ownership markers outside the data folder, quarantine names), and only then
** deletes each file and renames each folder to its quarantine and deletes that, flushing the
** containing folder after every step, until neither a folder nor its quarantine remains. Then
** deletes the request and returns it; no value when there is no request. An interrupted run is
** finished by the next: renamed folders are found by their quarantine names. `also_protected`
** are further paths no target may equal or hold (the operating system's Downloads folder).
** Throws ProfileErasureError with the sentence (the request stays); std::system_error or
** std::filesystem::filesystem_error when a deletion fails.
*/
std::optional<nlohmann::json> apply_pending_profile_erasure(
    const std::filesystem::path& request_path,
    const std::vector<std::filesystem::path>& also_protected = {});

}  // namespace quorvanta::backup
