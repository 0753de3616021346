/*
 * Holds the steps that bank routes share: their access policy, the way back to the page, starting
 * a worker, and running work as one transaction. Both functions that write to the database end
 * their own transactions. launch_bank_worker records a failed start before it throws
 * BrowserSyncFileError, and commit_supervised turns that exception into a flashed message when the
 * launch happens inside its work.
 */
#include "bank/pages/bank_page_support.hpp"

#include <nlohmann/json.hpp>

#include "bank/browser/bank_sync_worker.hpp"
#include "bank/browser/browser_banks.hpp"
#include "bank/browser/browser_runs.hpp"
#include "shell/route_helpers.hpp"
#include "web/app.hpp"

namespace quorvanta::bank {

web::RoutePolicy bank_sync_policy(std::string_view lease) {
    return {.local_only = true,
            .local_only_refusal = std::string(BANK_SYNC_LOCAL_ONLY),
            .lease = std::string(lease)};
}

std::string bank_sync_redirect(web::RequestContext& ctx, std::string_view anchor) {
    nlohmann::json args = {{"_anchor", std::string(anchor)}};
    const std::string return_to = safe_return_to(ctx.form_value("return_to").value_or(""));
    if (!return_to.empty()) args["return_to"] = return_to;
    return ctx.url_for("ledger.bank_sync", args);
}

std::string bank_sync_back(web::RequestContext& ctx) { return ctx.url_for("ledger.bank_sync"); }

void blank_to_null(nlohmann::json& object, std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
        const auto found = object.find(key);
        // Absent members stay absent, and values that are not text are left alone.
        if (found != object.end() && found->is_string() &&
            found->get_ref<const std::string&>().empty()) {
            *found = nullptr;
        }
    }
}

void launch_bank_worker(web::RequestContext& ctx, std::int64_t run_id) {
    Db& db = ctx.db();
    const WorkerLauncher& launcher = ctx.app().service<BankSyncLauncher>().launch;
    try {
        const pid_t pid =
            launcher ? launcher(ctx.config(), run_id) : launch_worker(ctx.config(), run_id);
        record_worker_pid(db, run_id, pid);
        db.commit();
    } catch (const std::exception& e) {
        // Whatever stopped the start, the run must not stay "launching" with no worker.
        const std::string text =
            launch_failure_text(e.what(), "Could not launch the supervised browser.");
        // Drops everything uncommitted on this connection, so a run row not committed before the
        // call would be lost. The failure is then committed on its own and survives the rollback
        // that commit_supervised makes when it catches the throw.
        db.rollback();
        fail_run(db, run_id, text);
        db.commit();
        throw BrowserSyncFileError(text);
    }
}

bool commit_supervised(web::RequestContext& ctx, const std::function<std::string(Db&)>& work) {
    Db& db = ctx.db();
    std::string failure;
    try {
        std::string done = work(db);
        db.commit();
        if (!done.empty()) ctx.flash("success", done);
        return true;
    } catch (const ValidationError& e) {
        failure = e.what();
    } catch (const BrowserSyncFileError& e) {
        failure = e.what();
    } catch (const std::filesystem::filesystem_error& e) {
        // Shows only the file's name, which keeps the folders out of the message. Exceptions of
        // types not listed here pass through to the caller.
        failure = "A supervised-sync file could not be used: " + e.path1().filename().string() +
                  " (" + e.code().message() + ").";
    }
    db.rollback();
    ctx.flash("error", failure);
    return false;
}

const SimpleFinHooks& simplefin_hooks(web::RequestContext& ctx) {
    return ctx.app().service<SimpleFinHooks>();
}

}  // namespace quorvanta::bank
