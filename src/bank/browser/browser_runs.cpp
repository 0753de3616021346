/*
 * Carries a supervised run through its states in the database and checks the file it downloads.
 * create_run inserts it as launching, record_worker_pid ties it to a process, and cancellation,
 * stale-run recovery, failure or import moves it on; several of these steps also update the owning
 * connection. The rule behind create_run is that at most one run is active across all connections.
 * Only create_run commits or rolls back; the other functions leave that to the caller. A
 * downloaded file goes through safe_download_path first, and read_download then takes the path it
 * returned.
 */
#include "bank/browser/browser_runs.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "bank/browser/bank_sync_worker.hpp"
#include "bank/browser/browser_banks.hpp"
#include "bank/browser/browser_connections.hpp"
#include "bank/browser/download_paths.hpp"
#include "core/posix_file.hpp"
#include "core/text.hpp"

namespace quorvanta::bank {

namespace fs = std::filesystem;

namespace {

// The active states as SQL; the same list as ACTIVE_RUN_STATUSES.
#define ACTIVE_STATES \
    "('launching', 'awaiting_user', 'recording', 'replaying', 'finishing', 'cancel_requested')"

constexpr const char* RECALIBRATE =
    "This saved sync path predates Quorvanta's semantic safety checks. Choose Recalibrate and "
    "demonstrate the export again.";
// Used twice for one event: as the run's message and as the connection's last error.
constexpr const char* ABANDONED =
    "Recovered an abandoned supervised sync; its worker is no longer running.";

// Callers append their own WHERE or ORDER BY, starting with a space. Only two connection columns
// are selected, because both tables have columns such as id and status whose names would clash.
constexpr const char* RUN_SELECT = R"sql(
    SELECT r.*, c.institution AS institution, c.account_label AS account_label
    FROM bank_sync_runs r JOIN bank_sync_connections c ON c.id = r.connection_id)sql";

std::string stamp(clock::TimePoint at) { return clock::sql_timestamp(at); }

// Needs a row from RUN_SELECT, since the institution and the account label come from the join and
// not from the run table.
BrowserRun run_of(const Row& row) {
    BrowserRun r;
    r.id = row.integer("id");
    r.connection_id = row.integer("connection_id");
    r.mode = row.text("mode");
    r.trigger = row.text("trigger");
    r.status = row.text("status");
    r.message = row.text("message");
    r.downloaded_path = row["downloaded_path"].opt_text();
    r.original_filename = row["original_filename"].opt_text();
    r.action_count = row.integer("action_count");
    r.worker_pid = row["worker_pid"].opt_int();
    r.heartbeat_at = row["heartbeat_at"].opt_text();
    r.started_at = row.text("started_at");
    r.finished_at = row["finished_at"].opt_text();
    r.imported_at = row["imported_at"].opt_text();
    r.institution = row.text("institution");
    r.account_label = row.text("account_label");
    return r;
}

nlohmann::json optional_json(const std::optional<std::string>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json();
}

// A process id alone proves nothing, because the system reuses ids; the check also looks for this
// run's id on the command line. A run with no recorded process id counts as not running.
bool worker_running(const BrowserRun& run) {
    return run.worker_pid && worker_process_is_current(*run.worker_pid, run.id);
}

// Moves a run from the state it was read in to a finished one; the worker may have moved it on
// meanwhile, in which case nothing changes.
bool finish_run(Db& db, const BrowserRun& run, std::string_view status, std::string_view message,
                const std::string& now) {
    // If the run was read as replaying and the worker has since written finishing, the status test
    // matches no row and the result is false. Callers then leave the connection alone too.
    db.execute(R"sql(
        UPDATE bank_sync_runs SET status = :status, message = :message, finished_at = :now
        WHERE id = :id AND status = :was)sql",
               {{":status", status},
                {":message", message},
                {":now", now},
                {":id", run.id},
                {":was", run.status}});
    return db.changes() > 0;
}

// An empty `last_error` clears the error shown for the connection.
void set_connection_state(Db& db, std::int64_t connection_id, std::string_view status,
                          std::string_view last_error, const std::string& now) {
    db.execute(
        R"sql(
        UPDATE bank_sync_connections SET status = :status, last_error = :error, updated_at = :now
        WHERE id = :id)sql",
        {{":status", status}, {":error", last_error}, {":now", now}, {":id", connection_id}});
}

// True when `path` lies strictly below `root`, compared component by component.
bool lies_inside(const fs::path& path, const fs::path& root) {
    // Comparing whole components avoids the mistake of a text prefix: with root /data/dl, the path
    // /data/dl2/a.csv fails at dl2 against dl, although the strings begin alike. The root itself
    // is refused as well, because no component is left over.
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty()) continue;  // a trailing separator
        if (p == path.end() || *p != *r) return false;
    }
    return p != path.end();
}

// Every test of location ends in this one message, so the owner sees the same sentence whichever
// test refused the path.
[[noreturn]] void outside() {
    throw ValidationError("The downloaded file is outside Quorvanta's sync directory.");
}

}  // namespace

ActiveBankSyncRunError::ActiveBankSyncRunError(std::int64_t run_id)
    : ValidationError("Supervised sync run #" + std::to_string(run_id) + " is already active."),
      run_id_(run_id) {}

nlohmann::json run_json(const BrowserRun& r) {
    return {{"id", r.id},
            {"connection_id", r.connection_id},
            {"mode", r.mode},
            {"trigger", r.trigger},
            {"status", r.status},
            {"message", r.message},
            {"downloaded_path", optional_json(r.downloaded_path)},
            {"original_filename", optional_json(r.original_filename)},
            {"action_count", r.action_count},
            {"worker_pid", r.worker_pid ? nlohmann::json(*r.worker_pid) : nlohmann::json()},
            {"heartbeat_at", optional_json(r.heartbeat_at)},
            {"started_at", r.started_at},
            {"finished_at", optional_json(r.finished_at)},
            {"imported_at", optional_json(r.imported_at)},
            {"institution", r.institution},
            {"account_label", r.account_label}};
}

std::int64_t create_run(Db& db, std::int64_t connection_id, bool force_calibrate,
                        std::string_view trigger, std::optional<clock::TimePoint> scheduled_at) {
    if (trigger != "manual" && trigger != "scheduled") {
        throw ValidationError("Choose a supported bank sync trigger.");
    }
    const bool scheduled = trigger == "scheduled";
    // Recovery runs first so that a run whose worker has died does not block the new one.
    recover_stale_runs(db);
    // A transaction cannot start inside another. This commit makes the recovery permanent,
    // together with anything the caller had pending, even if the new run is refused below.
    if (db.in_transaction()) db.commit();

    // Taking the write lock at once keeps other writers out between the check for an active run
    // and the insert.
    db.begin_immediate();
    try {
        if (const auto active = active_run_id(db)) throw ActiveBankSyncRunError(*active);
        const auto connection = find_connection(db, connection_id);
        if (!connection) throw ValidationError("That bank connection no longer exists.");
        const BrowserBank& bank = institution_config(connection->institution);

        // Stays 0 when calibration is forced or the browser is native, so the saved path is then
        // neither decoded nor checked for age.
        std::size_t actions = 0;
        if (!force_calibrate && !bank.uses_native_browser) {
            actions = decode_macro(connection->macro_json).size();
            // An empty path is not refused here; it leads to calibration instead.
            if (actions > 0 && macro_requires_recalibration(connection->macro_json)) {
                throw ValidationError(RECALIBRATE);
            }
        }
        // Three recorded actions make the run a replay. With no actions, a guided institution that
        // was imported before also replays, while one never imported calibrates.
        const bool routine =
            actions > 0 || (!bank.guided_strategy.empty() && connection->last_sync_at);
        const std::string mode = force_calibrate || !routine ? "calibrate" : "replay";
        // A scheduled run has nobody to demonstrate the export, so it must be a replay; forcing
        // calibration on it is refused too.
        if (scheduled && mode != "replay") {
            throw ValidationError("Complete one successful supervised sync before scheduling it.");
        }

        const clock::TimePoint now = clock::now();
        // The insert itself re-checks that no run is active, so the guard holds even for a
        // writer that never took the immediate transaction.
        db.execute(R"sql(
            INSERT INTO bank_sync_runs (connection_id, mode, "trigger", status, message,
                                        started_at)
            SELECT :connection, :mode, :trigger, 'launching', :message, :now
            WHERE NOT EXISTS (SELECT 1 FROM bank_sync_runs WHERE status IN )sql" ACTIVE_STATES ")",
                   {{":connection", connection_id},
                    {":mode", mode},
                    {":trigger", trigger},
                    {":message", scheduled ? "Starting scheduled read-only sync…"
                                           : "Opening the dedicated secure browser…"},
                    {":now", stamp(now)}});
        // No inserted row means another run is active. The number falls back to 0 if that run can
        // no longer be found.
        if (db.changes() == 0) throw ActiveBankSyncRunError(active_run_id(db).value_or(0));
        // Read only after the row count has shown an insert; otherwise this would be the id of
        // some earlier row.
        const std::int64_t run_id = db.last_insert_rowid();
        // The planned time is stored when given: a 09:00 slot started at 09:07 is recorded as
        // 09:00, and the start time serves only without one.
        if (scheduled) {
            db.execute(R"sql(
                UPDATE bank_sync_connections SET last_scheduled_at = :at, updated_at = :now
                WHERE id = :id)sql",
                       {{":at", stamp(scheduled_at.value_or(now))},
                        {":now", stamp(now)},
                        {":id", connection_id}});
        }
        db.commit();
        return run_id;
    } catch (...) {
        // Undoes the insert and the schedule update together, then passes the original error on.
        db.rollback();
        throw;
    }
}

std::optional<BrowserRun> find_run(Db& db, std::int64_t run_id) {
    const auto row = db.query_one(std::string(RUN_SELECT) + " WHERE r.id = :id", {{":id", run_id}});
    if (!row) return std::nullopt;
    return run_of(*row);
}

std::vector<BrowserRun> recent_runs(Db& db, int limit) {
    std::vector<BrowserRun> out;
    for (const Row& row : db.query(std::string(RUN_SELECT) + " ORDER BY r.id DESC LIMIT :limit",
                                   {{":limit", limit}})) {
        out.push_back(run_of(row));
    }
    return out;
}

std::optional<std::int64_t> active_run_id(Db& db) {
    // The state list is joined to the query as adjacent string literals at compile time, so it has
    // to remain a literal macro.
    return db
        .scalar("SELECT id FROM bank_sync_runs WHERE status IN " ACTIVE_STATES
                " ORDER BY id DESC LIMIT 1")
        .opt_int();
}

bool connection_has_active_run(Db& db, std::int64_t connection_id) {
    return !db.scalar(
                  "SELECT 1 FROM bank_sync_runs WHERE connection_id = :id AND status "
                  "IN " ACTIVE_STATES " LIMIT 1",
                  {{":id", connection_id}})
                .is_null();
}

// The list leaves out cancel_requested, so a run being closed is not returned here although
// active_run_id still counts it.
std::optional<BrowserRun> active_discover_run(Db& db) {
    const auto row = db.query_one(std::string(RUN_SELECT) + R"sql(
        WHERE c.institution = 'discover'
          AND r.status IN ('launching', 'awaiting_user', 'recording', 'replaying', 'finishing')
        ORDER BY r.id DESC LIMIT 1)sql");
    if (!row) return std::nullopt;
    return run_of(*row);
}

std::vector<std::int64_t> recover_stale_runs(Db& db, int stale_after_seconds,
                                             std::optional<clock::TimePoint> now) {
    const clock::TimePoint at = now.value_or(clock::now());
    const std::string now_text = stamp(at);
    // The runs are collected before any update, so each keeps the status it was read in, which the
    // guarded updates below compare against.
    std::vector<BrowserRun> active;
    for (const Row& row :
         db.query(std::string(RUN_SELECT) + " WHERE r.status IN " ACTIVE_STATES " ORDER BY r.id")) {
        active.push_back(run_of(row));
    }
    std::vector<std::int64_t> finished;
    for (const BrowserRun& run : active) {
        // A worker that never sent a heartbeat is measured from the start of its run.
        const std::string& seen = run.heartbeat_at ? *run.heartbeat_at : run.started_at;
        // A time that cannot be parsed becomes the clock's epoch, which makes the run stale
        // instead of leaving it active for good.
        const clock::TimePoint last = clock::parse_iso(seen).value_or(clock::TimePoint{});
        // With a limit of 90, a silence of 89 seconds is skipped and one of exactly 90 is handled.
        if (at - last < std::chrono::seconds(stale_after_seconds)) continue;

        // worker_running comes first because it proves that a process id is present. If the
        // process exits before the signal, kill fails and the run is finished below. A signalled
        // run is not reported as finished: its heartbeat stays old, so a later call closes it as
        // cancelled once the worker is gone.
        if (worker_running(run) && ::kill(static_cast<pid_t>(*run.worker_pid), SIGTERM) == 0) {
            db.execute(R"sql(
                UPDATE bank_sync_runs SET status = 'cancel_requested', message = :message
                WHERE id = :id AND status = :was)sql",
                       {{":message", "The stale supervised worker was asked to stop safely."},
                        {":id", run.id},
                        {":was", run.status}});
            continue;
        }
        // A run that was asked to stop ends as cancelled and leaves its connection ready; any
        // other ends as failed and puts the error on the connection.
        if (run.status == "cancel_requested") {
            if (!finish_run(db, run, "cancelled",
                            "Cancellation completed after the supervised worker stopped.",
                            now_text)) {
                continue;
            }
            set_connection_state(db, run.connection_id, "ready", "", now_text);
        } else {
            if (!finish_run(db, run, "failed", ABANDONED, now_text)) continue;
            set_connection_state(db, run.connection_id, "error", ABANDONED, now_text);
        }
        finished.push_back(run.id);
    }
    return finished;
}

bool finalize_cancel_if_worker_stopped(Db& db, std::int64_t run_id) {
    const auto run = find_run(db, run_id);
    // Returns false while the worker still runs, so this can be called repeatedly until the
    // process has gone.
    if (!run || run->status != "cancel_requested" || worker_running(*run)) return false;
    const std::string now = stamp(clock::now());
    if (!finish_run(db, *run, "cancelled",
                    "Cancellation completed; no supervised worker was running.", now)) {
        return false;
    }
    set_connection_state(db, run->connection_id, "ready", "", now);
    return true;
}

CancelOutcome cancel_run(Db& db, std::int64_t run_id) {
    const auto run = find_run(db, run_id);
    if (!run || !is_active_run_status(run->status)) return CancelOutcome::not_active;
    // The states are tested again in the update because the run may have ended since it was read.
    db.execute(R"sql(
        UPDATE bank_sync_runs SET status = 'cancel_requested', message = :message
        WHERE id = :id AND status IN )sql" ACTIVE_STATES,
               {{":message", "Closing the supervised browser…"}, {":id", run_id}});
    if (db.changes() == 0) return CancelOutcome::not_active;
    // The finalizer reads the run afresh and so sees cancel_requested. A run with no live worker
    // is cancelled at once; otherwise the request stays for the worker or a later call.
    return finalize_cancel_if_worker_stopped(db, run_id) ? CancelOutcome::cancelled
                                                         : CancelOutcome::requested;
}

// Until this is stored, cancellation and recovery treat the run as having no worker.
void record_worker_pid(Db& db, std::int64_t run_id, pid_t pid) {
    db.execute("UPDATE bank_sync_runs SET worker_pid = :pid WHERE id = :id",
               {{":pid", static_cast<std::int64_t>(pid)}, {":id", run_id}});
}

std::string launch_failure_text(std::string_view failure, std::string_view fallback) {
    // Invalid bytes are dealt with first, then white space is collapsed so that it does not use up
    // the limit of 500. Text that ends up empty gives way to the fallback.
    std::string text = text::cut(text::collapse_whitespace(text::sanitize_utf8(failure)), 500);
    return text.empty() ? std::string(fallback) : text;
}

// Unlike finish_run this does not test the current state, and it leaves the connection's row
// unchanged.
void fail_run(Db& db, std::int64_t run_id, std::string_view message) {
    db.execute(R"sql(
        UPDATE bank_sync_runs SET status = 'failed', message = :message, finished_at = :now
        WHERE id = :id)sql",
               {{":message", message}, {":now", stamp(clock::now())}, {":id", run_id}});
}

void mark_run_imported(Db& db, std::int64_t run_id, std::string_view message) {
    const std::string now = stamp(clock::now());
    db.execute(R"sql(
        UPDATE bank_sync_runs SET status = 'imported', message = :message, imported_at = :now
        WHERE id = :id)sql",
               {{":message", message}, {":now", now}, {":id", run_id}});
    // Setting last_sync_at is what lets a guided connection replay on its next run. The connection
    // is found through the run, so an unknown run id changes nothing.
    db.execute(R"sql(
        UPDATE bank_sync_connections
        SET status = 'ready', last_sync_at = :now, last_error = '', updated_at = :now
        WHERE id = (SELECT connection_id FROM bank_sync_runs WHERE id = :id))sql",
               {{":now", now}, {":id", run_id}});
}

// The path is checked twice: as written, with dot components folded, and again with links
// resolved. The first test turns /data/dl/../x.csv into /data/x.csv and refuses it; the second
// catches a linked folder inside the root that leads elsewhere.
fs::path safe_download_path(const std::optional<std::string>& path, const fs::path& download_root) {
    if (!path || path->empty()) throw ValidationError("This sync run has no downloaded file.");
    std::error_code ec;
    const fs::path root = fs::absolute(download_root, ec).lexically_normal();
    const fs::path given = fs::absolute(fs::path(*path), ec).lexically_normal();
    if (ec || !lies_inside(given, root)) outside();
    // A link is never a file the worker left: refuse it wherever it points.
    if (fs::is_symlink(fs::symlink_status(given, ec))) outside();
    // The root is resolved too, because it may itself be reached through a link and the two paths
    // would then not compare.
    const fs::path resolved_root = fs::weakly_canonical(root, ec);
    if (ec) outside();
    // The weak form accepts a path whose last parts do not exist, so a missing file gets its own
    // message further down.
    const fs::path resolved = fs::weakly_canonical(given, ec);
    if (ec || !lies_inside(resolved, resolved_root)) outside();

    // Only the last suffix counts, in lower case: EXPORT.CSV passes as .csv, while export.csv.zip
    // is refused as .zip.
    const std::string suffix = text::ascii_lower(resolved.extension().string());
    bool supported = false;
    for (std::string_view allowed : SUPPORTED_DOWNLOAD_SUFFIXES) supported |= suffix == allowed;
    if (!supported) throw ValidationError("The downloaded file type is not supported.");
    if (!fs::is_regular_file(fs::symlink_status(resolved, ec))) {
        throw ValidationError("The downloaded file is missing.");
    }
    return resolved;
}

std::string read_download(const fs::path& checked_path) {
    std::error_code ec;
    // O_NOFOLLOW makes the open fail if the file was replaced by a link after the path was
    // checked.
    posix_file::Fd fd = posix_file::open_file(checked_path, O_RDONLY | O_NOFOLLOW, 0, ec);
    struct stat info {};
    // The type is taken from the open descriptor, not the path, so the file tested is the one that
    // is read. A folder can be opened for reading too, hence the regular-file test.
    if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        throw ValidationError("The downloaded file is missing.");
    }
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            // A signal interrupted the read before any data arrived, so it is simply repeated. Any
            // other error discards the bytes gathered so far; an empty file gives an empty string.
            if (errno == EINTR) continue;
            throw ValidationError("The downloaded file is missing.");
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
}

}  // namespace quorvanta::bank
