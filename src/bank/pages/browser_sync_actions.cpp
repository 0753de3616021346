/*
 * Handles the form posts that add, start, recalibrate, schedule, cancel and delete supervised
 * browser syncs, and the one that wipes the browser profile. Each handler hands its database work
 * to commit_supervised as a callback that returns text, then answers with a redirect. The handlers
 * that open a browser first create a run and then pass its id to launch_bank_worker. Path
 * arguments name the connection or run, and form fields carry the other choices. Work on
 * downloaded files waits until the callback is over, which is why the deletion handler keeps its
 * file list outside it.
 */
#include "bank/pages/browser_sync_actions.hpp"

#include <string>

#include "bank/browser/browser_banks.hpp"
#include "bank/browser/browser_connections.hpp"
#include "bank/browser/browser_runs.hpp"
#include "bank/browser/browser_schedules.hpp"
#include "bank/pages/bank_page_support.hpp"
#include "bank/pages/browser_profile_wipe.hpp"
#include "shell/audit.hpp"
#include "shell/route_helpers.hpp"
#include "shell/storage_security.hpp"
#include "web/app.hpp"

namespace quorvanta::bank {

namespace {

using web::RequestContext;
using web::Response;

// Only the deletion handler redirects here; the other handlers go where bank_sync_back(ctx) sends
// them.
std::string browser_sync_anchor(RequestContext& ctx) {
    return ctx.url_for("ledger.bank_sync", {{"_anchor", "browser-sync"}});
}

// The connection of the path, or 404.
BrowserConnection existing_connection(RequestContext& ctx) {
    auto connection = find_connection(ctx.db(), ctx.view_arg_int("connection_id"));
    if (!connection) throw HttpError(404);
    return *connection;
}

// A form's whole number; `refusal` when it is not one.
std::int64_t whole_number(RequestContext& ctx, const std::string& field, std::string_view fallback,
                          std::string_view refusal) {
    // The fallback replaces an absent field only, so a field sent empty is parsed as empty text.
    // The fallback goes through the same parser and must itself be a whole number. No range is
    // checked here: a monthday of 40 would go on to save_connection_schedule.
    const auto value = parse_whole_number(ctx.form_value(field).value_or(std::string(fallback)));
    if (!value) throw ValidationError(std::string(refusal));
    return *value;
}

/*
** Adds the connection (committed on its own, so it stays when the browser cannot start),
** creates a forced calibration run and starts the worker.
*/
Response add_bank_sync_connection(RequestContext& ctx) {
    commit_supervised(ctx, [&](Db& db) {
        const std::string institution = ctx.form_value("institution").value_or("");
        // The automatic import is on only when the field is exactly "yes"; an absent field reads
        // as empty text and so means off.
        const std::int64_t id =
            create_connection(db, institution, ctx.form_value("account_label").value_or(""),
                              ctx.form_value("auto_import").value_or("") == "yes");
        // This lookup gives a reference, so there is no null case here, unlike find_institution in
        // start_bank_sync.
        const BrowserBank& bank = institution_config(institution);
        // The run has to exist before the launch, because its id is what the worker is given.
        launch_bank_worker(ctx, create_run(db, id, /*force_calibrate=*/true));
        // From here on only the text differs. The native-browser case is tested first, so it would
        // win over the Venmo text if a bank matched both.
        if (bank.uses_native_browser) {
            return "Opening your normal Firefox. Log in to " + bank.name +
                   ", download transaction activity, and Quorvanta will capture the file from "
                   "Windows Downloads.";
        }
        if (bank.key == "venmo") {
            return std::string(
                "Opening Venmo Statements. Log in, leave the newest month selected, then teach "
                "Quorvanta only the Download CSV click.");
        }
        return std::string(
            "Opening the supervised browser. For Ally, log in and stop when the named account is "
            "visible; Quorvanta will attempt the export.");
    });
    return ctx.redirect(bank_sync_back(ctx));
}

// Starts an ordinary run: unlike the add and recalibrate handlers, it leaves out the argument that
// forces a calibration.
Response start_bank_sync(RequestContext& ctx) {
    commit_supervised(ctx, [&](Db& db) {
        const std::int64_t run = create_run(db, ctx.view_arg_int("connection_id"));
        const auto connection = find_connection(db, ctx.view_arg_int("connection_id"));
        // The bank is needed for the message only. A missing connection or an unknown institution
        // both give null, and the general text is returned instead of a failure.
        const BrowserBank* bank = connection ? find_institution(connection->institution) : nullptr;
        launch_bank_worker(ctx, run);
        if (bank && bank->uses_native_browser) {
            return "Normal Firefox opened. Download " + bank->name +
                   " transaction activity and Quorvanta will capture the file from Windows "
                   "Downloads.";
        }
        return std::string("Supervised browser launched. Log in or unlock Bitwarden if prompted.");
    });
    return ctx.redirect(bank_sync_back(ctx));
}

// Launches like start_bank_sync, but the true passed to create_run forces a calibration even for a
// connection that was calibrated before.
Response recalibrate_bank_sync(RequestContext& ctx) {
    commit_supervised(ctx, [&](Db& db) {
        launch_bank_worker(ctx, create_run(db, ctx.view_arg_int("connection_id"), true));
        return std::string("Calibration browser launched. Record a fresh read-only download path.");
    });
    return ctx.redirect(bank_sync_back(ctx));
}

// Sets the preference from the form and does not flip the stored value, so sending the same form
// twice leaves the same result. Anything but "yes" turns it off.
Response toggle_bank_sync_auto_import(RequestContext& ctx) {
    // Looked up before the write begins, so an unknown id ends in a 404 without reaching the
    // setter.
    const BrowserConnection connection = existing_connection(ctx);
    commit_supervised(ctx, [&](Db& db) {
        set_connection_auto_import(db, connection.id,
                                   ctx.form_value("enabled").value_or("") == "yes");
        return std::string("Automatic routine import preference updated.");
    });
    return ctx.redirect(bank_sync_back(ctx));
}

// Absent fields have defaults: cadence "off", weekday 0, monthday 1 and time 09:00. Both numbers
// are parsed whatever the cadence is, so a malformed weekday is refused even for a monthly
// schedule.
Response save_bank_sync_schedule(RequestContext& ctx) {
    commit_supervised(ctx, [&](Db& db) {
        const std::int64_t id = ctx.view_arg_int("connection_id");
        const std::int64_t weekday =
            whole_number(ctx, "weekday", "0", "Choose a valid weekday for weekly syncs.");
        const std::int64_t monthday =
            whole_number(ctx, "monthday", "1", "Monthly sync day must be between 1 and 28.");
        const ScheduleChange change =
            save_connection_schedule(db, id, ctx.form_value("cadence").value_or("off"), weekday,
                                     monthday, ctx.form_value("schedule_time").value_or("09:00"));
        // Written through the same db handle in the same callback as the schedule, with the values
        // from before and after the change.
        record_audit(db, "bank_sync_schedule", id, "updated", schedule_values_json(change.before),
                     schedule_values_json(change.after));
        // The message follows the schedule that the save returned, not the raw form value.
        if (change.after.cadence == "off")
            return std::string("Automatic bank sync schedule disabled.");
        std::string cadence = change.after.cadence;
        // Shifts one lowercase ASCII letter to uppercase: 'w' is 119, and 119 - 97 + 65 = 87 is
        // 'W', so "weekly" becomes "Weekly". It needs a non-empty cadence that starts with a to z.
        cadence[0] = static_cast<char>(cadence[0] - 'a' + 'A');
        return cadence + " automatic bank sync schedule saved.";
    });
    return ctx.redirect(bank_sync_back(ctx));
}

/*
** Deletes the connection and its run history; the downloaded files of its runs are removed
** only once the deletion is committed, and every imported ledger row stays.
*/
Response delete_bank_sync_connection(RequestContext& ctx) {
    // Called only for its 404; the returned connection is not used.
    existing_connection(ctx);
    // Declared outside the callback so that the paths survive until remove_downloaded_files runs.
    // It stays empty if the callback throws before filling it.
    std::vector<std::filesystem::path> files;
    commit_supervised(ctx, [&](Db& db) {
        auto deleted = delete_connection(db, ctx.view_arg_int("connection_id"),
                                         ctx.config().path("BANK_SYNC_DOWNLOAD_DIR"));
        // The connection can disappear between the first lookup and this deletion, so its absence
        // is checked again.
        if (!deleted) throw HttpError(404);
        files = std::move(deleted->files);
        return "Removed the browser-assisted sync for " + deleted->connection.account_label +
               ". Previously imported ledger transactions were preserved.";
    });
    remove_downloaded_files(files);
    return ctx.redirect(browser_sync_anchor(ctx));
}

// The callback returns empty text because success alone does not decide the message: cancel_run
// can complete and still report that the run was not active, which is shown as an error. The
// outcome is therefore carried out of the callback and turned into a flash afterwards.
Response cancel_bank_sync(RequestContext& ctx) {
    CancelOutcome outcome = CancelOutcome::not_active;
    const bool done = commit_supervised(ctx, [&](Db& db) {
        outcome = cancel_run(db, ctx.view_arg_int("run_id"));
        return std::string();
    });
    // Without a completed callback, outcome may still hold its starting value, so nothing is
    // flashed from it.
    if (done) {
        switch (outcome) {
            case CancelOutcome::cancelled:
                ctx.flash("success", "The supervised sync was cancelled.");
                break;
            case CancelOutcome::requested:
                ctx.flash("success", "The supervised browser is closing.");
                break;
            case CancelOutcome::not_active:
                ctx.flash("error", "That sync run is no longer active.");
                break;
        }
    }
    return ctx.redirect(bank_sync_back(ctx));
}

Response forget_bank_sync_browser(RequestContext& ctx) {
    commit_supervised(ctx, [&](Db& db) {
        // Must come before the wipe: throwing here keeps the profile directory from being removed
        // while a supervised browser is using it.
        if (active_run_id(db)) {
            throw ValidationError(
                "Cancel the active supervised browser before forgetting its profile.");
        }
        // This removes files on disk, which a database rollback would not bring back.
        wipe_browser_profile(ctx.app().service<shell::PrivateStoragePlatform>(),
                             ctx.config().path("BANK_SYNC_PROFILE_DIR"));
        return std::string(
            "Removed the dedicated browser profile, including bank sessions and the Bitwarden "
            "extension state. This cannot be undone.");
    });
    return ctx.redirect(bank_sync_back(ctx));
}

}  // namespace

// The names inside the path patterns must match the keys the handlers read with view_arg_int,
// "connection_id" and "run_id". Every route takes the same bank_sync_policy().
void register_browser_sync_actions(web::Blueprint& ledger) {
    ledger.post("/bank-sync/connections", "add_bank_sync_connection", add_bank_sync_connection,
                bank_sync_policy());
    ledger.post("/bank-sync/connections/<int:connection_id>/start", "start_bank_sync",
                start_bank_sync, bank_sync_policy());
    ledger.post("/bank-sync/connections/<int:connection_id>/recalibrate", "recalibrate_bank_sync",
                recalibrate_bank_sync, bank_sync_policy());
    ledger.post("/bank-sync/connections/<int:connection_id>/auto-import",
                "toggle_bank_sync_auto_import", toggle_bank_sync_auto_import, bank_sync_policy());
    ledger.post("/bank-sync/connections/<int:connection_id>/delete", "delete_bank_sync_connection",
                delete_bank_sync_connection, bank_sync_policy());
    ledger.post("/bank-sync/connections/<int:connection_id>/schedule", "save_bank_sync_schedule",
                save_bank_sync_schedule, bank_sync_policy());
    ledger.post("/bank-sync/runs/<int:run_id>/cancel", "cancel_bank_sync", cancel_bank_sync,
                bank_sync_policy());
    ledger.post("/bank-sync/forget-browser", "forget_bank_sync_browser", forget_bank_sync_browser,
                bank_sync_policy());
}

}  // namespace quorvanta::bank
