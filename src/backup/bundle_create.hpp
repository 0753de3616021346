#pragma once
/// Making a backup bundle: a consistent database copy, the receipt originals that copy refers
/// to, and the manifest, written under a partial name and kept only once it passed verification
/// and the restore smoke test.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "backup/restore_drill.hpp"
#include "core/db.hpp"

namespace quorvanta::backup {

/// A receipt original copied into the staging folder: its member name, digest and size.
struct StagedReceipt {
    std::string member;
    std::filesystem::path copy;
    std::string sha256;
    std::int64_t size = 0;
};

/*
** Copies the receipt files that the snapshot's `receipts` rows name (ascending id, a shared path
** once) from `receipt_dir` into `staging` under their member names, hashing while copying.
** Reads the snapshot, never the live database. Throws BackupError "Backup refused an untracked
** transaction attachment on transaction #{id}: {receipt_path}. Import or remove that attachment
** before relying on this backup.", a path-rule sentence, "Receipt backup refuses symbolic
** links: {source}", "Backup is missing receipt #{id}: {receipt_path}", "Receipt records disagree
** about the digest for {receipt_path}" or "Stored receipt digest disagrees with receipt #{id}".
*/
std::vector<StagedReceipt> _stage_database_receipts(Db& snapshot,
                                                    const std::filesystem::path& receipt_dir,
                                                    const std::filesystem::path& staging);

/// The manifest's creation time: ISO 8601 in UTC with microseconds and "+00:00".
std::string manifest_timestamp();

/*
** Writes the bundle of the database `source` and its receipts in `receipt_dir` to `destination`
** (replacing an existing file) and returns its verified manifest. Works in a private temporary
** folder ("quorvanta-backup-") under `scratch_root`; the archive is written to
** `<destination>.partial`, flushed, verified and smoke-tested with the same scratch root, and only
** then renamed onto the destination. Every failure removes the partial file and the temporary
** folder and passes on (BackupError with its sentence, DbError, std::system_error).
*/
nlohmann::json create_verified_bundle(const BundleServices& services,
                                      const std::filesystem::path& source,
                                      const std::filesystem::path& receipt_dir,
                                      const std::filesystem::path& destination,
                                      const std::optional<std::filesystem::path>& scratch_root);

}  // namespace quorvanta::backup
