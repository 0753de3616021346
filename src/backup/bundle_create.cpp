/*
 * Builds a backup bundle from a database snapshot and the receipt files its rows name.
 * `create_verified_bundle` takes the snapshot first, and `_stage_database_receipts` reads the
 * receipt rows from that snapshot and not from the live database, so the bundled rows and files
 * belong together. Digests taken while copying go into the manifest, and the archive is written
 * under a partial name. It gets its final name only after verification and a restore smoke test
 * have passed; a failure from the writing of the archive onward removes the partial file.
 */
#include "backup/bundle_create.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>

#include "backup/bundle_format.hpp"
#include "backup/bundle_verify.hpp"
#include "backup/sqlite_snapshot.hpp"
#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/json_text.hpp"
#include "core/posix_file.hpp"
#include "core/zip_writer.hpp"
#include "shell/managed_scratch.hpp"

namespace quorvanta::backup {

namespace fs = std::filesystem;

namespace {

// The first transaction whose attachment no receipt row records, when there is one.
void refuse_untracked_attachments(Db& snapshot, bool has_receipts) {
    const auto columns = snapshot.table_columns("transactions");
    // A schema without this column has no attachments to check.
    if (std::find(columns.begin(), columns.end(), "receipt_path") == columns.end()) return;
    // Only fixed text is joined here; nothing of the rows reaches the statement.
    const std::string sql =
        std::string(
            "SELECT id, receipt_path FROM transactions"
            " WHERE TRIM(COALESCE(receipt_path, '')) <> ''") +
        (has_receipts ? " AND TRIM(receipt_path) NOT IN (SELECT file_path FROM receipts)" : "") +
        " ORDER BY id LIMIT 1";
    const std::optional<Row> untracked = snapshot.query_one(sql);
    if (untracked) {
        throw BackupError("Backup refused an untracked transaction attachment on transaction #" +
                          (*untracked)[0].as_text() + ": " + (*untracked)[1].as_text() +
                          ". Import or remove that attachment before relying on this backup.");
    }
}

// Copies `source` to the new file `target`, hashing in blocks; returns the copy's digest.
FileDigest copy_hashing(const fs::path& source, const fs::path& target) {
    fs::create_directories(target.parent_path());
    posix_file::Fd out = posix_file::open_file(target, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW);
    // The blocks that are hashed are the very blocks written, so the digest describes the copy
    // even if the source changes afterwards.
    FileDigest digest = file_digest(
        source, [&](std::string_view block) { posix_file::write_all(out, block, target); });
    out.close(target);
    return digest;
}

}  // namespace

std::vector<StagedReceipt> _stage_database_receipts(Db& snapshot, const fs::path& receipt_dir,
                                                    const fs::path& staging) {
    const bool has_receipts = has_table(snapshot, "receipts");
    // Runs before the early return below, so that a database without a receipts table is still
    // refused when a transaction names an attachment.
    refuse_untracked_attachments(snapshot, has_receipts);
    std::vector<StagedReceipt> staged;
    if (!has_receipts) return staged;
    std::error_code ec;
    const fs::path folder = fs::weakly_canonical(receipt_dir, ec);
    std::map<std::string, std::size_t> staged_by_member;
    for (const Row& row :
         snapshot.query("SELECT id, file_path, file_sha256 FROM receipts ORDER BY id")) {
        const std::string id = row[0].as_text();
        const std::string receipt_path = row[1].as_text();
        const std::string recorded = row[2].as_text();
        // The stored path is checked as an archive member name before it is used to reach any
        // file.
        const std::string member =
            _safe_manifest_path(std::string(RECEIPTS_FOLDER) + "/" + receipt_path);
        // Several rows may share one file. If receipts 4 and 9 name the same path with the same
        // digest, it is staged once; with different digests one row must be wrong, and the backup
        // stops.
        if (const auto seen = staged_by_member.find(member); seen != staged_by_member.end()) {
            if (staged[seen->second].sha256 != recorded) {
                throw BackupError("Receipt records disagree about the digest for " + receipt_path);
            }
            continue;
        }
        const fs::path source = receipt_dir / fs::path(receipt_path);
        // This looks at the last path component only; links in the folders above it are resolved
        // and judged below.
        if (fs::is_symlink(fs::symlink_status(source, ec))) {
            throw BackupError("Receipt backup refuses symbolic links: " + source.string());
        }
        const fs::path resolved = fs::weakly_canonical(source, ec);
        // The resolved path has to lie within the resolved receipt folder, so a linked subfolder
        // that leads outside is refused. A missing file, a folder or a failed resolution ends in
        // the same error.
        if (ec || !fs::is_regular_file(fs::symlink_status(source, ec)) ||
            !lies_within(resolved, folder)) {
            throw BackupError("Backup is missing receipt #" + id + ": " + receipt_path);
        }
        const fs::path copy = staging / fs::path(member);
        const FileDigest digest = copy_hashing(source, copy);
        // The recorded digest is compared with the bytes just copied, so a receipt altered since
        // it was recorded stops the backup instead of being bundled under a new digest.
        if (digest.sha256 != recorded) {
            fs::remove(copy, ec);
            throw BackupError("Stored receipt digest disagrees with receipt #" + id);
        }
        // The size before the push is the index of the entry about to be added: 0 for the first
        // receipt, 1 for the second.
        staged_by_member.emplace(member, staged.size());
        staged.push_back({member, copy, digest.sha256, digest.size});
    }
    return staged;
}

std::string manifest_timestamp() {
    const auto now = clock::now();
    const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
    // Rounding down to whole seconds keeps this remainder between 0 and 999999, which fits the six
    // digits printed below.
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(now - seconds).count();
    std::string text = clock::iso_utc(seconds);  // "YYYY-MM-DDTHH:MM:SS+00:00"
    char fraction[24];
    std::snprintf(fraction, sizeof fraction, ".%06lld", static_cast<long long>(micros));
    // The last six characters are the offset "+00:00", so the fraction goes in just before it:
    // with 42 microseconds, "05+00:00" becomes "05.000042+00:00".
    text.insert(text.size() - 6, fraction);
    return text;
}

nlohmann::json create_verified_bundle(const BundleServices& services, const fs::path& source,
                                      const fs::path& receipt_dir, const fs::path& destination,
                                      const std::optional<fs::path>& scratch_root) {
    const fs::path database = fs::absolute(source);
    const fs::path receipts = fs::absolute(receipt_dir);
    const fs::path target = fs::absolute(destination);
    fs::create_directories(target.parent_path());
    const fs::path partial = partial_path(target);
    // Clears what an interrupted earlier run may have left under the partial name.
    fs::remove(partial);

    const shell::ScratchDirectory work =
        shell::private_temporary_directory(*services.platform, "quorvanta-backup-", scratch_root);
    const fs::path snapshot = work.path() / DATABASE_MEMBER;
    create_verified_backup(database, snapshot);
    const FileDigest database_digest = file_digest(snapshot);
    std::vector<StagedReceipt> staged;
    {
        // The inner scope closes this handle before the snapshot file is packed into the archive.
        auto copy = Db::open(snapshot, {.create_parent = false, .read_only = true});
        staged = _stage_database_receipts(*copy, receipts, work.path() / "staging");
    }
    nlohmann::json files = nlohmann::json::array();
    // The manifest lists the database and the receipts but not itself, since it cannot contain its
    // own digest. It joins `members` only after its text is written.
    files.push_back({{"path", DATABASE_MEMBER},
                     {"sha256", database_digest.sha256},
                     {"size", database_digest.size}});
    std::vector<zip_writer::FileMember> members = {{std::string(DATABASE_MEMBER), snapshot}};
    for (const StagedReceipt& receipt : staged) {
        files.push_back(
            {{"path", receipt.member}, {"sha256", receipt.sha256}, {"size", receipt.size}});
        members.push_back({receipt.member, receipt.copy});
    }
    const nlohmann::json manifest = {{"created_at", manifest_timestamp()},
                                     {"files", files},
                                     {"format", BUNDLE_FORMAT},
                                     {"version", BUNDLE_VERSION}};
    const fs::path manifest_file = work.path() / MANIFEST_MEMBER;
    posix_file::create_new_file(manifest_file, json_text::state_file(manifest));
    members.push_back({std::string(MANIFEST_MEMBER), manifest_file});

    try {
        zip_writer::write_deflated_zip_file(partial, members, BUNDLE_COMPRESSION_LEVEL);
        // Works on the finished archive, not on the staged files, so errors made while writing it
        // are found as well. The smoke test then uses the manifest this call returns.
        const nlohmann::json verified =
            verify_backup_bundle(*services.platform, partial, scratch_root);
        restore_smoke_test_verified(services, partial, verified, scratch_root);
        // Up to this rename a bundle already at the destination stays untouched; the rename
        // replaces it in one step.
        fs::rename(partial, target);
        // The bundle already has its final name here, so a failed directory flush is not turned
        // into a failed backup.
        posix_file::flush_directory(target.parent_path(), posix_file::FlushFailure::ignore);
        return verified;
    } catch (...) {
        // A separate error code keeps a failed removal from throwing, so the caller gets the
        // original exception.
        std::error_code ignored;
        fs::remove(partial, ignored);
        throw;
    }
}

}  // namespace quorvanta::backup
