// Queued profile erasure: the typed confirmations, the strict target rules, the request file
// and its refusal of writes while queued, cancelling, and the erasure at the next start,
// including one that a crash interrupted.

#include "backup/erasure/profile_erasure.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/app_factory.hpp"
#include "backup/erasure/erasure_apply.hpp"
#include "shell/profile/profile.hpp"
#include "support/temp_dir.hpp"
#include "support/test_profile.hpp"

using namespace quorvanta;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

// Used as the household name and also as the text that `files_holding` looks for, so it must not
// occur in anything the application writes by itself.
constexpr const char* SEEDED = "Quokka Larkspur Household";

// Creates missing parent folders and replaces existing content. The stream is a temporary, closed
// at the end of the statement, so the text is on disk when the function returns.
void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened reads as empty text, not as an error.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Every regular file under `folder` that holds `needle`.
std::vector<fs::path> files_holding(const fs::path& folder, const std::string& needle) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        // Compares raw bytes, so text inside a SQLite database file or its side files is found as
        // well.
        if (entry.is_regular_file() && read_text(entry.path()).find(needle) != std::string::npos) {
            found.push_back(entry.path());
        }
    }
    return found;
}

// The application of a test profile, built again on the same folder, as a restart would.
std::unique_ptr<web::App> restart(const fs::path& data_dir, nlohmann::json overrides = {}) {
    nlohmann::json values = {{"TESTING", true}, {"DATABASE", (data_dir / "finance.db").string()}};
    // Applied after the defaults, so a test can replace any of them. With no overrides the value
    // is null and the loop does nothing.
    for (const auto& [k, v] : overrides.items()) values[k] = v;
    return app::create_app(values, {{"FINANCE_DATA_DIR", data_dir.string()}},
                           app::default_project_root());
}

// Goes through a separate database handle, so the commit is needed for the application to see the
// name.
void name_household(TestProfile& profile, const std::string& name) {
    auto db = profile.db();
    save_household_profile(*db, name, "Rowan Pike", {"rowan@example.com"});
    db->commit();
}

// Opens a context of its own to reach the database and closes it on return, so no test is left
// holding one.
std::string profile_key(web::App& app) {
    web::AppContext context(app);
    return household_profile(context.db()).profile_key;
}

// Files of the profile in every erasable place, each naming the household.
void seed_profile_files(const Config& config, const std::string& name) {
    const fs::path data = config.path("DATA_DIR");
    // These settings name single files, which are written directly.
    for (const char* key :
         {"SIMPLEFIN_CREDENTIAL_KEY_PATH", "CARTWHISTLE_CONFIG_PATH", "UPDATE_GITHUB_TOKEN_FILE",
          "BACKUP_STATUS_PATH", "BACKUP_LOG_PATH", "RESTORE_REQUEST_PATH", "RESTORE_STATUS_PATH"}) {
        write_text(config.path(key), name);
    }
    // These settings name folders. The file goes one level down, so the erasure has to remove
    // whole trees and not just the top level.
    for (const char* key :
         {"RECEIPT_DIR", "BANK_SYNC_PROFILE_DIR", "BANK_SYNC_DOWNLOAD_DIR", "UPDATE_DIR",
          "RESTORE_WORK_DIR", "LOG_DIR", "MANAGED_SCRATCH_DIR", "BACKUP_VERIFIED_LOCAL_DIR",
          "BACKUP_PENDING_DIR", "PORTABLE_IMPORT_DIR"}) {
        write_text(config.path(key) / "nested" / "kept.txt", name);
    }
    // These three places have no setting in use here; they are found by their names inside the
    // data folder.
    write_text(data / "backup-sftp.json", name);
    write_text(data / "retired-finance-imports" / "old.csv", name);
    write_text(data / "retired-finance-recovery-2024-01-02" / "old.csv", name);
}

// Passes `SEEDED` both as the household's name and as the typed one, so the confirmation matches
// even where the stored profile has another name. `old-key` is a mere label for tests that do not
// compare keys.
nlohmann::json queue(const Config& config, bool include_backups = false) {
    return backup::queue_profile_erasure(config, SEEDED, SEEDED, "ERASE", include_backups,
                                         "old-key");
}

// Fails if `work` is accepted or the sentence differs. Another exception type is not caught and
// fails the test by itself.
void expect_refusal(const std::function<void()>& work, const std::string& sentence) {
    try {
        work();
        ADD_FAILURE() << "accepted; expected: " << sentence;
    } catch (const backup::ProfileErasureError& e) {
        EXPECT_EQ(e.what(), sentence);
    }
}

}  // namespace

TEST(ProfileErasureQueue, TheTypedConfirmationsMustMatchExactly) {
    TestProfile profile;
    const Config& config = profile.app().config();
    struct Case {
        const char* household;
        const char* erase;
        const char* refusal;  // nullptr: queued
    };
    // Held in a named string because the cases below keep pointers into it through `c_str()`.
    const std::string wrong_name =
        std::string("Type ") + SEEDED + " exactly to identify the profile being erased.";
    // Blanks around the typed text are dropped, but letter case and inner spacing count: a second
    // space between the first two words is refused. `ERASE` follows the same rule, and an empty
    // entry is refused too.
    const Case cases[] = {
        {"  Quokka Larkspur Household \t", " ERASE ", nullptr},
        {"quokka larkspur household", "ERASE", wrong_name.c_str()},
        {"Quokka  Larkspur Household", "ERASE", wrong_name.c_str()},
        {SEEDED, "erase", "Type ERASE exactly to confirm profile erasure."},
        {SEEDED, "", "Type ERASE exactly to confirm profile erasure."},
    };
    const fs::path request = config.path("PROFILE_ERASURE_REQUEST_PATH");
    for (const Case& c : cases) {
        // Clears the request of the previous case, so the checks of its existence speak for this
        // one. Removing a file that is not there is no error.
        fs::remove(request);
        try {
            backup::queue_profile_erasure(config, SEEDED, c.household, c.erase, false, "key");
            EXPECT_EQ(c.refusal, nullptr) << "queued: " << c.household;
            EXPECT_TRUE(fs::exists(request));
        } catch (const backup::ProfileErasureError& e) {
            // If a case that should be queued is refused, the comparison with empty text fails and
            // shows the unexpected sentence.
            EXPECT_STREQ(e.what(), c.refusal ? c.refusal : "") << "household: " << c.household;
            EXPECT_FALSE(fs::exists(request)) << "nothing is written when refused";
        }
    }
}

TEST(ProfileErasureQueue, TheRequestListsEveryTargetInOrderWithItsQuarantine) {
    TestProfile profile;
    const Config& config = profile.app().config();
    // Two folders that differ in the date: the month is `01` here and `1` in the next. The
    // expected roles end in one recovery archive, so the second folder is not taken as a target.
    write_text(profile.data_dir() / "retired-finance-recovery-2024-01-02" / "a", "x");
    write_text(profile.data_dir() / "retired-finance-recovery-2024-1-02" / "a", "x");
    const nlohmann::json request = queue(config);

    // Request paths are stored with links resolved, so the comparison uses the canonical data
    // folder.
    const fs::path data = fs::canonical(profile.data_dir());
    EXPECT_EQ(request["version"], 1);
    EXPECT_EQ(request["data_dir"], data.string());
    EXPECT_EQ(request["household_name"], SEEDED);
    EXPECT_EQ(request["old_profile_key"], "old-key");
    const std::string token = request["request_token"];
    // Sixteen lower-case hex digits. The token becomes part of every quarantine name, and a
    // request with capital letters in it is refused at start-up.
    EXPECT_THAT(token, ::testing::MatchesRegex("[0-9a-f]{16}"));

    std::vector<std::string> roles;
    for (const auto& target : request["targets"]) {
        roles.push_back(target["role"]);
        const fs::path path = target["path"].get<std::string>();
        // With the default settings no target lies outside the data folder. Outside ones need a
        // marker, as later tests show.
        EXPECT_TRUE(backup::path_within(path, data)) << path;
        if (target["kind"] == "directory") {
            // A quarantine is a hidden sibling of its folder: `logs` would become
            // `.logs.quorvanta-erasing-` plus the token. Staying in the same parent lets a plain
            // rename do the move. Targets that are files are deleted without this step.
            EXPECT_EQ(target["quarantine"], (path.parent_path() / ("." + path.filename().string() +
                                                                   ".quorvanta-erasing-" + token))
                                                .string());
        }
    }
    // The comparison covers order as well as content: 13 files first, with the database at the
    // head, then 9 folders. A target is listed whether or not it exists; this test creates no
    // statement import archive, for example.
    const std::vector<std::string> expected = {"database",
                                               "database WAL",
                                               "database shared memory",
                                               "SimpleFIN credential key",
                                               "session secret",
                                               "Cartwhistle connector configuration",
                                               "update access token",
                                               "backup status",
                                               "backup log",
                                               "restore request",
                                               "restore status",
                                               "SFTP backup configuration",
                                               "SFTP backup credential",
                                               "receipt originals",
                                               "dedicated browser profile",
                                               "managed browser downloads",
                                               "software update workspace",
                                               "restore workspace",
                                               "runtime logs",
                                               "managed plaintext scratch",
                                               "legacy statement import archive",
                                               "legacy source recovery archive"};
    EXPECT_EQ(roles, expected);
    // Without backups in the request, the user is told at the end of this list that the bundles
    // stay.
    EXPECT_EQ(request["retained"].back(), "Managed local and queued backup bundles");

    // The file on disk is the request itself, owner-only.
    EXPECT_EQ(nlohmann::json::parse(read_text(config.path("PROFILE_ERASURE_REQUEST_PATH"))),
              request);
    EXPECT_EQ(
        fs::status(config.path("PROFILE_ERASURE_REQUEST_PATH")).permissions() & fs::perms::all,
        fs::perms::owner_read | fs::perms::owner_write);

    const nlohmann::json with_backups = backup::profile_erasure_manifest(config, true);
    // Including backups adds 7 targets to the 22 above, which makes 29, and the import inbox comes
    // last.
    EXPECT_EQ(with_backups["targets"].size(), request["targets"].size() + 7);
    EXPECT_EQ(with_backups["targets"].back()["role"], "portable import inbox");
    EXPECT_EQ(with_backups["retained"].size(), 4u);
}

TEST(ProfileErasureQueue, RefusesUnsafeLinkedAndUnownedTargets) {
    const TempDir outside;
    const fs::path receipts = fs::canonical(outside.path()) / "receipts";
    fs::create_directories(receipts);
    const fs::path link = fs::canonical(outside.path()) / "linked-receipts";
    fs::create_directory_symlink(receipts, link);

    // The receipt folder lies outside the data folder and has no marker file, so nothing proves
    // that the application owns it.
    TestProfile unowned(nlohmann::json{{"RECEIPT_DIR", receipts.string()}});
    expect_refusal([&] { queue(unowned.app().config()); },
                   "Refused unowned external receipt originals directory: " + receipts.string() +
                       ". Keep it and remove it manually after verifying its contents.");
    // One refused target stops the whole request; no file is written for the others.
    EXPECT_FALSE(fs::exists(unowned.app().config().path("PROFILE_ERASURE_REQUEST_PATH")));

    const std::vector<fs::path> none;
    expect_refusal(
        [&] {
            // The link is the parent, and `inner` does not exist. The path is refused because one
            // of its components is a link, and the sentence shows the path as given, not resolved.
            backup::_safe_target(link / "inner", "receipt originals", backup::TargetKind::directory,
                                 none);
        },
        "Refused symbolic-link receipt originals path. Remove the link manually: " +
            (link / "inner").string());
    // A file directly below the root is refused by its place alone, whatever its role.
    expect_refusal(
        [&] { backup::_safe_target("/finance.db", "database", backup::TargetKind::file, none); },
        "Refused unsafe database path: /finance.db");
    expect_refusal(
        [&] {
            // The last argument names a folder inside the target. Erasing the target would take
            // that folder along, so it is refused.
            backup::_safe_target(outside.path(), "runtime logs", backup::TargetKind::directory,
                                 {receipts});
        },
        "Refused unsafe runtime logs path: " + fs::canonical(outside.path()).string());
    // The kind is compared with what is on disk: this path is a folder and cannot be a database
    // file.
    expect_refusal(
        [&] { backup::_safe_target(receipts, "database", backup::TargetKind::file, none); },
        "Expected database to be a file: " + receipts.string());
}

TEST(ProfileErasureQueue, AnOwnedOutsideFolderIsErasedAndTheDownloadsFolderNever) {
    const TempDir outside;
    const fs::path receipts = fs::canonical(outside.path()) / "receipts";
    // The marker's purpose equals the role of the target. That is what makes a folder outside the
    // data folder erasable.
    write_text(receipts / ".quorvanta-owned-directory",
               R"({"application": "quorvanta", "purpose": "receipt originals", "version": 1})");
    write_text(receipts / "receipt.pdf", SEEDED);
    const fs::path downloads = fs::canonical(outside.path()) / "Downloads";
    write_text(downloads / "statement.csv", SEEDED);

    const TempDir data;
    // The managed download setting, which is otherwise a target, points to the same folder as the
    // native downloads. In that case it must drop out of the target list.
    const nlohmann::json settings = {{"RECEIPT_DIR", receipts.string()},
                                     {"BANK_SYNC_NATIVE_DOWNLOAD_DIR", downloads.string()},
                                     {"BANK_SYNC_DOWNLOAD_DIR", downloads.string()}};
    {
        // The block ends the first application before the next start, as a real restart would.
        auto app = restart(data.path(), settings);
        const nlohmann::json request = queue(app->config());
        for (const auto& target : request["targets"]) {
            EXPECT_NE(target["path"], downloads.string()) << "the Downloads folder is no target";
        }
    }
    // The same settings are passed again, because the start checks the request against the
    // configured folders and the marker.
    auto after = restart(data.path(), settings);
    EXPECT_TRUE(after->config().has("PROFILE_ERASURE_STARTUP_RESULT"));
    EXPECT_FALSE(fs::exists(receipts / "receipt.pdf"));
    // The statement holds the household name and still survives: the erasure follows the target
    // list, not the content of files.
    EXPECT_EQ(read_text(downloads / "statement.csv"), SEEDED);
}

TEST(ProfileErasureActions, WhileQueuedOnlyTheCancelIsAcceptedAndCancelClearsIt) {
    TestProfile profile;
    name_household(profile, SEEDED);
    auto client = profile.client();
    client.get("/settings");

    // A wrong confirmation does not fail the request. It redirects, and the page that follows
    // explains what to type.
    auto refused = client.follow(
        client.post("/settings/erase-profile",
                    {{"household_confirmation", "someone else"}, {"erase_confirmation", "ERASE"}}));
    EXPECT_THAT(refused.body, HasSubstr(std::string("Type ") + SEEDED + " exactly"));

    auto queued = client.post("/settings/erase-profile", {{"household_confirmation", SEEDED},
                                                          {"erase_confirmation", "ERASE"},
                                                          {"include_backups", "yes"}});
    EXPECT_EQ(queued.status, 302);
    EXPECT_EQ(queued.header("Location"), "/settings#erase-profile");
    EXPECT_THAT(client.follow(queued).body,
                HasSubstr("Profile erasure is queued. Close Quorvanta and restart it"));
    const nlohmann::json request = nlohmann::json::parse(
        read_text(profile.app().config().path("PROFILE_ERASURE_REQUEST_PATH")));
    // The form's `yes` is stored as a true boolean.
    EXPECT_EQ(request["include_backups"], true);
    // The key comes from the current profile, so the start can later report which profile was
    // erased.
    EXPECT_EQ(request["old_profile_key"], profile_key(profile.app()));

    // Even the form that queues an erasure is refused while one is waiting, so a queued request
    // cannot be replaced, only cancelled.
    for (const char* path : {"/settings", "/settings/erase-profile"}) {
        const auto res = client.post(path);
        EXPECT_EQ(res.status, 503) << path;
        EXPECT_THAT(res.body, HasSubstr("Profile erasure is awaiting restart. No financial "
                                        "changes are accepted until it is applied or cancelled."))
            << path;
    }

    // The one write let through in this state. Without the exception the user could not get out of
    // it short of a restart.
    auto cancelled = client.follow(client.post("/settings/erase-profile/cancel"));
    EXPECT_THAT(cancelled.body, HasSubstr("Queued profile erasure cancelled."));
    EXPECT_FALSE(fs::exists(profile.app().config().path("PROFILE_ERASURE_REQUEST_PATH")));
    EXPECT_EQ(client.post("/settings").status, 302) << "writes are accepted again";
    // Cancelling twice is harmless; the second time the page just says that nothing was queued.
    EXPECT_THAT(client.follow(client.post("/settings/erase-profile/cancel")).body,
                HasSubstr("No profile erasure was queued."));
}

TEST(ProfileErasureStartup, NothingOfTheOldProfileSurvivesAndANewProfileStarts) {
    const TempDir data;
    // Kept outside the block, since the key is needed after the first application is gone.
    std::string old_key;
    {
        auto app = restart(data.path());
        {
            // The name is committed inside this inner block, so it is in the database before the
            // key is read and the request is queued.
            web::AppContext context(*app);
            save_household_profile(context.db(), SEEDED, "Rowan Pike", {"rowan@example.com"});
            context.db().commit();
        }
        old_key = profile_key(*app);
        seed_profile_files(app->config(), SEEDED);
        // Makes sure the search can find the name at all. Otherwise the empty result after the
        // restart would prove nothing.
        ASSERT_FALSE(files_holding(data.path(), SEEDED).empty());
        backup::queue_profile_erasure(app->config(), SEEDED, SEEDED, "ERASE", true, old_key);
    }

    auto after = restart(data.path());
    // The whole data folder is searched, including the request, which itself contains the name and
    // the old key. It passes only if that file is gone and the new database has nothing copied
    // from the old one.
    EXPECT_EQ(files_holding(data.path(), SEEDED), std::vector<fs::path>{});
    EXPECT_EQ(files_holding(data.path(), old_key), std::vector<fs::path>{});
    EXPECT_FALSE(fs::exists(after->config().path("PROFILE_ERASURE_REQUEST_PATH")));
    // The outcome is handed over in the running configuration, not in a file, so the old key may
    // appear here while the search above finds it nowhere on disk.
    const nlohmann::json result = after->config().at("PROFILE_ERASURE_STARTUP_RESULT");
    EXPECT_EQ(result["old_profile_key"], old_key);
    EXPECT_NE(profile_key(*after), old_key) << "a new, empty profile";

    TestClient client(*after);
    EXPECT_THAT(client.get("/settings").body,
                HasSubstr("The queued profile erasure was applied when Quorvanta started"));
}

TEST(ProfileErasureStartup, BackupsAreKeptUnlessIncluded) {
    const TempDir data;
    {
        auto app = restart(data.path());
        seed_profile_files(app->config(), SEEDED);
        queue(app->config(), false);
    }
    auto after = restart(data.path());
    const Config& config = after->config();
    // Neither the verified backups nor the imported profiles are touched when backups were not
    // included.
    EXPECT_EQ(read_text(config.path("BACKUP_VERIFIED_LOCAL_DIR") / "nested" / "kept.txt"), SEEDED);
    EXPECT_EQ(read_text(config.path("PORTABLE_IMPORT_DIR") / "nested" / "kept.txt"), SEEDED);
    // Checks the nested folder, because the new profile may have made an empty receipt folder
    // again.
    EXPECT_FALSE(fs::exists(config.path("RECEIPT_DIR") / "nested"));
    // The backup status goes even though the bundles stay: it belongs to the erased profile's own
    // files.
    EXPECT_FALSE(fs::exists(config.path("BACKUP_STATUS_PATH")));
}

TEST(ProfileErasureStartup, AnInterruptedErasureIsFinishedAtTheNextStart) {
    const TempDir data;
    // Kept outside the block, so the test can read paths and quarantine names after the
    // application has ended.
    nlohmann::json request;
    {
        auto app = restart(data.path());
        seed_profile_files(app->config(), SEEDED);
        request = queue(app->config(), true);
    }
    // The crash came after the database was deleted, the receipt folder was renamed to its
    // quarantine, and the logs' quarantine was half deleted while the logs folder came back.
    const auto target = [&](const std::string& role) {
        for (const auto& t : request["targets"]) {
            if (t["role"] == role) return t;
        }
        throw std::runtime_error("no target " + role);
    };
    // A target file that is already gone must count as done and not stop the start.
    fs::remove(target("database")["path"].get<std::string>());
    const fs::path receipts = target("receipt originals")["path"].get<std::string>();
    const fs::path receipts_quarantine =
        target("receipt originals")["quarantine"].get<std::string>();
    // First half-finished state: the folder is missing and its quarantine is complete, so only the
    // deletion is left.
    fs::rename(receipts, receipts_quarantine);
    const fs::path logs = target("runtime logs")["path"].get<std::string>();
    const fs::path logs_quarantine = target("runtime logs")["quarantine"].get<std::string>();
    fs::rename(logs, logs_quarantine);
    // Second state: folder and quarantine exist together. The new folder cannot simply be renamed
    // onto the old quarantine, which still has content, so the leftover has to be dealt with as
    // well.
    write_text(logs / "again.log", SEEDED);
    fs::remove_all(logs_quarantine / "nested");
    write_text(logs_quarantine / "left.log", SEEDED);

    auto after = restart(data.path());
    EXPECT_TRUE(after->config().has("PROFILE_ERASURE_STARTUP_RESULT"));
    EXPECT_EQ(files_holding(data.path(), SEEDED), std::vector<fs::path>{});
    // The search above would miss an empty quarantine folder, so both are checked by path.
    EXPECT_FALSE(fs::exists(receipts_quarantine));
    EXPECT_FALSE(fs::exists(logs_quarantine));
}

TEST(ProfileErasureStartup, AnInvalidOrChangedRequestStopsStartUpBeforeAnythingIsDeleted) {
    struct Case {
        const char* name;
        // Receives the queued request to alter and the canonical data folder, which just one of
        // the cases uses.
        std::function<void(nlohmann::json&, const fs::path&)> change;
        std::string sentence;
    };
    const TempDir outside;
    const fs::path stranger = fs::canonical(outside.path()) / "someone-elses";
    write_text(stranger / "photo.jpg", "theirs");
    // With backups included, the last target is the import inbox, a folder with a quarantine.
    // Changing or adding at the end means that valid targets come first, so a start that deleted
    // while still checking would already have removed the database.
    const std::vector<Case> cases = {
        {"capital letter in the token",
         [](nlohmann::json& r, const fs::path&) { r["request_token"] = "ABCDEF0123456789"; },
         "The pending profile-erasure request is invalid."},
        {"another version", [](nlohmann::json& r, const fs::path&) { r["version"] = 2; },
         "The pending profile-erasure request is invalid."},
        {"a relative target",
         [](nlohmann::json& r, const fs::path&) { r["targets"].back()["path"] = "logs"; },
         "The pending profile-erasure target list is invalid."},
        {"another data folder",
         [&](nlohmann::json& r, const fs::path&) { r["data_dir"] = outside.path().string(); },
         "The pending profile-erasure request is outside its managed data directory."},
        {"a changed quarantine",
         [](nlohmann::json& r, const fs::path&) {
             r["targets"].back()["quarantine"] =
                 r["targets"].back()["path"].get<std::string>() + "-x";
         },
         "The pending profile-erasure quarantine path is invalid."},
        {"an unowned outside folder added last",
         [&](nlohmann::json& r, const fs::path&) {
             // Its quarantine is computed with the request's own token and is therefore valid.
             // What remains to be refused is the missing ownership marker.
             r["targets"].push_back(
                 {{"role", "runtime logs"},
                  {"kind", "directory"},
                  {"path", stranger.string()},
                  {"quarantine",
                   backup::quarantine_path(stranger, r["request_token"].get<std::string>())}});
         },
         "Refused changed or unowned external profile directory: " + stranger.string()},
        {"the data folder itself",
         [](nlohmann::json& r, const fs::path& data) {
             // More than one rule may refuse this entry, as its quarantine is wrong too. The
             // sentence is left empty and any `ProfileErasureError` is accepted.
             r["targets"].push_back({{"role", "runtime logs"},
                                     {"kind", "directory"},
                                     {"path", data.string()},
                                     {"quarantine", "/x"}});
         },
         ""},
    };
    for (const Case& c : cases) {
        // Each case gets a new data folder, so a request left behind by one cannot stop the next.
        const TempDir data;
        fs::path request_path, database;
        {
            auto app = restart(data.path());
            seed_profile_files(app->config(), SEEDED);
            nlohmann::json request = queue(app->config(), true);
            c.change(request, fs::canonical(data.path()));
            request_path = app->config().path("PROFILE_ERASURE_REQUEST_PATH");
            database = app->config().path("DATABASE");
            // Overwrites the request after it was queued, which passes by the checks made on
            // queueing. The start has to validate the file again by itself.
            write_text(request_path, request.dump(2));
        }
        try {
            restart(data.path());
            ADD_FAILURE() << "started: " << c.name;
        } catch (const backup::ProfileErasureError& e) {
            if (!c.sentence.empty()) {
                EXPECT_EQ(e.what(), c.sentence) << c.name;
            }
        }
        // The request is kept, so a further start meets it again and does not go on as if nothing
        // had been queued.
        EXPECT_TRUE(fs::exists(request_path)) << "the request stays: " << c.name;
        EXPECT_TRUE(fs::exists(database)) << "nothing is deleted: " << c.name;
        EXPECT_TRUE(fs::exists(stranger / "photo.jpg")) << c.name;
    }
}

TEST(ProfileErasureMarkers, OnlyAnExactRegularMarkerOwnsAnOutsideFolder) {
    const TempDir folder;
    const fs::path marker = folder.path() / ".quorvanta-owned-directory";
    // The marker is compared as JSON, so key order and spacing do not matter. The purpose must fit
    // the role, the version must be the number 1 and not text or 1.5, and an extra key is refused.
    // An array or unreadable text gives false, not an exception.
    const std::pair<const char*, bool> cases[] = {
        {R"({"application": "quorvanta", "purpose": "runtime logs", "version": 1})", true},
        {R"({"version":1,"purpose":"runtime logs","application":"quorvanta"})", true},
        {R"({"application": "quorvanta", "purpose": "receipt originals", "version": 1})", false},
        {R"({"application": "quorvanta", "purpose": "runtime logs", "version": "1"})", false},
        {R"({"application": "quorvanta", "purpose": "runtime logs", "version": 1.5})", false},
        {R"({"application": "quorvanta", "purpose": "runtime logs", "version": 1, "x": 0})", false},
        {R"(["quorvanta"])", false},
        {"{not json", false},
    };
    for (const auto& [content, owned] : cases) {
        // Removes the marker of the previous case, so each content is judged in a new file.
        fs::remove(marker);
        write_text(marker, content);
        EXPECT_EQ(backup::valid_directory_marker(folder.path(), "runtime logs"), owned) << content;
    }
    const fs::path real = folder.path() / "real-marker";
    fs::rename(marker, real);
    // The last case left unreadable text in the file, so valid content is written first. The
    // refusal below is then due to the link alone.
    write_text(real, cases[0].first);
    fs::create_symlink(real, marker);
    EXPECT_FALSE(backup::valid_directory_marker(folder.path(), "runtime logs"))
        << "a linked marker";
}
