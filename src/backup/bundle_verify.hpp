#pragma once
/// The strict verifier every reader of a backup bundle runs first: the archive, its manifest,
/// every member's path, size, compression and digest, and the database and receipts inside.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

namespace quorvanta::shell {
class PrivateStoragePlatform;
}

namespace quorvanta::backup {

/*
** Checks the bundle at `bundle` member by member, failing at the first problem, and returns its
** manifest. The database is copied into a private temporary folder ("quorvanta-verify-" under
** `scratch_root`, or the configured scratch root) and must pass the integrity and foreign-key
** checks in SQLite's defensive mode; every receipt row must have its member with the row's
** digest. The temporary folder is removed on every exit. Throws BackupError with the sentence of
** the first failed check.
*/
nlohmann::json verify_backup_bundle(shell::PrivateStoragePlatform& platform,
                                    const std::filesystem::path& bundle,
                                    const std::optional<std::filesystem::path>& scratch_root);

/// True when `value` is 64 lowercase hexadecimal characters.
bool is_sha256_hex(const nlohmann::json& value);

}  // namespace quorvanta::backup
