/*
 * Starts workers as real processes and checks which environment names are withheld, when a launch
 * is refused, and what command line, session and streams a worker receives. A shell script
 * installed by BrowserFixture stands in for the worker and writes what it was given into record
 * files, which the tests wait for before comparing. Its result comes back through the run's
 * database row, as a real download would. A scheduled start is then followed through a failed
 * launch, a live worker, cancellation and stale recovery until the process has gone.
 */
#include "bank/browser/bank_sync_worker.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "bank/browser/browser_banks.hpp"
#include "bank/browser/browser_runs.hpp"
#include "bank/browser/browser_schedules.hpp"
#include "browser_fixture.hpp"
#include "core/text.hpp"

namespace quorvanta {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// Variables of this process for the life of the object.
class ScopedVariables {
public:
    explicit ScopedVariables(std::vector<std::pair<std::string, std::string>> values)
        : values_(std::move(values)) {
        for (const auto& [name, value] : values_) setenv(name.c_str(), value.c_str(), 1);
    }
    // The names are unset, not put back to the values they had before the constructor overwrote
    // them.
    ~ScopedVariables() {
        for (const auto& [name, value] : values_) unsetenv(name.c_str());
    }

private:
    std::vector<std::pair<std::string, std::string>> values_;
};

// Splitting text that ends in a newline yields an empty last piece, which is dropped: "a\nb\n"
// becomes a and b. Only one piece goes, so an empty last argument in a record would still show.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out = text::split(text, '\n');
    if (!out.empty() && out.back().empty()) out.pop_back();
    return out;
}

TEST(WorkerEnvironment, SecretsNeverReachTheWorker) {
    // The names mix upper and lower case and carry the telling word in the middle or at the end,
    // so a check on exact names or on one case would fail some rows. The four false rows are
    // ordinary variables that must pass through.
    const std::pair<const char*, bool> cases[] = {
        {"GITHUB_TOKEN", true},
        {"my_api_key", true},
        {"DB_PASSWORD", true},
        {"ldap_passwd", true},
        {"FINANCE_SECRET_KEY", true},
        {"BW_SESSION", true},
        {"AWS_ACCESS_KEY_ID", true},
        {"GOOGLE_CREDENTIALS", true},
        {"PATH", false},
        {"HOME", false},
        {"LANG", false},
        {"DISPLAY", false},
    };
    for (const auto& [name, secret] : cases) {
        EXPECT_EQ(bank::is_secret_variable_name(name), secret) << name;
    }
}

TEST(WorkerLaunch, RefusesAProfileFolderThatIsNotOurs) {
    BrowserFixture f;
    // The folder itself stays and only the marker goes, so the refusal must come from the marker
    // and not from a missing folder.
    fs::remove(f.config().path("BANK_SYNC_PROFILE_DIR") / bank::PROFILE_MARKER);
    try {
        bank::launch_worker(f.config(), 1);
        ADD_FAILURE() << "launched without the marker";
    } catch (const bank::BrowserSyncFileError& e) {
        EXPECT_STREQ(e.what(),
                     "The configured browser profile is not an initialized Quorvanta profile.");
    }
}

TEST(WorkerLaunch, TheFakeWorkerGetsItsFixedCommandLineAndReportsThroughTheDatabase) {
    BrowserFixture f;
    f.install_fake_worker();
    const auto connection = f.connection("venmo");
    const auto run_id = bank::create_run(f.db(), connection);
    // Two names that must be withheld, one ordinary name that must pass, and one that the launcher
    // sets itself: the inherited "0" has to arrive as "1". They must be set before the launch,
    // since the worker's environment is derived from this process.
    ScopedVariables variables({{"GITHUB_TOKEN", "ghp_x"},
                               {"my_api_key", "k"},
                               {"QUORVANTA_TEST_VISIBLE", "yes"},
                               {"QUORVANTA_UNBUFFERED_OUTPUT", "0"}});

    const pid_t pid = bank::launch_worker(f.config(), run_id);
    // The script renames args into place as its very last step, so once this wait returns the
    // other records and the database report are complete as well. The checks below rely on that
    // order.
    const std::vector<std::string> args = lines(f.wait_for_record("args"));
    const Config& c = f.config();
    // The whole list is compared, so order counts. The script prints "$@", which leaves out the
    // program path, so the module name in front is a real argument. The profile folder is passed
    // in canonical form, while the download folder is passed as configured.
    const std::vector<std::string> expected = {
        "quorvanta_app.bank_sync_worker",
        "--database",
        c.str("DATABASE"),
        "--maintenance-lock",
        c.str("MAINTENANCE_LOCK_PATH"),
        "--run-id",
        std::to_string(run_id),
        "--profile-dir",
        fs::weakly_canonical(c.path("BANK_SYNC_PROFILE_DIR")).string(),
        "--download-dir",
        c.str("BANK_SYNC_DOWNLOAD_DIR"),
        "--timeout",
        "1200",
        "--native-browser-executable",
        c.str("BANK_SYNC_NATIVE_BROWSER_EXECUTABLE"),
        "--native-browser-name",
        "Firefox",
        "--native-download-dir",
        c.str("BANK_SYNC_NATIVE_DOWNLOAD_DIR"),
    };
    EXPECT_EQ(args, expected);

    const std::vector<std::string> env = lines(f.wait_for_record("env"));
    EXPECT_THAT(env, Contains("QUORVANTA_TEST_VISIBLE=yes"));
    EXPECT_THAT(env, Contains("QUORVANTA_UNBUFFERED_OUTPUT=1"));
    EXPECT_THAT(env, Contains(HasSubstr("PATH=")));
    EXPECT_THAT(env, Not(Contains(HasSubstr("GITHUB_TOKEN"))));
    EXPECT_THAT(env, Not(Contains(HasSubstr("my_api_key"))));
    // A session of its own (the session id is its own pid), and no terminal or server streams.
    EXPECT_EQ(f.wait_for_record("session"), std::to_string(pid) + " " + std::to_string(pid) + "\n");
    EXPECT_EQ(f.wait_for_record("stdin"), "/dev/null\n");
    EXPECT_EQ(f.wait_for_record("stdout"), "/dev/null\n");

    // What the worker reported is a download the server accepts.
    const auto run = bank::find_run(f.db(), run_id);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->status, "downloaded");
    EXPECT_EQ(run->action_count, 2);
    EXPECT_EQ(bank::safe_download_path(run->downloaded_path, f.downloads()),
              fs::weakly_canonical(f.downloads() / "export.csv"));

    // Once it has exited (and been reaped) the pid no longer counts as the run's worker.
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {
        // Signal 0 delivers nothing and still succeeds for a child that has exited but was not
        // reaped, so its failure is what shows the reaping. The loop allows about five seconds.
        gone = !bank::worker_process_is_current(pid, run_id) && kill(pid, 0) != 0;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone) << "the worker was not reaped";
}

TEST(WorkerLaunch, AScheduledStartLaunchesTheWorkerAndAMissingProgramFailsTheRun) {
    BrowserFixture f;
    // A scheduled start needs a connection that can already replay. The saved path provides that
    // without an earlier import.
    const auto connection = f.connection("venmo", BrowserFixture::export_path());
    f.db().execute("UPDATE bank_sync_connections SET schedule_cadence = 'weekly'");
    f.db().commit();

    // No worker program is installed yet, so the launch fails. The failure comes back as a result
    // with a message and marks the connection, instead of being thrown.
    const auto missing = bank::start_due_scheduled_sync(f.db(), f.config());
    ASSERT_EQ(missing["status"], "failed") << missing.dump();
    EXPECT_THAT(missing["message"].get<std::string>(), HasSubstr("bank_sync_worker"));
    EXPECT_EQ(f.connection_text(connection, "status"), "error");

    f.install_fake_worker("while :; do sleep 0.1; done\n");
    // A scheduled run stamps last_scheduled_at, and with a weekly cadence that stamp would hold
    // back the second start.
    f.db().execute("UPDATE bank_sync_connections SET last_scheduled_at = NULL");
    f.db().commit();
    const auto started = bank::start_due_scheduled_sync(f.db(), f.config());
    ASSERT_EQ(started["status"], "started") << started.dump();
    const auto run_id = started["run_id"].get<std::int64_t>();
    const auto pid = started["worker_pid"].get<std::int64_t>();
    // The endless loop never lets the script reach the step that creates args, so the test waits
    // for session, which is written before the loop.
    f.wait_for_record("session");
    EXPECT_TRUE(bank::worker_process_is_current(pid, run_id));
    EXPECT_EQ(f.run_text(run_id, "worker_pid"), std::to_string(pid));

    // Cancelling a live worker only asks it to stop; stale recovery then sends the signal.
    EXPECT_EQ(bank::cancel_run(f.db(), run_id), bank::CancelOutcome::requested);
    f.db().commit();
    // Passing a later time makes the run stale without waiting. The first recovery finds the
    // worker alive, so it signals it and returns no id; the second finds it gone and finishes the
    // run.
    const auto later = clock::now() + std::chrono::seconds(bank::STALE_RUN_SECONDS);
    EXPECT_TRUE(bank::recover_stale_runs(f.db(), bank::STALE_RUN_SECONDS, later).empty());
    f.db().commit();
    bool stopped = false;
    for (int i = 0; i < 500 && !stopped; ++i) {
        stopped = !bank::worker_process_is_current(pid, run_id);
        if (!stopped) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(stopped);
    EXPECT_EQ(bank::recover_stale_runs(f.db(), bank::STALE_RUN_SECONDS, later),
              std::vector<std::int64_t>{run_id});
    EXPECT_EQ(f.run_text(run_id, "status"), "cancelled");
}

}  // namespace
}  // namespace quorvanta
