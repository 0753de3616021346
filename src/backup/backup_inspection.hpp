#pragma once
/// Inspecting a selected bundle (verification, the optional smoke test, its household identity)
/// and the household identity rule that stops one household's backup from replacing another.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "backup/restore_drill.hpp"
#include "core/db.hpp"

namespace quorvanta {
class Config;
}

namespace quorvanta::backup {

/// The household a bundle belongs to.
struct BundleIdentity {
    std::string profile_key;
    std::string household_name;
};

/*
** Reads `profile_key` and `household_name` of household_profile row 1 in the bundle's database,
** copied into a private temporary folder named `prefix` and opened defensively after its
** integrity check. Without the table or the row: the empty key and "Legacy backup"; an empty
** stored name reads as "Quorvanta household". Throws BackupError when the bundle holds no
** readable database.
*/
BundleIdentity _backup_profile(shell::PrivateStoragePlatform& platform,
                               const std::filesystem::path& bundle,
                               const std::optional<std::filesystem::path>& scratch_root,
                               std::string_view prefix = "quorvanta-profile-check-");

/*
** Resolves the selector, verifies the bundle, smoke-tests it when `smoke_test`, and describes it:
** `selector`, `filename`, `source`, `source_label`, `size_bytes`, `created_at`, `file_count`,
** `receipt_count`, `sha256` (of the bundle file), `profile_key`, `household_name`, `verified`
** (always true) and `smoke_tested`. Any failure passes on with its sentence.
*/
nlohmann::json inspect_backup(const Config& config, const BundleServices& services,
                              std::string_view selector, bool smoke_test = true);

/*
** The household identity rule between the live database `db` and the bundle: a fresh profile
** (no owner named, none of the profile's records) accepts any bundle; otherwise a bundle without
** a key is refused with "This legacy backup has no profile identity. Restore it into a fresh
** Quorvanta installation so it cannot replace a different household by mistake." and one with
** another key than the profile's with "This backup belongs to a different Quorvanta household and
** cannot replace the current profile." Returns the bundle's identity. Reads only.
*/
BundleIdentity validate_restore_profile(Db& db, shell::PrivateStoragePlatform& platform,
                                        const std::filesystem::path& bundle,
                                        const std::optional<std::filesystem::path>& scratch_root);

}  // namespace quorvanta::backup
