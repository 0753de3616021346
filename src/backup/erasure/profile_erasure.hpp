#pragma once
/// Queued erasure of the whole local profile: the request file that lists every target with its
/// role, the strict path rules every target passes, and queueing and cancelling the request.
/// The erasure itself happens at the next start, before the database opens (erasure_apply).

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"
#include "core/errors.hpp"

namespace quorvanta::backup {

inline constexpr int ERASURE_VERSION = 1;
inline constexpr std::string_view ERASURE_REQUEST_FILENAME = "pending-profile-erasure.json";
/// The marker file inside a folder outside the data folder that this system may erase.
inline constexpr std::string_view OWNERSHIP_MARKER = ".quorvanta-owned-directory";
/// Appended to a file's name for the marker beside a file outside the data folder.
inline constexpr std::string_view FILE_OWNERSHIP_SUFFIX = ".quorvanta-owned-file";
/// Between a folder's name and the request token in the name of its quarantine.
inline constexpr std::string_view QUARANTINE_INFIX = ".quorvanta-erasing-";

/// A refusal of queueing, cancelling or applying an erasure; `what()` is shown to the owner.
class ProfileErasureError : public ValidationError {
public:
    using ValidationError::ValidationError;
};

enum class TargetKind { file, directory };

/*
** The safe-target rule for one target: the path made absolute ("~" expanded), refused when it
** or a folder above it is a symbolic link, then resolved and refused when it equals or holds a
** protected path or has fewer than three parts counting the root, and refused when it exists as
** the other kind. Returns the resolved path. Throws ProfileErasureError with the sentence.
*/
std::filesystem::path _safe_target(const std::filesystem::path& path, std::string_view role,
                                   TargetKind kind,
                                   const std::vector<std::filesystem::path>& protected_paths);

/// True when `path` is `folder` or lies inside it (whole path components compared).
bool path_within(const std::filesystem::path& path, const std::filesystem::path& folder);

/// The marker beside an outside file: its name with FILE_OWNERSHIP_SUFFIX appended.
std::filesystem::path file_ownership_marker(const std::filesystem::path& file);

/// True when the outside folder holds a regular (not linked) marker for `role`, exactly.
bool valid_directory_marker(const std::filesystem::path& folder, std::string_view role);

/// True when `marker` is a regular (not linked) file marker for `role` and `target_name`.
bool valid_file_marker(const std::filesystem::path& marker, std::string_view role,
                       std::string_view target_name);

/// The quarantine a folder is renamed to before it is deleted: ".<name>.quorvanta-erasing-<token>".
std::filesystem::path quarantine_path(const std::filesystem::path& folder,
                                      std::string_view request_token);

/// The resolved data folder (DATA_DIR) and the one path where its request may live.
std::filesystem::path resolved_data_dir(const Config& config);

/*
** The request without `household_name`, `request_token`, `old_profile_key` and quarantines:
** `version`, `data_dir`, `include_backups`, `targets` (files, then folders, each checked by the
** safe-target rule and, outside the data folder, by its ownership marker) and `retained`.
** Reads the file system only. Throws ProfileErasureError naming the refused role and path.
*/
nlohmann::json profile_erasure_manifest(const Config& config, bool include_backups);

/*
** Checks both typed confirmations against the stored household name and "ERASE", builds the
** list, draws the request token and writes the request atomically (mode 0600, folder flushed)
** at PROFILE_ERASURE_REQUEST_PATH. Returns the request. Nothing is written when a check refuses.
** Throws ProfileErasureError with the owner's sentence; std::system_error when writing fails.
*/
nlohmann::json queue_profile_erasure(const Config& config, std::string_view household_name,
                                     std::string_view household_confirmation,
                                     std::string_view erase_confirmation, bool include_backups,
                                     std::string_view profile_key);

/*
** Deletes a queued request and flushes its folder; returns whether one existed. Throws
** ProfileErasureError for a linked or misplaced request path; std::system_error when the
** removal fails.
*/
bool cancel_profile_erasure(const Config& config);

/// Whether an erasure request file is queued (the policy's and the settings page's test).
bool profile_erasure_pending(const Config& config);

}  // namespace quorvanta::backup
