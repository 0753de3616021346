// The restore smoke test: an older profile migrates and passes, one that cannot migrate fails
// the tool, and the throwaway instance shares nothing with the live one.

#include "backup/restore_drill.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backup/bundle_format.hpp"
#include "backup/local_backup.hpp"
#include "backup_fixture.hpp"
#include "core/crypto.hpp"
#include "shell/maintenance_lock.hpp"
#include "shell/schema.hpp"
#include "support/temp_dir.hpp"

namespace quorvanta::backup_test {
namespace {

namespace fs = std::filesystem;

// Builds the database from the SQL fixture and then sets the digests of receipts 1 and 2 to those
// of the texts "one" and "two". The test packs the same texts as a.png and b.png, so a change to
// either text must be made in both places.
std::string older_profile_database() {
    const std::string sql =
        read_bytes(fs::path(QUORVANTA_FIXTURES) / "shell" / "older_profile.sql");
    return database_bytes(sql + "UPDATE receipts SET file_sha256 = '" + crypto::sha256_hex("one") +
                          "' WHERE id = 1; UPDATE receipts SET file_sha256 = '" +
                          crypto::sha256_hex("two") + "' WHERE id = 2;");
}

TEST(RestoreDrill, AnOlderProfileMigratesInTheThrowawayInstanceAndPasses) {
    TempDir dir;
    // One database and two receipts make the count of 3 in the expected output.
    const std::vector<zip_writer::Member> files = {{"finance.db", older_profile_database()},
                                                   {"receipts/a.png", "one"},
                                                   {"receipts/b.png", "two"}};
    // The date in this name differs from the created_at expected below, which shows that the tool
    // does not take that value from the file name.
    const fs::path bundle = dir.path() / "quorvanta_2025-11-05_10-00-00-000.zip";
    write_bundle(bundle, files, manifest_for(files));
    const std::string before = read_bytes(bundle);

    // With --verify-only, --output names an existing bundle to check, and the scratch root is
    // where the smoke test may unpack and migrate its copy.
    const ToolRun run =
        bundle_tool({"--verify-only", "--restore-smoke", "--output", bundle.string(),
                     "--scratch-root", (dir.path() / "scratch").string()});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out,
              "{\"output\": \"" + bundle.string() +
                  "\", \"files\": 3, \"created_at\": \"2026-03-05T14:07:09.123456+00:00\"}\n");
    // The migration ran on a copy: the bundle and the scratch root are as they were.
    EXPECT_EQ(read_bytes(bundle), before);
    EXPECT_TRUE(folder_names(dir.path() / "scratch").empty());
}

TEST(RestoreDrill, ABundleWhoseDatabaseCannotMigrateFailsTheTool) {
    TempDir dir;
    const fs::path made = dir.path() / "made.db";
    {
        // The inner block closes the database before its file is read as bytes.
        auto db = Db::open(made);
        db->execute_script(shell::SCHEMA);
        // Category 1 is merged into itself, the shortest possible cycle: following merged_into_id
        // from 1 leads back to 1. Leaving write-ahead logging puts the rows in the main file, the
        // only one packed into the bundle.
        db->execute_script(
            "INSERT INTO app_migrations (name) VALUES ('2026-08-default-categories-seeded-v1');"
            "INSERT INTO categories (id, name, merged_into_id) VALUES (1, 'Refunds', 1);"
            "PRAGMA journal_mode = DELETE;");
    }
    const std::vector<zip_writer::Member> files = {{"finance.db", read_bytes(made)}};
    const fs::path bundle = dir.path() / "b.zip";
    write_bundle(bundle, files, manifest_for(files));

    // Verification alone passes; the smoke test boots the copy and fails.
    EXPECT_EQ(bundle_tool({"--verify-only", "--output", bundle.string()}).status, 0);
    const ToolRun run =
        bundle_tool({"--verify-only", "--restore-smoke", "--output", bundle.string(),
                     "--scratch-root", (dir.path() / "scratch").string()});
    EXPECT_EQ(run.status, 1);
    // The migration's own message reaches the error stream, while standard output stays empty, so
    // a caller reading it cannot mistake the run for a success.
    EXPECT_EQ(run.err, "Default category merge chain contains a cycle.\n");
    EXPECT_EQ(run.out, "");
    // The scratch copy is removed after a failed run as well as after a good one.
    EXPECT_TRUE(folder_names(dir.path() / "scratch").empty());
}

TEST(RestoreDrill, RunsWhileALivePostHoldsTheLeaseAndTouchesNothingOfTheLiveProfile) {
    ReceiptProfile profile;
    profile.add_receipt("r.jpg", "receipt");
    const Config& config = profile.config();
    const fs::path data = profile.profile().data_dir();
    // Stands in for a live request that holds the lease while it makes a backup. The call below is
    // told that maintenance is already held, so it does not try to take the same lease again.
    const auto lease = shell::exclusive_maintenance(config.path("MAINTENANCE_LOCK_PATH"),
                                                    "interactive request ledger.backup_now",
                                                    /*blocking=*/false);
    auto live_db = profile.profile().db();
    // A first read can make SQLite create side files next to the database. Doing it before the
    // folder is listed keeps them out of the comparison.
    live_db->scalar("SELECT COUNT(*) FROM receipts");
    const std::vector<std::string> before = folder_names(data);
    const nlohmann::json made =
        backup::create_local_backup(config, services(), /*maintenance_already_held=*/true);
    // The database and the one receipt.
    EXPECT_EQ(made["file_count"], 2);
    EXPECT_TRUE(fs::exists(made["path"].get<std::string>()));
    // The instance kept its lock, secret and folders in its own scratch folder.
    EXPECT_EQ(folder_names(data), before);
    // The lock file still carries the live holder's label, so the drill did not write its own over
    // it.
    EXPECT_TRUE(read_bytes(config.path("MAINTENANCE_LOCK_PATH")).find("ledger.backup_now") !=
                std::string::npos);
    EXPECT_TRUE(folder_names(config.path("MANAGED_SCRATCH_DIR")).empty());

    const nlohmann::json overrides = backup::restore_drill_overrides("/drill");
    // Walks whatever overrides there are, so a path added later is checked too. The slash at the
    // end of the prefix matters: /drillx/a would fail. SECRET_KEY is skipped because it is text
    // but no path.
    for (const auto& [key, value] : overrides.items()) {
        if (value.is_string() && key != "SECRET_KEY") {
            EXPECT_TRUE(value.get<std::string>().starts_with("/drill/")) << key;
        }
    }
}

}  // namespace
}  // namespace quorvanta::backup_test
