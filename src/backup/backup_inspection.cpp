/*
 * Describes a chosen backup bundle and decides whether it may replace the live household. Both
 * public paths go through `_backup_profile`, which copies the bundle's database into a scratch
 * folder and reads the household row from that copy, never from the bundle in place.
 * `inspect_backup` verifies the bundle before it reads the identity; `validate_restore_profile`
 * does not verify it, but compares its identity with what `current_profile` finds in the live
 * database. The bundle and the live database are only read.
 */
#include "backup/backup_inspection.hpp"

#include <fcntl.h>

#include <array>
#include <stdexcept>

#include "backup/bundle_format.hpp"
#include "backup/bundle_reader.hpp"
#include "backup/bundle_verify.hpp"
#include "backup/local_backups.hpp"
#include "backup/sqlite_snapshot.hpp"
#include "core/config.hpp"
#include "core/posix_file.hpp"
#include "core/text.hpp"
#include "shell/managed_scratch.hpp"
#include "shell/profile/profile.hpp"

namespace quorvanta::backup {

namespace fs = std::filesystem;

namespace {

// The records whose presence makes a profile more than a fresh installation.
constexpr std::array<std::string_view, 9> PROFILE_RECORD_TABLES = {
    "transactions",
    "receipts",
    "import_batches",
    "account_balance_snapshots",
    "mortgage_payment_actuals",
    "payroll_records",
    "retirement_statement_records",
    "planning_settings",
    "month_reconciliations",
};

// Copies the bundle's database member to `target`, never more than its recorded size.
void copy_database_member(const fs::path& bundle, const fs::path& target) {
    const BundleReader reader(bundle);
    for (const ArchiveMember& member : reader.members()) {
        if (member.name != DATABASE_MEMBER) continue;
        // O_EXCL and O_NOFOLLOW make the open fail if anything, even a symbolic link, already
        // stands at the target, so the copy cannot land in another file.
        posix_file::Fd out =
            posix_file::open_file(target, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW);
        const std::int64_t count = reader.read(member, member.size, [&](std::string_view block) {
            posix_file::write_all(out, block, target);
        });
        out.close(target);
        // A member that yields fewer bytes than its recorded size is refused here, before anyone
        // opens the truncated copy as a database.
        if (count != member.size) throw BackupError("Backup size mismatch: finance.db");
        return;
    }
    throw BackupError("Backup database is missing from its manifest");
}

// What the identity rule needs to know of the live profile; an empty key means that none is
// recorded.
struct CurrentProfile {
    std::string profile_key;
    bool fresh = true;
};

// Freshness takes two signs together: no owner name and no records. A named owner with empty
// tables is not fresh, and neither is a blank owner with a single receipt.
CurrentProfile current_profile(Db& db) {
    CurrentProfile current;
    bool owner_named = false;
    try {
        const HouseholdProfile profile = household_profile(db);
        current.profile_key = profile.profile_key;
        // Trimmed first, so an owner name made of spaces counts as no name.
        owner_named = !text::trim(profile.owner_name).empty();
    } catch (const std::runtime_error&) {
        // No profile row yet: no key and no owner.
    }
    std::int64_t records = 0;
    for (std::string_view table : PROFILE_RECORD_TABLES) {
        // A table the schema lacks adds nothing to the count; querying it would fail instead.
        if (!has_table(db, table)) continue;
        // The table name comes from the fixed list above.
        records += db.scalar("SELECT COUNT(*) FROM " + std::string(table)).as_int();
    }
    current.fresh = !owner_named && records == 0;
    return current;
}

}  // namespace

BundleIdentity _backup_profile(shell::PrivateStoragePlatform& platform, const fs::path& bundle,
                               const std::optional<fs::path>& scratch_root,
                               std::string_view prefix) {
    // Declared before the database handle, so that the handle is destroyed first and the folder is
    // not given up while its file is still open.
    const shell::ScratchDirectory scratch =
        shell::private_temporary_directory(platform, prefix, scratch_root);
    const fs::path copy = scratch.path() / DATABASE_MEMBER;
    copy_database_member(bundle, copy);
    auto db = open_untrusted_database(copy);
    // The answer for each early return below: an empty key, which `validate_restore_profile` reads
    // as a backup without identity.
    BundleIdentity identity{"", "Legacy backup"};
    if (!has_table(*db, "household_profile")) return identity;
    const auto columns = db->table_columns("household_profile");
    const auto has_column = [&](std::string_view name) {
        return std::find(columns.begin(), columns.end(), name) != columns.end();
    };
    // Checked before the query, because a statement that names an absent column fails. A table
    // without these columns is thus treated as a legacy backup, not as an error.
    if (!has_column("profile_key") || !has_column("household_name")) return identity;
    const auto row =
        db->query_one("SELECT profile_key, household_name FROM household_profile WHERE id = 1");
    if (!row) return identity;
    identity.profile_key = (*row)[0].as_text();
    identity.household_name = (*row)[1].as_text();
    if (identity.household_name.empty()) identity.household_name = "Quorvanta household";
    return identity;
}

nlohmann::json inspect_backup(const Config& config, const BundleServices& services,
                              std::string_view selector, bool smoke_test) {
    const ResolvedBackup resolved = _resolve_selector(config, selector);
    const fs::path scratch = _scratch_root(config);
    // Verification comes first: the later steps use the manifest it returns, and the `verified`
    // field below is a plain constant that is reached only when this call has not thrown.
    const nlohmann::json manifest =
        verify_backup_bundle(*services.platform, resolved.path, scratch);
    if (smoke_test) restore_smoke_test_verified(services, resolved.path, manifest, scratch);
    const BundleIdentity identity = _backup_profile(*services.platform, resolved.path, scratch);
    std::int64_t receipts = 0;
    for (const nlohmann::json& entry : manifest["files"]) {
        // The database is listed in the manifest too, so a bundle with two receipts has a
        // `file_count` of 3 and a `receipt_count` of 2.
        if (entry["path"].get_ref<const std::string&>().starts_with("receipts/")) ++receipts;
    }
    const FileDigest digest = file_digest(resolved.path);
    return {{"selector", std::string(selector)},
            {"filename", resolved.path.filename().string()},
            {"source", resolved.source},
            {"source_label", resolved.label},
            {"size_bytes", digest.size},
            {"created_at", manifest["created_at"]},
            {"file_count", manifest["files"].size()},
            {"receipt_count", receipts},
            {"sha256", digest.sha256},
            {"profile_key", identity.profile_key},
            {"household_name", identity.household_name},
            {"verified", true},
            {"smoke_tested", smoke_test}};
}

BundleIdentity validate_restore_profile(Db& db, shell::PrivateStoragePlatform& platform,
                                        const fs::path& bundle,
                                        const std::optional<fs::path>& scratch_root) {
    // Read even when the live profile turns out to be fresh, so a bundle without a readable
    // database fails in either case.
    const BundleIdentity identity = _backup_profile(platform, bundle, scratch_root);
    const CurrentProfile current = current_profile(db);
    if (current.fresh) return identity;
    if (identity.profile_key.empty()) {
        throw BackupError(
            "This legacy backup has no profile identity. Restore it into a fresh Quorvanta "
            "installation so it cannot replace a different household by mistake.");
    }
    // A live profile that has records but no key offers nothing to compare, so a bundle with any
    // key passes. With keys on both sides, only equal ones do.
    if (!current.profile_key.empty() && identity.profile_key != current.profile_key) {
        throw BackupError(
            "This backup belongs to a different Quorvanta household and cannot replace the "
            "current profile.");
    }
    return identity;
}

}  // namespace quorvanta::backup
