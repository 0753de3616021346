// The supervised-browser half of the bank-sync page through the in-process client, with a
// stand-in worker launcher: the tests play the worker's part by writing the run row as the
// worker contract says a worker does.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "bank/browser/browser_connections.hpp"
#include "bank/browser/browser_runs.hpp"
#include "bank/pages/bank_page_support.hpp"
#include "bank/pages/browser_profile_wipe.hpp"
#include "ledger/imports/import_undo.hpp"
#include "page_flash.hpp"
#include "support/test_profile.hpp"

namespace quorvanta {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* ACTIVITY_CSV =
    "Date,Description,Amount\n2024-06-02,LIGHTHOUSE GROCERS,-23.40\n"
    "2024-06-03,PAYROLL NORTHWIND,1200.00\n";

class BrowserPage : public ::testing::Test {
protected:
    BrowserPage() : db(profile.db()), client(profile.client()) {
        profile.app().service<bank::BankSyncLauncher>().launch = [this](const Config&,
                                                                        std::int64_t run_id) {
            if (!launch_failure.empty()) throw std::runtime_error(launch_failure);
            launched.push_back(run_id);
            return pid_t{999999};  // no such worker: the run counts as not running
        };
        client.get("/bank-sync");
    }

    ShownFlash post(const std::string& path, web::Fields fields = {}) {
        return flash_after(client, client.post(path, std::move(fields)));
    }
    std::int64_t count(const std::string& sql) { return db->scalar(sql).as_int(); }
    fs::path downloads() { return profile.app().config().path("BANK_SYNC_DOWNLOAD_DIR"); }
    fs::path browser_profile() { return profile.app().config().path("BANK_SYNC_PROFILE_DIR"); }

    // A connection whose run has left `name` in the download folder, as a worker would.
    std::int64_t downloaded_run(const std::string& name = "activity.csv",
                                const std::string& content = ACTIVITY_CSV) {
        const std::int64_t connection = bank::create_connection(*db, "ally", "Ally checking");
        const std::int64_t run = bank::create_run(*db, connection, true);
        const fs::path file = downloads() / name;
        std::ofstream(file, std::ios::binary) << content;
        db->execute(R"sql(
            UPDATE bank_sync_runs SET status = 'downloaded', downloaded_path = :path,
                original_filename = 'Ally Activity.csv', message = 'Captured the export.'
            WHERE id = :id)sql",
                    {{":path", file.string()}, {":id", run}});
        db->commit();
        return run;
    }

    TestProfile profile;
    std::unique_ptr<Db> db;
    TestClient client;
    std::vector<std::int64_t> launched;
    std::string launch_failure;
};

TEST_F(BrowserPage, AddingAConnectionCalibratesAndTellsWhatToDoPerInstitution) {
    const std::pair<const char*, const char*> cases[] = {
        {"ally",
         "Opening the supervised browser. For Ally, log in and stop when the named account is "
         "visible; Quorvanta will attempt the export."},
        {"venmo",
         "Opening Venmo Statements. Log in, leave the newest month selected, then teach "
         "Quorvanta only the Download CSV click."},
        {"discover",
         "Opening your normal Firefox. Log in to Discover, download transaction activity, and "
         "Quorvanta will capture the file from Windows Downloads."},
    };
    for (const auto& [institution, sentence] : cases) {
        EXPECT_EQ(post("/bank-sync/connections", {{"institution", institution},
                                                  {"account_label", "  Joint   card "},
                                                  {"auto_import", "yes"}}),
                  (ShownFlash{"success", sentence}));
        const auto run = bank::find_run(*db, launched.back());
        ASSERT_TRUE(run) << institution;
        EXPECT_EQ(run->mode, "calibrate");
        EXPECT_EQ(run->worker_pid, 999999);
        EXPECT_EQ(run->account_label, "Joint card");
        // The stand-in worker is not running, so cancelling finishes the run at once.
        EXPECT_EQ(post("/bank-sync/runs/" + std::to_string(run->id) + "/cancel"),
                  (ShownFlash{"success", "The supervised sync was cancelled."}));
    }
    EXPECT_EQ(post("/bank-sync/runs/" + std::to_string(launched.back()) + "/cancel"),
              (ShownFlash{"error", "That sync run is no longer active."}));
    EXPECT_EQ(count("SELECT auto_import FROM bank_sync_connections WHERE institution = 'discover'"),
              0);
    EXPECT_EQ(post("/bank-sync/connections", {{"institution", "chase"}, {"account_label", "X"}}),
              (ShownFlash{"error", "Choose a supported supervised-sync institution."}));
}

TEST_F(BrowserPage, AWorkerThatCannotStartLeavesAFailedRunAndKeepsTheConnection) {
    launch_failure = "  Firefox\n is not installed  ";
    EXPECT_EQ(post("/bank-sync/connections", {{"institution", "ally"}, {"account_label", "Ally"}}),
              (ShownFlash{"error", "Firefox is not installed"}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM bank_sync_connections WHERE status = 'needs_setup'"), 1);
    EXPECT_EQ(db->scalar("SELECT status || ': ' || message FROM bank_sync_runs").as_text(),
              "failed: Firefox is not installed");
    // Nothing is left active, so the next start is not refused.
    launch_failure.clear();
    EXPECT_EQ(post("/bank-sync/connections/1/start"),
              (ShownFlash{"success",
                          "Supervised browser launched. Log in or unlock Bitwarden if "
                          "prompted."}));
    EXPECT_EQ(post("/bank-sync/connections/1/recalibrate"),
              (ShownFlash{"error", "Supervised sync run #2 is already active."}));
}

TEST_F(BrowserPage, ApprovingImportsTheFileOnceWithItsUndoJournal) {
    const std::int64_t run = downloaded_run();
    EXPECT_THAT(client.get("/bank-sync").body, HasSubstr("LIGHTHOUSE GROCERS"));  // the preview
    const std::string path = "/bank-sync/runs/" + std::to_string(run) + "/import";
    EXPECT_EQ(post(path), (ShownFlash{"success",
                                      "Imported 2; merged 0 overlaps; queued 0 for review; "
                                      "ignored 0 duplicates; automatically resolved 0 transfer "
                                      "side(s)."}));
    EXPECT_EQ(count(R"sql(SELECT COUNT(*) FROM transactions t JOIN accounts a ON a.id = t.account_id
                          WHERE a.name = 'Ally checking')sql"),
              2);
    EXPECT_FALSE(fs::exists(downloads() / "activity.csv"));
    const auto imported = bank::find_run(*db, run);
    EXPECT_EQ(imported->status, "imported");
    EXPECT_TRUE(imported->imported_at);
    EXPECT_EQ(db->scalar("SELECT status FROM bank_sync_connections").as_text(), "ready");
    const std::int64_t batch =
        db->scalar(
              "SELECT id FROM import_batches WHERE filename = 'supervised:ally:Ally_Activity.csv'")
            .as_int();
    EXPECT_EQ(ledger::inspect_import_undo(*db, batch)["status"], "ready");

    EXPECT_EQ(post(path),
              (ShownFlash{"error", "That captured file is no longer waiting for import."}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM transactions"), 2);
    EXPECT_EQ(client.post("/bank-sync/runs/99/import").status, 404);
}

TEST_F(BrowserPage, AFileOutsideTheSyncFolderIsNeitherShownNorImported) {
    const std::int64_t run = downloaded_run();
    const fs::path outside = profile.data_dir() / "elsewhere.csv";
    std::ofstream(outside) << ACTIVITY_CSV;
    fs::remove(downloads() / "activity.csv");
    fs::create_symlink(outside, downloads() / "activity.csv");
    const std::string page = client.get("/bank-sync").body;
    EXPECT_THAT(page, Not(HasSubstr("LIGHTHOUSE GROCERS")));
    const ShownFlash refused = post("/bank-sync/runs/" + std::to_string(run) + "/import");
    EXPECT_EQ(refused.category, "error");
    EXPECT_EQ(count("SELECT COUNT(*) FROM transactions"), 0);
    EXPECT_EQ(bank::find_run(*db, run)->status, "downloaded");
    EXPECT_TRUE(fs::exists(outside));
}

TEST_F(BrowserPage, DeletingAConnectionKeepsTheLedgerAndRemovesItsFiles) {
    const std::int64_t run = downloaded_run();
    post("/bank-sync/runs/" + std::to_string(run) + "/import");
    // A second download waits; deleting removes it with the run history.
    db->execute("UPDATE bank_sync_runs SET status = 'cancel_requested' WHERE id = :id",
                {{":id", run}});
    db->commit();
    EXPECT_EQ(post("/bank-sync/connections/1/delete"),
              (ShownFlash{"error",
                          "Cancel the active supervised browser before removing this "
                          "connection."}));
    db->execute(
        "UPDATE bank_sync_runs SET status = 'downloaded', downloaded_path = :path WHERE id = :id",
        {{":path", (downloads() / "again.csv").string()}, {":id", run}});
    db->commit();
    std::ofstream(downloads() / "again.csv") << ACTIVITY_CSV;

    const auto res = client.post("/bank-sync/connections/1/delete");
    EXPECT_EQ(res.header("Location"), "/bank-sync#browser-sync");
    EXPECT_EQ(flash_after(client, res),
              (ShownFlash{"success",
                          "Removed the browser-assisted sync for Ally checking. "
                          "Previously imported ledger transactions were preserved."}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM bank_sync_runs"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM transactions"), 2);
    EXPECT_FALSE(fs::exists(downloads() / "again.csv"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE entity_type = 'bank_sync_connection' "
                    "AND action = 'deleted'"),
              1);
    EXPECT_EQ(client.post("/bank-sync/connections/1/delete").status, 404);
}

TEST_F(BrowserPage, SchedulesAndThePreferenceAreSavedWithTheirSentences) {
    bank::create_connection(*db, "ally", "Ally checking");
    const struct {
        web::Fields fields;
        ShownFlash flash;
    } cases[] = {
        {{{"cadence", "weekly"}, {"weekday", "2"}, {"schedule_time", "07:30"}},
         {"success", "Weekly automatic bank sync schedule saved."}},
        {{{"cadence", "Monthly"}, {"monthday", "28"}},
         {"success", "Monthly automatic bank sync schedule saved."}},
        {{{"cadence", "monthly"}, {"monthday", "thirty"}},
         {"error", "Monthly sync day must be between 1 and 28."}},
        {{{"cadence", "weekly"}, {"weekday", "x"}},
         {"error", "Choose a valid weekday for weekly syncs."}},
        {{{"cadence", "weekly"}, {"schedule_time", "7:30"}},
         {"error", "Choose a valid local sync time."}},
        {{}, {"success", "Automatic bank sync schedule disabled."}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(post("/bank-sync/connections/1/schedule", c.fields), c.flash) << c.flash.message;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE entity_type = 'bank_sync_schedule'"), 3);
    EXPECT_EQ(post("/bank-sync/connections/1/auto-import", {{"enabled", "no"}}),
              (ShownFlash{"success", "Automatic routine import preference updated."}));
    EXPECT_EQ(count("SELECT auto_import FROM bank_sync_connections"), 0);
    EXPECT_EQ(client.post("/bank-sync/connections/7/auto-import", {{"enabled", "yes"}}).status,
              404);
}

TEST_F(BrowserPage, TheTwoJsonAnswersCarryExactlyTheirMembers) {
    const std::int64_t connection = bank::create_connection(*db, "discover", "Discover card");
    const std::int64_t run = bank::create_run(*db, connection, true);
    db->execute(
        "UPDATE bank_sync_runs SET status = 'recording', action_count = 3, "
        "heartbeat_at = datetime('now') WHERE id = :id",
        {{":id", run}});
    db->commit();

    const auto status = client.get("/bank-sync/runs/" + std::to_string(run) + "/status");
    EXPECT_EQ(status.header("Cache-Control"), "no-store");
    EXPECT_EQ(json::parse(status.body), (json{{"id", run},
                                              {"status", "recording"},
                                              {"message",
                                               "Opening the dedicated "
                                               "secure browser…"},
                                              {"action_count", 3}}));
    const auto signal = client.get("/bank-sync/extension/discover/state");
    EXPECT_EQ(signal.header("Cache-Control"), "no-store");
    EXPECT_EQ(
        json::parse(signal.body),
        (json{{"active", true}, {"run_id", run}, {"mode", "calibrate"}, {"status", "recording"}}));

    db->execute("UPDATE bank_sync_runs SET status = 'cancel_requested' WHERE id = :id",
                {{":id", run}});
    db->commit();
    EXPECT_EQ(json::parse(client.get("/bank-sync/extension/discover/state").body),
              (json{{"active", false}}));
    EXPECT_EQ(client.get("/bank-sync/runs/42/status").status, 404);
}

TEST_F(BrowserPage, AStaleRunFoundByAPollStaysFinished) {
    const std::int64_t connection = bank::create_connection(*db, "ally", "Ally checking");
    const std::int64_t run = bank::create_run(*db, connection, true);
    db->execute(
        "UPDATE bank_sync_runs SET heartbeat_at = datetime('now', '-91 seconds') WHERE id = :id",
        {{":id", run}});
    db->commit();
    EXPECT_EQ(json::parse(
                  client.get("/bank-sync/runs/" + std::to_string(run) + "/status").body)["status"],
              "failed");
    EXPECT_EQ(bank::find_run(*profile.db(), run)->status, "failed");
    EXPECT_EQ(db->scalar("SELECT status FROM bank_sync_connections").as_text(), "error");
}

TEST_F(BrowserPage, ForgettingTheBrowserWipesOnlyAMarkedProfile) {
    const fs::path folder = browser_profile();
    ASSERT_TRUE(fs::exists(folder / ".quorvanta-browser-profile"));
    std::ofstream(folder / "cookies.sqlite") << "bank session";
    EXPECT_EQ(post("/bank-sync/forget-browser"),
              (ShownFlash{"success",
                          "Removed the dedicated browser profile, including bank sessions and the "
                          "Bitwarden extension state. This cannot be undone."}));
    EXPECT_FALSE(fs::exists(folder / "cookies.sqlite"));
    EXPECT_TRUE(fs::exists(folder / ".quorvanta-browser-profile"));
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);

    // Without the marker the folder is someone else's: refused, untouched.
    fs::remove(folder / ".quorvanta-browser-profile");
    std::ofstream(folder / "cookies.sqlite") << "not ours";
    EXPECT_EQ(post("/bank-sync/forget-browser"),
              (ShownFlash{"error", "Refused to remove an unsafe browser-profile path."}));
    EXPECT_TRUE(fs::exists(folder / "cookies.sqlite"));

    std::ofstream(folder / ".quorvanta-browser-profile");
    bank::create_run(*db, bank::create_connection(*db, "ally", "Ally checking"), true);
    EXPECT_EQ(post("/bank-sync/forget-browser"),
              (ShownFlash{"error",
                          "Cancel the active supervised browser before forgetting its "
                          "profile."}));
    EXPECT_TRUE(fs::exists(folder / "cookies.sqlite"));
}

TEST(BrowserProfileWipe, RefusesFoldersThatAreNotADeepMarkedProfile) {
    TestProfile profile;
    const fs::path marked = profile.data_dir() / "a" / "profile";
    fs::create_directories(marked);
    std::ofstream(marked / ".quorvanta-browser-profile");
    EXPECT_TRUE(bank::is_wipeable_browser_profile(marked, "/home/owner", "/srv"));
    EXPECT_TRUE(bank::is_wipeable_browser_profile(marked / "", "/home/owner", "/srv"));
    EXPECT_FALSE(bank::is_wipeable_browser_profile(marked, marked, "/srv"));  // home
    EXPECT_FALSE(bank::is_wipeable_browser_profile(marked / "..", "/h", marked.parent_path()));
    EXPECT_FALSE(bank::is_wipeable_browser_profile(marked, "/home/owner", marked));  // working
    EXPECT_FALSE(bank::is_wipeable_browser_profile("/", "/home/owner", "/srv"));
    EXPECT_FALSE(bank::is_wipeable_browser_profile("/tmp", "/home/owner", "/srv"));  // too shallow
}

TEST_F(BrowserPage, APageWithAnInstitutionNoLongerSupportedStillRenders) {
    db->execute(
        "INSERT INTO bank_sync_connections (institution, account_label) "
        "VALUES ('old_bank', 'Old checking')");
    db->commit();
    const auto res = client.get("/bank-sync");
    EXPECT_EQ(res.status, 200);
    EXPECT_THAT(res.body, HasSubstr("This institution (old_bank) is no longer supported"));
}

}  // namespace
}  // namespace quorvanta
