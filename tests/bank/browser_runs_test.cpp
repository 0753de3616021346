/*
 * Calls the connection and run functions directly on a fixture database and checks stored rows,
 * messages and returned ids after each step. Runs are followed from creation to failure,
 * cancellation, stale recovery or import, with the clock pinned where ages and stamps are
 * compared. Where a live worker matters, FakeWorkerProcess supplies a real process with the run id
 * on its command line, because a stored pid alone does not prove that the worker is still that
 * run's. The remaining tests settle which download paths are accepted and what survives the
 * deletion of a connection.
 */
#include "bank/browser/browser_runs.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "bank/browser/bank_sync_worker.hpp"
#include "bank/browser/browser_connections.hpp"
#include "browser_fixture.hpp"
#include "core/errors.hpp"
#include "support/pinned_clock.hpp"

namespace quorvanta {
namespace {

namespace fs = std::filesystem;

// Turns a refusal into its sentence so that tables can compare it, with an empty string meaning
// the work was accepted. Only ValidationError is caught here; an unrelated exception escapes and
// fails the test.
template <class Work>
std::string refusal(Work&& work) {
    try {
        work();
        return "";
    } catch (const ValidationError& e) {
        return e.what();
    }
}

TEST(BrowserConnections, CreationChecksTheInstitutionAndTheAccountName) {
    BrowserFixture f;
    // A name of blanks counts as no name, and 121 characters is one past the limit. The creation
    // further down with exactly 120 shows that the limit itself is allowed.
    const std::pair<std::pair<const char*, std::string>, const char*> cases[] = {
        {{"chase", "Checking"}, "Choose a supported supervised-sync institution."},
        {{"ally", " \t "}, "Give this connection a Quorvanta account name."},
        {{"ally", std::string(121, 'a')}, "Account name must be 120 characters or fewer."},
    };
    for (const auto& [input, sentence] : cases) {
        EXPECT_EQ(refusal([&] { bank::create_connection(f.db(), input.first, input.second); }),
                  sentence)
            << input.first;
    }
    // Blanks at the ends are trimmed and inner runs shrink to one space, so "  Joint   Checking "
    // is stored as "Joint Checking".
    const auto ally = bank::create_connection(f.db(), "ally", "  Joint   Checking ", true);
    const auto discover = bank::create_connection(f.db(), "discover", std::string(120, 'd'), true);
    // The test has not committed anything itself, so this shows that create_connection finishes
    // its own transaction.
    EXPECT_FALSE(f.db().in_transaction());
    EXPECT_EQ(f.connection_text(ally, "account_label"), "Joint Checking");
    EXPECT_EQ(f.connection_text(ally, "auto_import"), "1");
    // The owner's own Firefox never imports by itself.
    EXPECT_EQ(f.connection_text(discover, "auto_import"), "0");
    EXPECT_EQ(f.connection_text(discover, "status"), "needs_setup");
}

TEST(BrowserConnections, RoutinePathNeedsAStrictPathOrAGuidedImport) {
    BrowserFixture f;
    // This path has a kind, selector and label but no fingerprint, which is what makes it too old
    // to replay.
    const std::string legacy = R"([{"kind": "click", "selector": "#a", "label": "Download"}])";
    const std::string once = "2001-01-01 00:00:00";
    struct Case {
        const char* institution;
        std::string macro;
        std::optional<std::string> last_sync;
        bool routine;
        bool recalibrate;
    };
    // For venmo a strict path is enough without any import. For ally an empty path becomes routine
    // once an import has happened, but a path without fingerprints blocks it even then and asks
    // for recalibration. The bank_of_america row shows that a strict path alone does not suffice
    // everywhere, and an unknown institution is refused even with both a path and an import.
    const Case cases[] = {
        {"venmo", "[]", std::nullopt, false, false},
        {"venmo", BrowserFixture::export_path(), std::nullopt, true, false},
        {"venmo", legacy, once, false, true},
        {"ally", "[]", std::nullopt, false, false},
        {"ally", "[]", once, true, false},
        {"ally", legacy, once, false, true},
        {"discover", "[]", std::nullopt, false, false},
        {"discover", legacy, once, true, false},  // the saved path of the own browser is unused
        {"bank_of_america", BrowserFixture::export_path(), std::nullopt, false, false},
        {"unknown_bank", BrowserFixture::export_path(), once, false, false},
    };
    for (const Case& c : cases) {
        const auto connection =
            bank::find_connection(f.db(), f.connection(c.institution, c.macro, c.last_sync));
        EXPECT_EQ(bank::connection_has_routine_path(*connection), c.routine)
            << c.institution << " " << c.macro;
        EXPECT_EQ(bank::connection_needs_recalibration(*connection), c.recalibrate)
            << c.institution << " " << c.macro;
    }
}

TEST(BrowserRuns, CreationPicksTheModeAndRefusesWhatCannotRun) {
    // With the clock pinned, started_at can be compared with an exact stamp.
    PinnedClock pinned(PINNED_AT);
    BrowserFixture f;
    const auto fresh = f.connection("venmo");
    const auto taught = f.connection("venmo", BrowserFixture::export_path(2));
    const auto legacy =
        f.connection("venmo", R"([{"kind": "click", "selector": "#a", "label": "Download"}])");

    EXPECT_EQ(refusal([&] { bank::create_run(f.db(), taught, false, "cron"); }),
              "Choose a supported bank sync trigger.");
    EXPECT_EQ(refusal([&] { bank::create_run(f.db(), 999); }),
              "That bank connection no longer exists.");
    EXPECT_EQ(refusal([&] { bank::create_run(f.db(), legacy); }),
              "This saved sync path predates Quorvanta's semantic safety checks. Choose "
              "Recalibrate and demonstrate the export again.");
    EXPECT_EQ(refusal([&] { bank::create_run(f.db(), fresh, false, "scheduled"); }),
              "Complete one successful supervised sync before scheduling it.");
    // Four refusals have been thrown by now, and none may leave a transaction open on the
    // connection that the rest of the test uses.
    EXPECT_FALSE(f.db().in_transaction());

    // This connection has neither a saved path nor an earlier import, so there is nothing to
    // replay and the run calibrates.
    const auto first = bank::create_run(f.db(), fresh);
    EXPECT_EQ(f.run_text(first, "mode"), "calibrate");
    EXPECT_EQ(f.run_text(first, "status"), "launching");
    EXPECT_EQ(f.run_text(first, "message"), "Opening the dedicated secure browser…");
    EXPECT_EQ(f.run_text(first, "started_at"), PINNED_STAMP);
    // The limit of one active run spans all connections: taught could replay, yet the run on fresh
    // blocks it. The exception is caught by its own type because it also carries the id of the
    // blocking run.
    try {
        bank::create_run(f.db(), taught);
        ADD_FAILURE() << "a second run started";
    } catch (const bank::ActiveBankSyncRunError& e) {
        EXPECT_EQ(e.run_id(), first);
        EXPECT_EQ(std::string(e.what()),
                  "Supervised sync run #" + std::to_string(first) + " is already active.");
    }
    // Ending the run frees the single active place; otherwise the scheduled creation below would
    // be refused as well.
    bank::fail_run(f.db(), first, "done");
    f.db().commit();

    // The time passed in is what gets stored as last_scheduled_at, not the pinned clock:
    // 01:00:00+00:00 becomes "2001-02-03 01:00:00".
    const auto scheduled = bank::create_run(f.db(), taught, false, "scheduled",
                                            *clock::parse_iso("2001-02-03T01:00:00+00:00"));
    EXPECT_EQ(f.run_text(scheduled, "mode"), "replay");
    EXPECT_EQ(f.run_text(scheduled, "trigger"), "scheduled");
    EXPECT_EQ(f.run_text(scheduled, "message"), "Starting scheduled read-only sync…");
    EXPECT_EQ(f.connection_text(taught, "last_scheduled_at"), "2001-02-03 01:00:00");
    bank::fail_run(f.db(), scheduled, "done");
    f.db().commit();

    // Forcing calibration ignores even a path that could not replay.
    EXPECT_EQ(f.run_text(bank::create_run(f.db(), legacy, true), "mode"), "calibrate");
}

TEST(BrowserRuns, TwoStartersRacingGetOneRunAndOneRefusal) {
    BrowserFixture f;
    const auto a = f.connection("venmo", BrowserFixture::export_path());
    const auto b = f.connection("ally", BrowserFixture::export_path());
    for (int round = 0; round < 8; ++round) {
        std::atomic<int> ready{0};
        std::atomic<int> started{0};
        std::atomic<int> refused{0};
        const auto starter = [&](std::int64_t connection_id) {
            // Each thread opens its own connection, so the exclusion has to come from the database
            // and not from a shared object.
            auto db = f.profile().db();
            ++ready;
            // Both threads spin until the other has its connection open. They then enter
            // create_run almost together, which a plain thread start would not ensure.
            while (ready.load() < 2) {
            }
            try {
                bank::create_run(*db, connection_id);
                ++started;
            } catch (const bank::ActiveBankSyncRunError&) {
                // The outcome is counted here and checked after the joins. An exception of another
                // type would leave the thread function and end the whole test program.
                ++refused;
            }
        };
        std::thread first(starter, a);
        std::thread second(starter, b);
        first.join();
        second.join();
        EXPECT_EQ(started.load(), 1) << "round " << round;
        EXPECT_EQ(refused.load(), 1) << "round " << round;
        // Ending the round's run lets the next round start with nothing active. The rows stay, so
        // eight rounds must leave exactly eight, which also shows that a refused starter inserts
        // none.
        f.db().execute("UPDATE bank_sync_runs SET status = 'failed'");
        f.db().commit();
    }
    EXPECT_EQ(f.db().scalar("SELECT COUNT(*) FROM bank_sync_runs").as_int(), 8);
}

// A process whose command line is a worker's for `run_id`; killed and reaped at the end.
class FakeWorkerProcess {
public:
    // The arguments after the shell's script text do not affect the loop, but they appear in
    // /proc/<pid>/cmdline the way a worker's would. With named set to false only the program name
    // differs, so a test can show that the run id alone is not enough.
    explicit FakeWorkerProcess(std::int64_t run_id, bool named = true) {
        pid_ = fork();
        if (pid_ == 0) {
            const std::string id = std::to_string(run_id);
            const char* name = named ? "quorvanta_app.bank_sync_worker" : "some_other_program";
            execl("/bin/sh", "sh", "-c", "while :; do sleep 0.1; done", name, "--run-id",
                  id.c_str(), nullptr);
            // Reached only if the exec fails. _exit ends the forked copy without running the test
            // program's exit handlers or destructors a second time.
            _exit(127);
        }
        // Wait until the exec has replaced the command line.
        for (int i = 0; i < 500; ++i) {
            std::ifstream cmdline("/proc/" + std::to_string(pid_) + "/cmdline");
            std::string text((std::istreambuf_iterator<char>(cmdline)), {});
            if (text.find("--run-id") != std::string::npos) break;
            usleep(10000);
        }
    }
    ~FakeWorkerProcess() { stop(); }
    pid_t pid() const { return pid_; }
    /// Ends it; returns the signal that ended it.
    int stop() {
        // A pid of zero or below must never reach kill: 0 would signal this process group and -1
        // every process it may signal. After wait() has reaped the child this returns the signal
        // seen then, so the destructor does no harm to a reused pid.
        if (pid_ <= 0) return signal_;
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = 0;
        return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }
    /// Waits for it to end by itself (within five seconds); returns the signal that ended it.
    int wait() {
        int status = 0;
        for (int i = 0; i < 500; ++i) {
            // WNOHANG makes waitpid return at once while the child still runs, so the loop can
            // give up after 500 tries of 10 ms. The pid is cleared on success because it may be
            // reused from then on.
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = 0;
                signal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
                return signal_;
            }
            usleep(10000);
        }
        // A child that did not end in time is killed here, so the caller sees SIGKILL and a check
        // for SIGTERM fails instead of hanging.
        return stop();
    }

private:
    // Zero means there is no child left to kill or reap.
    pid_t pid_ = 0;
    int signal_ = 0;
};

TEST(WorkerIdentity, OnlyTheRunsOwnLiveWorkerCounts) {
    FakeWorkerProcess worker(41);
    // It carries the same run id but another program name, so only the name can tell it from the
    // worker.
    FakeWorkerProcess other_program(41, false);
    EXPECT_TRUE(bank::worker_process_is_current(worker.pid(), 41));
    EXPECT_FALSE(bank::worker_process_is_current(worker.pid(), 4));  // another run's worker
    EXPECT_FALSE(
        bank::worker_process_is_current(worker.pid(), 411));  // a run id that only begins so
    EXPECT_FALSE(bank::worker_process_is_current(other_program.pid(), 41));
    // This process is alive but has no worker arguments. The two values after it are not process
    // ids at all, and the system calls give them special meanings.
    EXPECT_FALSE(bank::worker_process_is_current(getpid(), 41));
    EXPECT_FALSE(bank::worker_process_is_current(0, 41));
    EXPECT_FALSE(bank::worker_process_is_current(-1, 41));

    // A worker that has finished but is not yet reaped no longer counts.
    const pid_t pid = worker.pid();
    // The signal is sent without a waitpid, which leaves the process as a zombie until the fixture
    // object is destroyed. In /proc/<pid>/stat the state letter follows the bracketed command
    // name, hence the search for ") Z".
    kill(pid, SIGKILL);
    for (int i = 0; i < 500; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        if (text.find(") Z") != std::string::npos) break;
        usleep(10000);
    }
    // A zombie still answers a plain existence check, so the identity check has to look further
    // than whether the pid exists.
    EXPECT_FALSE(bank::worker_process_is_current(pid, 41));
}

TEST(StaleRuns, QuietRunsAreFinishedOrTheirWorkersAskedToStop) {
    PinnedClock pinned("2001-02-03T04:05:06+00:00");
    BrowserFixture f;
    const auto c1 = f.connection("venmo");
    const auto c2 = f.connection("ally");
    const auto c3 = f.connection("merrill_edge");
    // Heartbeats 89 and 90 seconds old, a cancellation whose worker is gone, and no heartbeat
    // with an unreadable start.
    const auto fresh = f.run(c1, "replaying", "2001-02-03 04:03:37");
    const auto quiet = f.run(c2, "recording", "2001-02-03 04:03:36");
    const auto cancelling = f.run(c3, "cancel_requested", std::nullopt, std::nullopt);
    // A start that cannot be parsed gives no age. Such a run is recovered all the same, so a
    // damaged stamp cannot keep it active.
    const auto unreadable = f.run(c1, "launching", std::nullopt, std::nullopt, "yesterday");
    // Its heartbeat is far older than the limit, but the status is no longer an active one, so age
    // does not matter.
    const auto done = f.run(c1, "downloaded", "2000-01-01 00:00:00");

    // The default limit applies. At 04:05:06 a heartbeat of 04:03:37 is 89 seconds old and left
    // alone, while 04:03:36 is 90 seconds old and already stale, so the limit is inclusive.
    const auto finished = bank::recover_stale_runs(f.db());
    f.db().commit();
    EXPECT_EQ(finished, (std::vector<std::int64_t>{quiet, cancelling, unreadable}));
    EXPECT_EQ(f.run_text(fresh, "status"), "replaying");
    EXPECT_EQ(f.run_text(quiet, "status"), "failed");
    EXPECT_EQ(f.run_text(quiet, "message"),
              "Recovered an abandoned supervised sync; its worker is no longer running.");
    EXPECT_EQ(f.run_text(quiet, "finished_at"), PINNED_STAMP);
    EXPECT_EQ(f.connection_text(c2, "status"), "error");
    EXPECT_EQ(f.connection_text(c2, "last_error"),
              "Recovered an abandoned supervised sync; its worker is no longer running.");
    // A run that was being cancelled ends as cancelled and leaves its connection ready, whereas an
    // abandoned run fails and puts its connection in error.
    EXPECT_EQ(f.run_text(cancelling, "status"), "cancelled");
    EXPECT_EQ(f.run_text(cancelling, "message"),
              "Cancellation completed after the supervised worker stopped.");
    EXPECT_EQ(f.connection_text(c3, "status"), "ready");
    EXPECT_EQ(f.run_text(unreadable, "status"), "failed");
    EXPECT_EQ(f.run_text(done, "status"), "downloaded");
    // Finished runs stay finished.
    EXPECT_TRUE(bank::recover_stale_runs(f.db()).empty());
}

TEST(StaleRuns, AStaleWorkerThatStillRunsGetsTheTerminationSignal) {
    PinnedClock pinned(PINNED_AT);
    BrowserFixture f;
    const auto connection = f.connection("venmo");
    const std::int64_t run_id = f.run(connection, "replaying", "2001-02-03 04:00:00");
    FakeWorkerProcess worker(run_id);
    // A process that is not this run's worker under a recorded pid is never signalled.
    FakeWorkerProcess stranger(run_id + 100);
    // The recorded pid is alive and even belongs to a worker, but one for another run id. This run
    // therefore counts as having no worker and is finished at once.
    const auto other = f.run(f.connection("ally"), "launching", std::nullopt, stranger.pid());
    // The process needs the run id on its command line and the row needs the pid, so the row is
    // inserted first and completed once the process exists.
    f.db().execute("UPDATE bank_sync_runs SET worker_pid = :pid WHERE id = :id",
                   {{":pid", worker.pid()}, {":id", run_id}});
    f.db().commit();

    // Only the run without a worker of its own is returned as finished. The other is merely moved
    // to cancel_requested while its process still has to stop.
    EXPECT_EQ(bank::recover_stale_runs(f.db()), std::vector<std::int64_t>{other});
    f.db().commit();
    EXPECT_EQ(f.run_text(run_id, "status"), "cancel_requested");
    EXPECT_EQ(f.run_text(run_id, "message"),
              "The stale supervised worker was asked to stop safely.");
    // SIGTERM shows that recovery ended the worker, since stop() would report SIGKILL. The wait
    // also reaps it, so the next recovery finds no worker.
    EXPECT_EQ(worker.wait(), SIGTERM);
    EXPECT_TRUE(bank::worker_process_is_current(stranger.pid(), run_id + 100));

    // Once the worker is gone the requested cancellation completes.
    EXPECT_EQ(bank::recover_stale_runs(f.db()), std::vector<std::int64_t>{run_id});
    EXPECT_EQ(f.run_text(run_id, "status"), "cancelled");
}

TEST(BrowserRuns, CancellationFinishesAtOnceOnlyWithoutAWorker) {
    BrowserFixture f;
    const auto connection = f.connection("venmo");
    // No pid is recorded for this run, so there is nothing to wait for and cancelling completes in
    // one step.
    const auto idle = f.run(connection, "awaiting_user");
    EXPECT_EQ(bank::cancel_run(f.db(), idle), bank::CancelOutcome::cancelled);
    EXPECT_EQ(f.run_text(idle, "message"),
              "Cancellation completed; no supervised worker was running.");
    EXPECT_EQ(f.connection_text(connection, "status"), "ready");
    // Cancelling a finished run gives the same answer as cancelling an id that does not exist.
    EXPECT_EQ(bank::cancel_run(f.db(), idle), bank::CancelOutcome::not_active);
    EXPECT_EQ(bank::cancel_run(f.db(), 999), bank::CancelOutcome::not_active);

    const auto live = f.run(connection, "recording");
    FakeWorkerProcess worker(live);
    // From here the run has a live process under its own id, which turns the same cancel call into
    // a request.
    bank::record_worker_pid(f.db(), live, worker.pid());
    EXPECT_EQ(bank::cancel_run(f.db(), live), bank::CancelOutcome::requested);
    EXPECT_EQ(f.run_text(live, "status"), "cancel_requested");
    EXPECT_EQ(f.run_text(live, "message"), "Closing the supervised browser…");
    // While the worker lives this returns false and the run stays at cancel_requested. After
    // stop() has killed and reaped the process, the same call completes the cancellation.
    EXPECT_FALSE(bank::finalize_cancel_if_worker_stopped(f.db(), live));
    worker.stop();
    EXPECT_TRUE(bank::finalize_cancel_if_worker_stopped(f.db(), live));
    EXPECT_EQ(f.run_text(live, "status"), "cancelled");
}

TEST(DownloadedFiles, OnlyRegularFilesOfASupportedTypeInsideTheFolderPass) {
    BrowserFixture f;
    const fs::path downloads = f.downloads();
    // This folder sits beside the download folder, so the ".." row below reaches a file that
    // really exists and is refused for its place, not for being absent.
    const fs::path outside_dir = f.profile().data_dir() / "elsewhere";
    fs::create_directories(outside_dir);
    fs::create_directories(downloads / "nested");
    fs::create_directories(downloads / "folder.csv");
    for (const fs::path& file :
         {downloads / "export.csv", downloads / "EXPORT.QFX", downloads / "nested" / "a.xlsx",
          downloads / "statement.pdf", outside_dir / "secret.csv"}) {
        std::ofstream(file) << "data";
    }
    fs::create_symlink(outside_dir / "secret.csv", downloads / "leaving.csv");
    // The target of this link lies inside the folder, yet the link is refused like the one that
    // leaves it: a download must be a file in its own right.
    fs::create_symlink(downloads / "export.csv", downloads / "alias.csv");
    fs::create_directory_symlink(outside_dir, downloads / "linked");
    // Opening a pipe for reading would block until a writer appeared, so it has to be turned away
    // before anything is read.
    mkfifo((downloads / "pipe.csv").c_str(), 0600);

    const std::string outside = "The downloaded file is outside Quorvanta's sync directory.";
    // An upper case extension passes, and so does a file in a nested folder. The folder and the
    // pipe have a supported extension but are not regular files, and are reported as missing. The
    // download folder itself counts as outside, because only something within it can be a
    // download.
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {(downloads / "export.csv").string(), ""},
        {(downloads / "EXPORT.QFX").string(), ""},
        {(downloads / "nested" / "a.xlsx").string(), ""},
        {std::nullopt, "This sync run has no downloaded file."},
        {std::string(), "This sync run has no downloaded file."},
        {(downloads / "statement.pdf").string(), "The downloaded file type is not supported."},
        {(downloads / "absent.csv").string(), "The downloaded file is missing."},
        {(downloads / "folder.csv").string(), "The downloaded file is missing."},
        {(downloads / "pipe.csv").string(), "The downloaded file is missing."},
        {(outside_dir / "secret.csv").string(), outside},
        {(downloads / ".." / "elsewhere" / "secret.csv").string(), outside},
        {downloads.string(), outside},
        {(downloads / "leaving.csv").string(), outside},
        {(downloads / "alias.csv").string(), outside},
        {(downloads / "linked" / "secret.csv").string(), outside},
    };
    for (const auto& [path, sentence] : cases) {
        EXPECT_EQ(refusal([&] { bank::safe_download_path(path, downloads); }), sentence)
            << path.value_or("<none>");
    }
    // The path returned by the check is what read_download takes, so the two are tried together.
    EXPECT_EQ(bank::read_download(
                  bank::safe_download_path((downloads / "export.csv").string(), downloads)),
              "data");
}

TEST(BrowserConnections, DeletionKeepsTheLedgerAndHandsBackOnlyCheckedFiles) {
    BrowserFixture f;
    const auto connection = f.connection("venmo");
    const auto active = f.run(connection, "recording");
    EXPECT_EQ(refusal([&] { bank::delete_connection(f.db(), connection, f.downloads()); }),
              "Cancel the active supervised browser before removing this connection.");
    // An active run blocks the deletion, so it is ended first. The finished runs seeded next do
    // not block it.
    bank::fail_run(f.db(), active, "stopped");

    const fs::path mine = f.downloads() / "export.csv";
    const fs::path foreign = f.profile().data_dir() / "finance-notes.csv";
    std::ofstream(mine) << "x";
    std::ofstream(foreign) << "x";
    const auto downloaded = f.run(connection, "downloaded");
    const auto tampered = f.run(connection, "downloaded");
    f.db().execute("UPDATE bank_sync_runs SET downloaded_path = :p WHERE id = :id",
                   {{":p", mine.string()}, {":id", downloaded}});
    // This row names a real file outside the download folder. Deletion must not hand it back, or
    // removing the returned files would delete something the sync never fetched.
    f.db().execute("UPDATE bank_sync_runs SET downloaded_path = :p WHERE id = :id",
                   {{":p", foreign.string()}, {":id", tampered}});
    // The ledger row names the institution and file only in its source text, so it can outlive the
    // connection.
    f.db().execute(R"sql(
        INSERT INTO transactions (external_id, posted_date, merchant, amount_cents, source)
        VALUES ('csv:1', '2001-02-01', 'Coffee', -300, 'supervised:venmo:export.csv'))sql");
    f.db().commit();

    // The call removes the rows but only returns the files. They are deleted after the commit, so
    // a rollback would not leave rows naming files that are already gone.
    const auto deleted = bank::delete_connection(f.db(), connection, f.downloads());
    f.db().commit();
    ASSERT_TRUE(deleted);
    EXPECT_EQ(deleted->connection.account_label, "Everyday Checking");
    EXPECT_EQ(deleted->files, std::vector<fs::path>{fs::weakly_canonical(mine)});
    EXPECT_EQ(bank::remove_downloaded_files(deleted->files), 1u);
    EXPECT_FALSE(fs::exists(mine));
    EXPECT_TRUE(fs::exists(foreign));
    EXPECT_EQ(f.db().scalar("SELECT COUNT(*) FROM bank_sync_runs").as_int(), 0);
    EXPECT_EQ(f.db().scalar("SELECT COUNT(*) FROM transactions").as_int(), 1);
    // The newest entry is the one the deletion wrote. It keeps the account label in before_json,
    // since the connection row can no longer be asked.
    const auto audit = f.db().query_one(
        "SELECT entity_type, action, details, before_json FROM audit_log ORDER BY id DESC LIMIT 1");
    ASSERT_TRUE(audit);
    EXPECT_EQ(audit->text("entity_type"), "bank_sync_connection");
    EXPECT_EQ(audit->text("action"), "deleted");
    EXPECT_NE(audit->text("before_json").find("\"account_label\": \"Everyday Checking\""),
              std::string::npos);
    // Deleting an id that is already gone yields an empty result and no exception.
    EXPECT_FALSE(bank::delete_connection(f.db(), connection, f.downloads()));
}

TEST(BrowserRuns, ApprovedImportReadiesTheConnection) {
    PinnedClock pinned(PINNED_AT);
    BrowserFixture f;
    const auto connection = f.connection("venmo");
    // Starting from an error makes the three connection checks below show a real change.
    f.db().execute("UPDATE bank_sync_connections SET status = 'error', last_error = 'old'");
    const auto run = f.run(connection, "downloaded");
    bank::mark_run_imported(f.db(), run, "Imported 1");
    f.db().commit();
    EXPECT_EQ(f.run_text(run, "status"), "imported");
    EXPECT_EQ(f.run_text(run, "imported_at"), PINNED_STAMP);
    EXPECT_EQ(f.connection_text(connection, "status"), "ready");
    // Other tests seed this same column to stand for an earlier import, which is what makes an
    // institution such as ally routine.
    EXPECT_EQ(f.connection_text(connection, "last_sync_at"), PINNED_STAMP);
    EXPECT_EQ(f.connection_text(connection, "last_error"), "");
    // Runs of whitespace, line breaks included, shrink to single spaces. If nothing is left the
    // fallback is used, and longer text is cut, here from 600 characters to 500.
    EXPECT_EQ(bank::launch_failure_text("  no\n such   file ", "fallback"), "no such file");
    EXPECT_EQ(bank::launch_failure_text(" \n", "fallback"), "fallback");
    EXPECT_EQ(bank::launch_failure_text(std::string(600, 'x'), "fallback").size(), 500u);
}

}  // namespace
}  // namespace quorvanta
