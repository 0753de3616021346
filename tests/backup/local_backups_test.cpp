// The backup folders: listing, selectors, portable expiry, display paths, local backups with
// their status file and log, inspection and the household identity rule.

#include "backup/local_backups.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "app/app_factory.hpp"
#include "backup/backup_inspection.hpp"
#include "backup/bundle_format.hpp"
#include "backup/local_backup.hpp"
#include "backup_fixture.hpp"
#include "core/clock.hpp"
#include "core/errors.hpp"
#include "insights/backup_status.hpp"
#include "shell/maintenance_lock.hpp"
#include "shell/storage_security.hpp"
#include "support/temp_dir.hpp"

namespace quorvanta::backup_test {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A configuration whose five folders lie in `root`.
Config folders_in(const fs::path& root) {
    Config config;
    config.set("BACKUP_VERIFIED_LOCAL_DIR", (root / "verified-local").string());
    config.set("BACKUP_PENDING_DIR", (root / "scheduled").string());
    config.set("BACKUP_RESTORE_INBOX_DIR", (root / "restore-inbox").string());
    config.set("RESTORE_QUEUED_DIR", (root / "queued-restore").string());
    config.set("PORTABLE_IMPORT_DIR", (root / "portable-imports").string());
    return config;
}

// Writes six bytes and back-dates the file. The two clocks have different epochs, so the age is
// carried over as an offset: for a `modified` three hours ago, `modified - system_clock::now()` is
// about minus three hours, and that is added to the file clock's own present time. The result is
// off by no more than the gap between the two clock reads, so tests should keep ages clearly
// apart.
void place(const fs::path& file, clock::TimePoint modified) {
    write_bytes(file, "bundle");
    fs::last_write_time(file, fs::file_time_type::clock::now() +
                                  std::chrono::duration_cast<fs::file_time_type::duration>(
                                      modified - std::chrono::system_clock::now()));
}

// Pads the second to two digits, so `name_at(1)` gives `quorvanta_2026-03-05_14-07-01-123.zip`.
// The number only makes names distinct; the age of a file comes from `place`, not from the time in
// its name.
std::string name_at(int second) {
    char name[64];
    std::snprintf(name, sizeof name, "quorvanta_2026-03-05_14-07-%02d-123.zip", second);
    return name;
}

// Turns the outcome into one string, so a table of cases can compare accepted and refused calls
// alike. An exception that is not a `BackupError` passes through and fails the test.
std::string refusal(const std::function<void()>& work) {
    try {
        work();
        return "accepted";
    } catch (const backup::BackupError& e) {
        return e.what();
    }
}

TEST(LocalBackupList, ListsOnlyBundleNamesNewestFirstAndNeverTheQueuedFolder) {
    TempDir dir;
    const Config config = folders_in(dir.path());
    // One instant is shared by the files below, so their order depends on the stated ages and not
    // on how long the writes take.
    const auto now = clock::now();
    place(dir.path() / "verified-local" / name_at(1), now - hours(3));
    place(dir.path() / "scheduled" / name_at(2), now - hours(1));
    place(dir.path() / "restore-inbox" / name_at(3), now - hours(2));
    // The queued copy is the newest of the five bundles. If the listing read that folder, this row
    // would come first.
    place(dir.path() / "queued-restore" / name_at(4), now);
    place(dir.path() / "portable-imports" / name_at(5), now - hours(4));
    // Near misses: a capital first letter, no milliseconds, another extension, and an unrelated
    // name. They carry the present time, so a listed one would displace the expected first row.
    for (const char* bad :
         {"Quorvanta_2026-03-05_14-07-09-123.zip", "quorvanta_2026-03-05_14-07-09.zip",
          "quorvanta_2026-03-05_14-07-09-123.tar", "notes.txt"}) {
        place(dir.path() / "verified-local" / bad, now);
    }
    // This link has a valid bundle name and points to a real bundle, and the entry made after it
    // is a directory with a valid name. Neither is expected in the rows, so a matching name is not
    // enough: the entry must be a plain file.
    fs::create_symlink(dir.path() / "verified-local" / name_at(1),
                       dir.path() / "verified-local" / name_at(9));
    fs::create_directories(dir.path() / "verified-local" / name_at(8));

    const auto rows = backup::list_local_backups(config);
    std::vector<std::string> selectors;
    for (const auto& row : rows) selectors.push_back(row["selector"]);
    // A selector is the source key, a colon and the file name. The keys differ from the folder
    // names: `scheduled` is `pending` and `restore-inbox` is `inbox`. The ages are 1, 2, 3 and 4
    // hours, so the rows run across folders by time, not folder by folder.
    EXPECT_THAT(selectors, ElementsAre("pending:" + name_at(2), "inbox:" + name_at(3),
                                       "verified:" + name_at(1), "portable:" + name_at(5)));
    EXPECT_EQ(rows[0]["source_label"], "Verified; awaiting offsite copy");
    // Six is the length of the text `bundle` that `place` writes.
    EXPECT_EQ(rows[0]["size_bytes"], 6);
    // The modification time is given in UTC with a written offset, not with a `Z`.
    EXPECT_TRUE(rows[0]["modified_at"].get<std::string>().ends_with("+00:00"));
}

TEST(LocalBackupList, ShowsTheEighteenNewestOfTwenty) {
    TempDir dir;
    const Config config = folders_in(dir.path());
    const auto now = clock::now();
    // File 0 is 20 hours old and file 19 is one hour old, so a higher number means a newer file.
    for (int i = 0; i < 20; ++i)
        place(dir.path() / "verified-local" / name_at(i), now - hours(20 - i));
    const auto rows = backup::list_local_backups(config);
    ASSERT_EQ(rows.size(), 18u);
    // With 18 rows the list runs from 19 down to 2, and the two oldest, 0 and 1, fall off the end.
    EXPECT_EQ(rows.front()["filename"], name_at(19));
    EXPECT_EQ(rows.back()["filename"], name_at(2));
    // Missing folders are skipped.
    EXPECT_TRUE(backup::list_local_backups(folders_in(dir.path() / "none")).empty());
}

TEST(LocalBackupSelectors, RefuseAnythingButAListedBundleInItsFolder) {
    TempDir dir;
    const Config config = folders_in(dir.path());
    place(dir.path() / "verified-local" / name_at(1), clock::now());
    // Placed so that the end of the test can show the two callers differ: the resolver finds this
    // copy while the download call refuses it.
    place(dir.path() / "queued-restore" / name_at(2), clock::now());
    fs::create_directories(dir.path() / "restore-inbox");
    // The link has a valid name and a live target, so the refusal expected for it below can only
    // come from its being a link.
    fs::create_symlink(dir.path() / "verified-local" / name_at(1),
                       dir.path() / "restore-inbox" / name_at(3));
    // Three refusals for three stages. A missing or unknown source, or a name with a path in it,
    // gets the general sentence. A plain name that breaks the bundle pattern is called
    // unrecognized. A well-formed name with no regular file behind it is reported as no longer
    // available, and a linked file counts as that too.
    const std::pair<std::string, std::string> cases[] = {
        {name_at(1), "Choose a listed Quorvanta backup."},
        {"elsewhere:" + name_at(1), "Choose a listed Quorvanta backup."},
        {"verified:../x.zip", "Choose a listed Quorvanta backup."},
        {"verified:sub/" + name_at(1), "Choose a listed Quorvanta backup."},
        {"verified:Quorvanta_2026-03-05_14-07-09-123.zip",
         "The selected file is not a recognized Quorvanta backup name."},
        {"verified:" + name_at(7), "The selected backup is no longer available."},
        {"inbox:" + name_at(3), "The selected backup is no longer available."},
    };
    for (const auto& [selector, sentence] : cases) {
        EXPECT_EQ(refusal([&] { backup::_resolve_selector(config, selector); }), sentence)
            << selector;
    }
    const auto resolved = backup::_resolve_selector(config, "verified:" + name_at(1));
    EXPECT_EQ(resolved.label, "Verified local");
    // The resolver returns a canonical folder path. The temporary directory may itself be reached
    // through a link, so the expected value is made canonical before comparing.
    EXPECT_EQ(resolved.path, fs::canonical(dir.path()) / "verified-local" / name_at(1));
    // A queued copy resolves (the start-up restore uses it) but is never offered for download.
    EXPECT_EQ(backup::_resolve_selector(config, "queued:" + name_at(2)).source, "queued");
    EXPECT_EQ(refusal([&] { backup::backup_download_path(config, "queued:" + name_at(2)); }),
              "Choose a listed Quorvanta backup.");
    // For an allowed source the download call gives back the very path the resolver found.
    EXPECT_EQ(backup::backup_download_path(config, "verified:" + name_at(1)), resolved.path);
}

TEST(PortableImports, ExpireADayAfterTheirLastChange) {
    TempDir dir;
    const Config config = folders_in(dir.path());
    const fs::path folder = dir.path() / "portable-imports";
    const auto now = clock::now();
    // One second past the 24-hour limit, while the next file is an hour inside it. `now` is passed
    // on to the calls under test, so the time the test takes cannot move a file across the limit.
    place(folder / name_at(1), now - hours(24) - seconds(1));
    place(folder / name_at(2), now - hours(23));
    EXPECT_EQ(refusal([&] { backup::_resolve_selector(config, "portable:" + name_at(1), now); }),
              "That decrypted portable profile expired after 24 hours. Import it again.");
    // Resolving an expired import also deletes it; the refusal above is not just a check.
    EXPECT_FALSE(fs::exists(folder / name_at(1)));

    place(folder / name_at(3), now - hours(30));
    // The name is no bundle name. The sweep goes by age, so the file is expected to go with the
    // old bundle.
    place(folder / "anything.bin", now - hours(30));
    // The link points to a file of 23 hours that must stay. The sweep has to remove the link
    // itself and leave its target alone.
    fs::create_symlink(folder / name_at(2), folder / "link");
    backup::remove_expired_portable_imports(config, now);
    EXPECT_THAT(folder_names(folder), ElementsAre(name_at(2)));

    // The folder defaults into the restore workspace when the key is absent.
    Config without;
    // `PORTABLE_IMPORT_DIR` is left unset here, so the sweep has to derive the folder from this
    // key.
    without.set("RESTORE_WORK_DIR", (dir.path() / "work").string());
    place(dir.path() / "work" / "portable-imports" / "old.zip", now - hours(30));
    backup::remove_expired_portable_imports(without, now);
    EXPECT_TRUE(folder_names(dir.path() / "work" / "portable-imports").empty());
}

TEST(PortableImports, AreSweptWhenTheApplicationStarts) {
    ReceiptProfile profile;
    // The path comes from the running profile's configuration, so the files land in the folder
    // that the second application will sweep.
    const fs::path folder = profile.config().path("PORTABLE_IMPORT_DIR");
    place(folder / name_at(1), clock::now() - hours(25));
    place(folder / name_at(2), clock::now());
    // These values point the second application at the same database and data folder as the
    // profile.
    nlohmann::json overrides = {{"TESTING", true}, {"DATABASE", profile.database().string()}};
    // Built for the effect of starting up. Nothing is called on it afterwards, and the sweep has
    // to be done by the time `create_app` returns.
    const auto again =
        app::create_app(overrides, {{"FINANCE_DATA_DIR", profile.profile().data_dir().string()}},
                        app::default_project_root());
    EXPECT_THAT(folder_names(folder), ElementsAre(name_at(2)));
}

TEST(BackupDisplayPath, ShowsWindowsAndWslPathsAsTheOwnerOpensThem) {
    // A drive path or a network share only has its slashes turned. A path under `/mnt/c` becomes
    // drive `C:` whichever distribution is named. Another absolute path gets the `wsl.localhost`
    // share of its distribution, and stays as it is when the distribution is empty. A relative
    // path is not changed. The backslashes are doubled by C++ escaping, so `\\\\server` is two
    // backslashes.
    const std::tuple<const char*, std::optional<std::string>, const char*> cases[] = {
        {"C:/Users/a/backups", std::nullopt, "C:\\Users\\a\\backups"},
        {"\\\\server\\share/x", std::nullopt, "\\\\server\\share\\x"},
        {"/mnt/c/Users/a/backups", "Ubuntu", "C:\\Users\\a\\backups"},
        {"/mnt/c/Users/a/backups", "Debian", "C:\\Users\\a\\backups"},
        {"/home/a/var/backups", "Ubuntu", "\\\\wsl.localhost\\Ubuntu\\home\\a\\var\\backups"},
        {"relative/backups", "Ubuntu", "relative/backups"},
        {"/home/a/var/backups", "", "/home/a/var/backups"},
    };
    for (const auto& [path, distribution, shown] : cases) {
        EXPECT_EQ(backup::backup_display_path(path, distribution), shown) << path;
    }
}

TEST(LocalBackup, RecordsSuccessAndFailureInTheStatusFileAndTheLog) {
    ReceiptProfile profile;
    const Config& config = profile.config();
    const nlohmann::json made = backup::create_local_backup(config, services());
    // The name made by a real backup must pass the same pattern check that listing and selectors
    // depend on.
    EXPECT_TRUE(backup::is_bundle_name(made["filename"].get<std::string>()));
    EXPECT_EQ(fs::path(made["path"].get<std::string>()).parent_path(),
              config.path("BACKUP_VERIFIED_LOCAL_DIR"));
    // The profile has no receipts yet, so the database is the one file in the bundle.
    EXPECT_EQ(made["file_count"], 1);
    EXPECT_EQ(made["size_bytes"], fs::file_size(made["path"].get<std::string>()));
    // The mask keeps the nine permission bits and drops set-id and sticky bits, which a platform
    // may add. What remains must be 0700.
    EXPECT_EQ(fs::status(config.path("BACKUP_VERIFIED_LOCAL_DIR")).permissions() & fs::perms::all,
              fs::perms::owner_all);

    const fs::path status_path = config.path("BACKUP_STATUS_PATH");
    // The raw text is kept next to the parsed value because the layout is checked as well:
    // two-space indentation and sorted keys, which parsing would hide.
    const std::string text = read_bytes(status_path);
    const nlohmann::json status = nlohmann::json::parse(text);
    EXPECT_EQ(status["state"], "success");
    EXPECT_EQ(status["message"], "Verified local backup completed successfully.");
    EXPECT_EQ(status["version"], 1);
    // On a success both times come from the same run. After a failure they may part, as the later
    // check of the kept `last_success_at` relies on.
    EXPECT_EQ(status["last_success_at"], status["updated_at"]);
    EXPECT_TRUE(text.starts_with("{\n  \"last_success_at\": ")) << text;
    EXPECT_TRUE(text.find("\"updated_at\"") < text.find("\"version\""));
    // Copied now, because the failing run below rewrites the status file.
    const std::string success_at = status["last_success_at"];

    // A failure keeps the last success and leaves no bundle or partial file.
    const auto id = profile.add_receipt("r.jpg", "receipt");
    // The database row stays while its file is gone, which makes the next backup fail on a named
    // receipt.
    fs::remove(profile.receipt_dir() / "r.jpg");
    EXPECT_EQ(refusal([&] { backup::create_local_backup(config, services()); }),
              "Backup is missing receipt #" + std::to_string(id) + ": r.jpg");
    const nlohmann::json failed = nlohmann::json::parse(read_bytes(status_path));
    EXPECT_EQ(failed["state"], "error");
    // The status file carries a general sentence. The receipt number and file name appear in the
    // exception alone.
    EXPECT_EQ(failed["message"], "A verified local backup could not be created.");
    EXPECT_EQ(failed["last_success_at"], success_at);
    // The folder holds exactly the first bundle, so the failed run left neither a bundle nor a
    // partial file beside it.
    EXPECT_THAT(folder_names(config.path("BACKUP_VERIFIED_LOCAL_DIR")),
                ElementsAre(made["filename"].get<std::string>()));
    // No temporary neighbour of the status file remains after the two writes.
    EXPECT_FALSE(fs::exists(status_path.string() + ".tmp"));

    const std::string log = read_bytes(config.path("BACKUP_LOG_PATH"));
    EXPECT_THAT(log, ::testing::ContainsRegex(
                         R"(^\[[0-9-]{10} [0-9:]{8}\] \[INFO\] [^\n]*completed successfully)"));
    EXPECT_THAT(log, HasSubstr("] [ERROR] A verified local backup could not be created."));

    // The dashboard's backup card reads what was written.
    EXPECT_EQ(insights::_read_backup_status(status_path, config.path("BACKUP_LOG_PATH")).value,
              "Failed");
}

TEST(LocalBackup, ABusyLockRefusesAtOnce) {
    ReceiptProfile profile;
    // The lease holds the lock until the end of the test. Dropping the variable would release it
    // at once, and the backup would then run.
    const auto lease = shell::exclusive_maintenance(profile.config().path("MAINTENANCE_LOCK_PATH"),
                                                    "scheduled backup", /*blocking=*/false);
    // The exception type is part of what is tested: a busy lock must surface as `MaintenanceBusy`,
    // with a sentence fit to show to the user, and not as a failed backup.
    try {
        backup::create_local_backup(profile.config(), services());
        ADD_FAILURE() << "ran while the lock was held";
    } catch (const MaintenanceBusy& e) {
        EXPECT_STREQ(e.what(),
                     "Quorvanta is finishing another update, sync, or backup. Try again shortly.");
    }
}

TEST(BackupInspection, DescribesAVerifiedBundleAndItsHousehold) {
    ReceiptProfile profile;
    profile.add_receipt("r.jpg", "receipt");
    const Config& config = profile.config();
    const nlohmann::json made = backup::create_local_backup(config, services());
    // The selector is built by hand from the source key and the new file name, in the form the
    // listing returns.
    const std::string selector = "verified:" + made["filename"].get<std::string>();
    // The last argument turns the smoke test off. The call at the end of the test leaves it out
    // and gets `smoke_tested` as true, so running it is the default.
    const nlohmann::json record = backup::inspect_backup(config, services(), selector, false);
    auto db = profile.profile().db();
    EXPECT_EQ(record["selector"], selector);
    EXPECT_EQ(record["source_label"], "Verified local");
    // Two files: the database and the one receipt. `receipt_count` leaves the database out.
    EXPECT_EQ(record["file_count"], 2);
    EXPECT_EQ(record["receipt_count"], 1);
    EXPECT_EQ(record["created_at"], made["created_at"]);
    // The digest is computed again from the file on disk, so the record must describe the stored
    // bytes.
    EXPECT_EQ(record["sha256"], backup::file_digest(made["path"].get<std::string>()).sha256);
    // The live database is the reference here: the key reported for the bundle must be the one the
    // household has now.
    EXPECT_EQ(record["profile_key"],
              db->scalar("SELECT profile_key FROM household_profile").as_text());
    EXPECT_EQ(record["verified"], true);
    EXPECT_EQ(record["smoke_tested"], false);
    EXPECT_EQ(backup::inspect_backup(config, services(), selector)["smoke_tested"], true);
}

TEST(HouseholdIdentity, OnlyAFreshProfileTakesALegacyOrForeignBackup) {
    ReceiptProfile live;
    TempDir dir;
    shell::PosixStoragePlatform platform;
    // Builds a bundle around a single database made from `sql`, with a manifest that matches it,
    // so a later refusal concerns identity and not a damaged file. The hash of the SQL names the
    // file, which keeps the three bundles from overwriting one another.
    const auto bundle_of = [&](const std::string& sql) {
        const fs::path bundle =
            dir.path() / (std::to_string(std::hash<std::string>()(sql)) + ".zip");
        const std::vector<zip_writer::Member> files = {{"finance.db", database_bytes(sql)}};
        write_bundle(bundle, files, manifest_for(files));
        return bundle;
    };
    // A database without a `household_profile` table stands for a backup from before households
    // had a key.
    const fs::path legacy = bundle_of("CREATE TABLE notes (body TEXT);");
    // The key is 32 times `f`, unlike the live one, and the household name is empty so that the
    // fallback name can be checked too.
    const fs::path foreign = bundle_of(
        "CREATE TABLE household_profile (id INTEGER PRIMARY KEY, profile_key TEXT, "
        "household_name TEXT); INSERT INTO household_profile VALUES (1, '" +
        std::string(32, 'f') + "', '');");
    auto db = live.profile().db();
    const std::string key = db->scalar("SELECT profile_key FROM household_profile").as_text();
    // Has the live key but another content and name. It shows that the key alone decides whether a
    // bundle belongs to this household.
    const fs::path own = bundle_of(
        "CREATE TABLE household_profile (id INTEGER PRIMARY KEY, profile_key TEXT, "
        "household_name TEXT); INSERT INTO household_profile VALUES (1, '" +
        key + "', 'Ours');");

    // Given a scratch folder here, while later calls pass none. The last line of the test checks
    // that this folder ends up empty.
    const auto identity = backup::_backup_profile(platform, legacy, dir.path() / "scratch");
    EXPECT_EQ(identity.profile_key, "");
    EXPECT_EQ(identity.household_name, "Legacy backup");
    EXPECT_EQ(backup::_backup_profile(platform, foreign, std::nullopt).household_name,
              "Quorvanta household");

    // A fresh profile accepts every bundle.
    EXPECT_EQ(backup::validate_restore_profile(*db, platform, legacy, std::nullopt).profile_key,
              "");
    // The foreign key is returned, not replaced by the live one, so the caller learns whose data
    // it would restore.
    EXPECT_EQ(backup::validate_restore_profile(*db, platform, foreign, std::nullopt).profile_key,
              std::string(32, 'f'));

    // One attachment is enough to end the fresh state. From here on the same `legacy` and
    // `foreign` bundles that were accepted above must be refused.
    live.add_attachment("");
    EXPECT_EQ(
        refusal([&] { backup::validate_restore_profile(*db, platform, legacy, std::nullopt); }),
        "This legacy backup has no profile identity. Restore it into a fresh Quorvanta "
        "installation so it cannot replace a different household by mistake.");
    EXPECT_EQ(
        refusal([&] { backup::validate_restore_profile(*db, platform, foreign, std::nullopt); }),
        "This backup belongs to a different Quorvanta household and cannot replace the "
        "current profile.");
    // The profile is no longer fresh, and its own bundle is still accepted because the keys match.
    EXPECT_EQ(backup::validate_restore_profile(*db, platform, own, std::nullopt).household_name,
              "Ours");
    EXPECT_TRUE(folder_names(dir.path() / "scratch").empty());
}

}  // namespace
}  // namespace quorvanta::backup_test
