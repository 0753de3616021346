// The queued restore: queueing with its drain, cancelling, the apply at the next start with its
// safety bundle, a crash at each step of the swap recovered at the next start (in process, and a
// real server killed part way), and the portable and restore actions through the request policy.

#include "backup/restore/queued_restore.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "app/app_factory.hpp"
#include "backup/bundle_format.hpp"
#include "backup/local_backup.hpp"
#include "backup/local_backups.hpp"
#include "backup/sqlite_snapshot.hpp"
#include "backup_fixture.hpp"
#include "core/errors.hpp"
#include "shell/maintenance_lock.hpp"
#include "support/app_process.hpp"
#include "support/raw_http.hpp"
#include "web/http.hpp"

namespace quorvanta::backup_test {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Both fields of a successful export carry this value and import_profile sends it by default, so a
// test that wants a wrong password has to pass one explicitly.
constexpr const char* PASSWORD = "correct horse";

// What a start finds: the receipt rows of the database and the files of the receipt folder.
struct ProfileData {
    // Both lists are compared element by element and in order, so rows are read sorted. A row's
    // file_path and its file in the folder have the same name, which lets one pair of lists
    // describe a whole profile.
    std::vector<std::string> rows, files;
    // Rows and files must both match. A half-done swap, say rows {kept.jpg} beside files
    // {kept.jpg, later.jpg}, therefore equals neither OLD_DATA nor RESTORED_DATA and fails
    // whichever one a test expects.
    bool operator==(const ProfileData&) const = default;
};

// GoogleTest finds this operator through the namespace of ProfileData and uses it in failure
// messages, for example "rows: kept.jpg files: kept.jpg later.jpg", so a mixed profile can be read
// straight from the log.
std::ostream& operator<<(std::ostream& out, const ProfileData& data) {
    out << "rows:";
    for (const auto& r : data.rows) out << " " << r;
    out << " files:";
    for (const auto& f : data.files) out << " " << f;
    return out;
}

// Opens the database by its path on each call, so after a swap it reads the file that now lies
// there and not one that was moved aside.
ProfileData data_of(const Config& config) {
    ProfileData data;
    auto db = Db::open(config.path("DATABASE"));
    // The sort order makes the rows comparable with the constants below, whatever order the
    // receipts were inserted in.
    for (const auto& row : db->query("SELECT file_path FROM receipts ORDER BY file_path")) {
        data.rows.push_back(row[0].as_text());
    }
    data.files = folder_names(config.path("RECEIPT_DIR"));
    return data;
}

// later.jpg is what tells the two states apart: RestoreProfile adds it after making the backup, so
// it is present before a restore and gone after one.
const ProfileData OLD_DATA = {{"kept.jpg", "later.jpg"}, {"kept.jpg", "later.jpg"}};
const ProfileData RESTORED_DATA = {{"kept.jpg"}, {"kept.jpg"}};

// Turns the outcome into text so that one EXPECT_EQ checks both that the call threw and what it
// said; a call that goes through yields "accepted" and fails the comparison. Only std::exception
// is caught, so a SimulatedCrash would pass through.
std::string refusal_of(const std::function<void()>& work) {
    try {
        work();
        return "accepted";
    } catch (const std::exception& e) {
        return e.what();
    }
}

/// A crash part way: not a failure the code under test handles, so nothing is cleaned up.
struct SimulatedCrash {};

// A profile with a verified backup of one receipt, and a second receipt added after it.
class RestoreProfile {
public:
    // The order matters: the backup has to be made between the two receipts. With both added
    // first, the restored and the old data would be equal and the tests could not tell whether a
    // restore had happened.
    RestoreProfile() {
        live.add_receipt("kept.jpg", "kept receipt");
        // A selector is a source prefix and a file name. "verified:" has nine characters, which is
        // why the tests get the bare name back with substr(9).
        selector = "verified:" +
                   backup::create_local_backup(config(), services())["filename"].get<std::string>();
        live.add_receipt("later.jpg", "later receipt");
    }
    // Returns a reference into live, so the tests that keep it must keep the RestoreProfile alive
    // for as long.
    const Config& config() { return live.config(); }
    // An empty argument stands for the backup made in the constructor. A refusal comes out as an
    // exception, which the tests read through refusal_of.
    nlohmann::json queue(const std::string& which = "") {
        auto db = live.profile().db();
        return backup::queue_restore(*db, config(), services(), which.empty() ? selector : which);
    }
    // A new start of the application on the same data folder.
    std::unique_ptr<web::App> restart() {
        // The database path is given explicitly and the data folder through the environment map
        // below, so the new start meets the request, marker and workspace that the earlier steps
        // left on disk.
        const nlohmann::json overrides = {{"TESTING", true},
                                          {"DATABASE", live.database().string()}};
        return app::create_app(overrides,
                               {{"FINANCE_DATA_DIR", live.profile().data_dir().string()}},
                               app::default_project_root());
    }
    fs::path lock() { return backup::_maintenance_lock_path(config()); }
    // Lists the restore work folder. The tests expect one entry after a swap that was cut off and
    // none once a start has recovered or a restore has ended.
    std::vector<std::string> workspaces() {
        return folder_names(config().path("RESTORE_WORK_DIR"));
    }

    ReceiptProfile live;
    std::string selector;
};

// Follows one restore from queueing to the next start. The traces are checked on both sides:
// request, drain marker and queued copy exist before the start and are gone after it, while the
// safety bundle and the recorded outcome remain.
TEST(QueuedRestore, IsAppliedAtTheNextStartAfterASafetyBundleOfTheLiveData) {
    RestoreProfile profile;
    const Config& config = profile.config();
    const std::string name = profile.selector.substr(9);
    EXPECT_EQ(profile.queue()["filename"], name);
    // Kept as a snapshot: it is compared again after the second queue attempt, to show that a
    // refused attempt leaves the first request as it was.
    const nlohmann::json request =
        backup::read_backup_state_file(config.path("RESTORE_REQUEST_PATH"));
    EXPECT_EQ(request["format"], "quorvanta-pending-restore");
    // The prefix changes from "verified:" to "queued:" because the request refers to the copy in
    // the queue folder, not to the backup it was chosen from.
    EXPECT_EQ(request["selector"], "queued:" + name);
    EXPECT_EQ(request["portable_source"], false);
    EXPECT_EQ(shell::maintenance_drain_state(profile.lock()), "awaiting_restore");
    EXPECT_THAT(folder_names(config.path("RESTORE_QUEUED_DIR")), ElementsAre(name));
    EXPECT_EQ(backup::restore_state(config)["pending_filename"], name);
    EXPECT_EQ(refusal_of([&] { profile.queue(); }),
              "A restore is already queued. Cancel it before choosing another backup.");
    EXPECT_EQ(backup::read_backup_state_file(config.path("RESTORE_REQUEST_PATH")), request);

    const auto started = profile.restart();
    const nlohmann::json result = started->config().at("RESTORE_STARTUP_RESULT");
    EXPECT_EQ(result["state"], "success");
    EXPECT_EQ(result["message"], "Restored " + name + " successfully.");
    EXPECT_THAT(result["safety_bundle"].get<std::string>(), StartsWith("quorvanta_pre_restore_"));
    // Matches the folder against the name in the result, so the bundle that is reported is the one
    // that exists, and the only one.
    EXPECT_THAT(folder_names(config.path("RESTORE_SAFETY_DIR")),
                ElementsAre(result["safety_bundle"].get<std::string>()));
    EXPECT_EQ(data_of(config), RESTORED_DATA);
    EXPECT_FALSE(fs::exists(config.path("RESTORE_REQUEST_PATH")));
    EXPECT_TRUE(folder_names(config.path("RESTORE_QUEUED_DIR")).empty());
    EXPECT_FALSE(shell::update_drain_active(profile.lock()));
    EXPECT_TRUE(profile.workspaces().empty());
    // Reads the state again after the request file is gone: nothing is pending any more, yet the
    // outcome of the last restore can still be looked up.
    const nlohmann::json state = backup::restore_state(config);
    EXPECT_EQ(state["pending"], false);
    EXPECT_EQ(state["last_state"], "success");
}

TEST(QueuedRestore, ACopyChangedAfterQueueingIsNotAppliedAndTheOldDataServesOn) {
    RestoreProfile profile;
    const Config& config = profile.config();
    profile.queue();
    const fs::path copy = config.path("RESTORE_QUEUED_DIR") / profile.selector.substr(9);
    // One added byte is enough to make the copy differ from what was verified, while its name
    // still matches the request. The old bytes are read in full before the file is written again.
    write_bytes(copy, read_bytes(copy) + "x");
    const auto started = profile.restart();
    const nlohmann::json result = started->config().at("RESTORE_STARTUP_RESULT");
    EXPECT_EQ(result["state"], "error");
    EXPECT_EQ(result["message"],
              "Restore was not applied: The queued backup changed after it was verified.");
    EXPECT_EQ(data_of(config), OLD_DATA);
    // A refused restore is given up, not retried: request, copy and drain all go, so later starts
    // do not meet the same failure again.
    EXPECT_FALSE(fs::exists(config.path("RESTORE_REQUEST_PATH")));
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_FALSE(shell::update_drain_active(profile.lock()));
}

TEST(QueuedRestore, AStartWhileAnUpdateAwaitsItsHealthCheckDefersTheRestore) {
    RestoreProfile profile;
    profile.queue();
    // Queueing left the marker at "awaiting_restore". Here it is set to the state of an unfinished
    // update, which the start has to respect before it touches the data.
    shell::begin_update_drain(profile.lock(), {{"state", "awaiting_update_health"}});
    const auto started = profile.restart();
    EXPECT_EQ(started->config().at("RESTORE_STARTUP_RESULT")["state"], "deferred");
    // Deferring keeps the request, unlike a refusal, so the restore is still queued for a later
    // start.
    EXPECT_TRUE(fs::exists(profile.config().path("RESTORE_REQUEST_PATH")));
    EXPECT_EQ(data_of(profile.config()), OLD_DATA);
}

// Each case stops the swap by throwing from the step callback, then starts the application on what
// was left. The outcome turns on whether the journal was complete: before "swap recorded" the old
// data comes back, from there on the restored data stays.
TEST(RestoreSwap, ACrashAtEachStepIsRolledBackOrFinishedAtTheNextStart) {
    struct Case {
        // Compared with the name handed to the callback. A name that never comes up throws
        // nothing, and the EXPECT_THROW below then fails.
        const char* step;
        bool request_kept;  ///< the queued request is still there at the next start
        ProfileData expected;
    };
    // "database installed" appears twice on purpose. Without the request the start can only roll
    // back, giving OLD_DATA; with it the start rolls back and then applies the restore anew,
    // giving RESTORED_DATA.
    const Case cases[] = {
        {"database moved aside", false, OLD_DATA},
        {"receipts moved aside", false, OLD_DATA},
        {"database installed", false, OLD_DATA},
        {"receipts installed", false, OLD_DATA},
        // Rolled back, then the request is applied again from the start.
        {"database installed", true, RESTORED_DATA},
        // The journal recorded every rename: the restore is finished, not undone.
        {"swap recorded", false, RESTORED_DATA},
    };
    for (const Case& c : cases) {
        RestoreProfile profile;
        const Config& config = profile.config();
        profile.queue();
        // SimulatedCrash does not derive from std::exception, so handlers for ordinary errors do
        // not catch it. It has to come out of the call with the workspace still in place, as after
        // a real crash.
        EXPECT_THROW(backup::apply_pending_restore(config, services(),
                                                   [&](std::string_view step) {
                                                       if (step == c.step) throw SimulatedCrash{};
                                                   }),
                     SimulatedCrash)
            << c.step;
        EXPECT_EQ(profile.workspaces().size(), 1u) << c.step;
        // Removing the request isolates the recovery. Otherwise a fresh apply could produce
        // RESTORED_DATA after "swap recorded" and hide a recovery that had wrongly undone the
        // swap.
        if (!c.request_kept) fs::remove(config.path("RESTORE_REQUEST_PATH"));

        const auto started = profile.restart();
        EXPECT_EQ(data_of(config), c.expected) << c.step;
        EXPECT_TRUE(profile.workspaces().empty()) << c.step;
        EXPECT_FALSE(shell::update_drain_active(profile.lock())) << c.step;
        EXPECT_FALSE(fs::exists(config.path("RESTORE_REQUEST_PATH"))) << c.step;
        if (c.expected == RESTORED_DATA) {
            EXPECT_EQ(backup::restore_state(config)["last_state"], "success") << c.step;
        }
    }
}

// Bounds both waits below: for the killed server to end and for the restarted one to answer.
constexpr auto START_LIMIT = std::chrono::seconds(90);

// The test build of `app` whose swap dies at a named step; it lies beside the built app.
fs::path restore_kill_server() {
    return bundle_tool_program().parent_path() / "restore_kill_server";
}

// The names keep their "receipts/" prefix and the order in which zip_members gives them; other
// members of the bundle are left out.
std::vector<std::string> bundled_receipts(const fs::path& bundle) {
    std::vector<std::string> names;
    for (const auto& [name, bytes] : zip_members(bundle)) {
        if (name.starts_with("receipts/")) names.push_back(name);
    }
    return names;
}

// Repeats the crash with real processes, where no destructor or handler runs in the dying server.
// The queued request stays in place here, so a rolled-back swap is followed by a second apply
// unless the copy was changed in between.
TEST(RestoreSwap, AServerKilledPartWayRestartsOnOneWholeProfileWithItsOwnReceipts) {
    struct Case {
        const char* step;
        bool copy_changed;  ///< the queued copy is changed before the restart: the apply refuses it
        ProfileData expected;
    };
    const Case cases[] = {
        // Rolled back at the restart, then the restore still queued is applied from the start.
        {"database moved aside", false, RESTORED_DATA},
        {"receipts moved aside", false, RESTORED_DATA},
        // Rolled back, then the restore is refused: the old profile serves on, whole.
        {"database moved aside", true, OLD_DATA},
        {"receipts moved aside", true, OLD_DATA},
        // Every rename was recorded: the restart finishes the restore instead of undoing it.
        {"swap recorded", false, RESTORED_DATA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.step) + (c.copy_changed ? ", copy changed" : ""));
        RestoreProfile profile;
        const Config& config = profile.config();
        profile.queue();
        const fs::path data = profile.live.profile().data_dir();
        // Built once and handed to both processes, so the restarted server listens on the port the
        // first one was given.
        const std::string port_setting = "FINANCE_PORT=" + std::to_string(free_loopback_port());
        {
            // The inner scope ends this process object before the restart. The step to die at goes
            // in through the environment, and the last argument picks the test build that obeys
            // it.
            AppProcess dying(data, {},
                             {port_setting, std::string("QUORVANTA_KILL_AT_SWAP_STEP=") + c.step},
                             restore_kill_server());
            // The kill has to show as -1. A server that shut down normally with 0 fails here, so a
            // clean exit cannot pass for a crash.
            ASSERT_EQ(dying.wait_for_exit(START_LIMIT), std::optional<int>(-1))
                << dying.standard_error();
        }
        // One workspace left over proves that the swap had begun and was not tidied up; without it
        // the restart would have nothing to recover.
        ASSERT_EQ(profile.workspaces().size(), 1u) << "the swap did not stop part way";
        // Changed only after the kill, because the first server has to accept the copy to reach
        // the swap at all. The restart then rolls back first and refuses the copy afterwards,
        // which leaves OLD_DATA.
        if (c.copy_changed) {
            const fs::path copy = config.path("RESTORE_QUEUED_DIR") / profile.selector.substr(9);
            write_bytes(copy, read_bytes(copy) + "x");
        }

        // Takes the number back out of the setting: in "FINANCE_PORT=8123" the equals sign is at
        // index 12, so substr(13) gives "8123".
        const int port = std::stoi(port_setting.substr(port_setting.find('=') + 1));
        // Runs the default program without the kill setting, so this start can go through the swap
        // to its end.
        AppProcess restarted(data, {}, {port_setting});
        // The data is read only once the server answers, because recovery and apply belong to the
        // start and could still be moving files before that.
        ASSERT_TRUE(restarted.wait_until_serving(port, START_LIMIT)) << restarted.standard_error();
        EXPECT_EQ(data_of(config), c.expected);
        EXPECT_TRUE(profile.workspaces().empty());
        EXPECT_FALSE(fs::exists(config.path("RESTORE_REQUEST_PATH")));
        EXPECT_TRUE(folder_names(config.path("RESTORE_QUEUED_DIR")).empty());
        EXPECT_FALSE(shell::update_drain_active(profile.lock()));

        // The safety bundle made before the swap holds the old profile, receipts and all.
        const fs::path safety_dir = config.path("RESTORE_SAFETY_DIR");
        // The number of bundles is left open, since a restart that applies the restore again may
        // add its own. Each of them must hold both receipts; a bundle made from a half-swapped
        // profile would lack some.
        const std::vector<std::string> bundles = folder_names(safety_dir);
        ASSERT_FALSE(bundles.empty());
        for (const std::string& bundle : bundles) {
            EXPECT_THAT(bundled_receipts(safety_dir / bundle),
                        ElementsAre("receipts/kept.jpg", "receipts/later.jpg"))
                << bundle;
        }
        const nlohmann::json state = backup::restore_state(config);
        if (c.expected == RESTORED_DATA) {
            EXPECT_EQ(state["last_state"], "success");
            // The recorded name has to be one of the files present, whichever attempt made it.
            EXPECT_THAT(bundles, Contains(state["safety_bundle"].get<std::string>()));
        } else {
            EXPECT_EQ(state["last_message"],
                      "Restore was not applied: The queued backup changed after it was verified.");
        }
    }
}

// The counterpart to the crash tests: an ordinary exception at a step is handled within the same
// call, so the old data is back and the workspace gone without another start.
TEST(RestoreSwap, AFailedStepIsUndoneInPlaceAndReportedAsNotApplied) {
    RestoreProfile profile;
    const Config& config = profile.config();
    profile.queue();
    const auto result =
        backup::apply_pending_restore(config, services(), [](std::string_view step) {
            // A std::runtime_error, unlike SimulatedCrash, counts as a failure of the step. Its
            // text is appended to "Restore was not applied: " in the result.
            if (step == "database installed") throw std::runtime_error("The disk went away.");
        });
    // The result is optional, so it has to be present before the lines below dereference it.
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)["state"], "error");
    EXPECT_EQ((*result)["message"], "Restore was not applied: The disk went away.");
    // The bundle is made before the swap, so the result names it even though the restore failed.
    EXPECT_THAT((*result)["safety_bundle"].get<std::string>(),
                StartsWith("quorvanta_pre_restore_"));
    EXPECT_EQ(data_of(config), OLD_DATA);
    EXPECT_TRUE(profile.workspaces().empty());
    EXPECT_FALSE(fs::exists(config.path("RESTORE_REQUEST_PATH")));
}

// Sets up one connection of each kind and a sharing setting, all switched on, and checks that
// preparing a copy switches each one off and tells the user what to set up again.
TEST(PortablePreparation, TurnsOffWhatDependsOnTheExportingComputer) {
    RestoreProfile profile;
    const fs::path copy = profile.live.profile().data_dir() / "copy.db";
    {
        auto db = profile.live.profile().db();
        // Every value starts in its active state: "active", "ready" with a weekly schedule and
        // automatic import, and "true". The changes found later must therefore come from the
        // preparation and not from defaults.
        db->execute_script(R"sql(
            INSERT INTO simplefin_connections
                (connection_key, access_url_fingerprint, access_url_ciphertext, status)
            VALUES ('k', printf('%064d', 0), 'sealed', 'active');
            INSERT INTO bank_sync_connections (institution, account_label, status,
                                               schedule_cadence, auto_import)
            VALUES ('discover', 'Card', 'ready', 'weekly', 1);
            INSERT INTO app_settings (key, value_text)
            VALUES ('cartwhistle_automatic_sharing_enabled', 'true');)sql");
        // The backup below is given the database by path, so the rows must be committed first to
        // be part of the copy.
        db->commit();
    }
    backup::create_verified_backup(profile.live.database(), copy);
    // Works in place on the copy, which is then opened and inspected; the live database is not the
    // one passed in.
    backup::_prepare_portable_database(copy);
    auto db = Db::open(copy);
    const auto simplefin = db->query_one("SELECT status, last_error FROM simplefin_connections");
    EXPECT_EQ((*simplefin)[0].as_text(), "disconnected");
    EXPECT_EQ((*simplefin)[1].as_text(),
              "Reconnect after portable import; machine-local encryption keys are not exported.");
    const auto browser = db->query_one(
        "SELECT status, schedule_cadence, auto_import, last_error FROM bank_sync_connections");
    EXPECT_EQ((*browser)[0].as_text(), "setup");
    EXPECT_EQ((*browser)[1].as_text(), "off");
    EXPECT_EQ((*browser)[2].as_int(), 0);
    EXPECT_EQ((*browser)[3].as_text(), "Set up the dedicated browser again after portable import.");
    EXPECT_EQ(db->scalar("SELECT value_text FROM app_settings WHERE key = "
                         "'cartwhistle_automatic_sharing_enabled'")
                  .as_text(),
              "false");
}

// The flashes the next rendered page shows.
std::string next_page(TestClient& client) { return client.get("/accounts").body; }

// Goes through the HTTP actions in one session: a refused confirmation, a queued restore, a second
// POST stopped by the drain, a cancel that gets through, and a cancel with nothing queued.
TEST(RecoveryActions, QueueDrainsEveryPostButCancel) {
    RestoreProfile profile;
    auto client = profile.live.profile().client();
    client.get("/accounts");
    // The spaces around RESTORE are deliberate: this form is accepted, so surrounding blanks do
    // not matter, while the lower-case "restore" sent below is refused.
    const web::Fields confirmed = {
        {"backup", profile.selector}, {"confirmation", " RESTORE "}, {"acknowledge", "yes"}};

    auto res = client.post("/settings/recovery/queue",
                           {{"backup", profile.selector}, {"confirmation", "restore"}});
    // A refusal leads back to the same backup so the user can try again. The selector contains a
    // colon, hence the encoding in the query.
    EXPECT_EQ(res.header("Location"), "/settings/recovery?backup=" +
                                          web::url_encode(profile.selector) + "#selected-backup");
    EXPECT_THAT(next_page(client), HasSubstr("Type RESTORE exactly to confirm"));
    EXPECT_FALSE(fs::exists(profile.config().path("RESTORE_REQUEST_PATH")));

    res = client.post("/settings/recovery/queue", confirmed);
    EXPECT_EQ(res.header("Location"), "/settings/recovery");
    EXPECT_THAT(next_page(client), HasSubstr("passed its restore drill and is queued."));
    res = client.post("/settings/recovery/queue", confirmed);
    // The drain answers before the queue action does: the reply is a 503 page, not the "already
    // queued" refusal that queue_restore gives when called directly.
    EXPECT_EQ(res.status, 503);
    EXPECT_THAT(res.body, HasSubstr("A queued profile restore is awaiting restart."));

    // Cancel has to pass the drain that blocks other posts, or a queued restore could be ended
    // only by a restart.
    res = client.post("/settings/recovery/cancel");
    EXPECT_EQ(res.header("Location"), "/settings/recovery");
    EXPECT_THAT(next_page(client),
                HasSubstr("The queued restore was cancelled. No data was changed."));
    EXPECT_FALSE(fs::exists(profile.config().path("RESTORE_REQUEST_PATH")));
    EXPECT_TRUE(folder_names(profile.config().path("RESTORE_QUEUED_DIR")).empty());
    EXPECT_FALSE(shell::update_drain_active(profile.lock()));

    // A stray marker (a crash between the drain and the request) is removed by cancelling.
    shell::begin_update_drain(profile.lock(), {{"state", "awaiting_restore"}});
    client.post("/settings/recovery/cancel");
    // The message differs from the one above because there was no request to cancel, but the
    // marker must go all the same, or posts would stay blocked.
    EXPECT_THAT(next_page(client), HasSubstr("No restore was queued."));
    EXPECT_FALSE(shell::update_drain_active(profile.lock()));
}

// Shares the two halves of a move between computers: exporting a profile to bytes and uploading
// such bytes. The tests can thus export from one profile and import into the same or another one.
class PortableActions : public ::testing::Test {
protected:
    // Exports the profile through its action; returns the downloaded file's bytes.
    std::string export_profile(ReceiptProfile& from) {
        auto client = from.profile().client();
        client.get("/accounts");
        // The mismatched passwords are tried first and on the same client, which also shows that a
        // refused export does not stand in the way of the next one.
        auto res = client.post(
            "/settings/recovery/portable/export",
            {{"migration_password", PASSWORD}, {"migration_password_confirm", "something else"}});
        EXPECT_EQ(res.header("Location"), "/settings/recovery#portable-profile");
        EXPECT_THAT(next_page(client), HasSubstr("The migration passwords do not match."));
        res = client.post(
            "/settings/recovery/portable/export",
            {{"migration_password", PASSWORD}, {"migration_password_confirm", PASSWORD}});
        EXPECT_EQ(res.status, 200);
        EXPECT_EQ(res.header("Content-Type"), "application/octet-stream");
        // Only the start of the file name is compared, as the rest is not fixed by the test.
        EXPECT_THAT(res.header("Content-Disposition"),
                    HasSubstr("attachment; filename=\"quorvanta-profile_"));
        // Nothing of the export stays behind once it was sent.
        EXPECT_TRUE(folder_names(from.config().path("RESTORE_WORK_DIR") / "portable").empty());
        return res.body;
    }

    // The upload name is a parameter of its own, apart from the bytes, so a test can send a good
    // export under a bad name. The response is returned for its redirect; the message appears on
    // the next page.
    web::Response import_profile(TestClient& client, const std::string& name,
                                 const std::string& bytes, const std::string& password = PASSWORD) {
        return client.post_multipart(
            "/settings/recovery/portable/import", {{"migration_password", password}},
            {{"portable_profile", web::UploadedFile{name, "application/octet-stream", bytes, {}}}});
    }
};

// Takes one export through each refusal and then through a successful import. The inbox must stay
// empty until the import succeeds and be empty again once the bundle is queued.
TEST_F(PortableActions, AnExportedProfileImportsIntoTheInboxAndQueuesFromThere) {
    ReceiptProfile live;
    live.add_receipt("r.jpg", "receipt");
    const std::string exported = export_profile(live);
    auto client = live.profile().client();
    client.get("/accounts");
    const fs::path inbox = live.config().path("PORTABLE_IMPORT_DIR");

    // Pairs an upload name with the sentence it must produce. The bytes are a valid export both
    // times, so the name alone causes the refusal; an empty name counts as no file chosen.
    const std::pair<std::string, std::string> refused[] = {
        {"profile.zip", "Portable profile files use the .quorvanta extension"},
        {"", "Choose a Quorvanta portable profile."},
    };
    for (const auto& [name, sentence] : refused) {
        EXPECT_EQ(import_profile(client, name, exported).header("Location"),
                  "/settings/recovery#portable-profile");
        EXPECT_THAT(next_page(client), HasSubstr(sentence)) << name;
    }
    import_profile(client, "profile.quorvanta", exported, "not the password");
    EXPECT_THAT(next_page(client),
                HasSubstr("The migration password is incorrect, or the portable profile was "
                          "changed."));
    // Checked after all three refusals, so neither a bad name nor a wrong password may leave a
    // file behind.
    EXPECT_TRUE(folder_names(inbox).empty());

    // The upper-case extension is accepted, so the check on the name ignores case.
    const auto res = import_profile(client, "profile.QUORVANTA", exported);
    // The decrypted file gets a bundle name of its own instead of the uploaded one, so the test
    // has to look it up in the inbox.
    const std::vector<std::string> decrypted = folder_names(inbox);
    ASSERT_EQ(decrypted.size(), 1u);
    EXPECT_TRUE(backup::is_bundle_name(decrypted[0])) << decrypted[0];
    // The redirect selects the new bundle under the "portable:" prefix, the same selector that
    // queue_restore is given further down.
    EXPECT_EQ(res.header("Location"),
              "/settings/recovery?backup=" + web::url_encode("portable:" + decrypted[0]) +
                  "#selected-backup");
    EXPECT_THAT(next_page(client), HasSubstr("Portable profile decrypted and passed"));
    EXPECT_TRUE(folder_names(live.config().path("RESTORE_WORK_DIR") / "portable").empty());

    // Queueing takes the decrypted bundle out of the inbox; its restore marks it portable.
    auto db = live.profile().db();
    backup::queue_restore(*db, live.config(), services(), "portable:" + decrypted[0]);
    EXPECT_TRUE(folder_names(inbox).empty());
    EXPECT_EQ(backup::read_backup_state_file(
                  live.config().path("RESTORE_REQUEST_PATH"))["portable_source"],
              true);
}

// The password is right and the file intact, so decryption succeeds and the refusal comes from
// comparing households. By then there is decrypted data on disk, which is why both the inbox and
// the portable work folder are checked.
TEST_F(PortableActions, AProfileOfAnotherHouseholdIsRefusedAndNotKept) {
    ReceiptProfile ours, theirs;
    ours.add_receipt("ours.jpg", "ours");
    theirs.add_receipt("theirs.jpg", "theirs");
    const std::string exported = export_profile(theirs);
    auto client = ours.profile().client();
    client.get("/accounts");
    import_profile(client, "theirs.quorvanta", exported);
    EXPECT_THAT(next_page(client), HasSubstr("This backup belongs to a different Quorvanta "
                                             "household and cannot replace the current profile."));
    EXPECT_TRUE(folder_names(ours.config().path("PORTABLE_IMPORT_DIR")).empty());
    EXPECT_TRUE(folder_names(ours.config().path("RESTORE_WORK_DIR") / "portable").empty());
}

}  // namespace
}  // namespace quorvanta::backup_test
