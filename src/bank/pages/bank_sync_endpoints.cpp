/*
 * Answers two status polls with JSON and one approval with a redirect. Each poll first settles
 * stale runs and commits, so these GET requests can write, and what they report is read after
 * that. The approval runs its import through commit_supervised and touches the downloaded file
 * only when that reports a commit.
 */
#include "bank/pages/bank_sync_endpoints.hpp"

#include <nlohmann/json.hpp>
#include <string>
#include <system_error>

#include "bank/browser/browser_runs.hpp"
#include "bank/pages/bank_page_support.hpp"
#include "bank/pages/supervised_import.hpp"
#include "web/app.hpp"

namespace quorvanta::bank {

namespace {

using nlohmann::json;
using web::RequestContext;
using web::Response;

// Finishes runs whose worker died; the polls that find them commit what they changed.
void recover(Db& db) {
    recover_stale_runs(db);
    db.commit();
}

Response uncached(Response response) {
    // A stored reply would keep showing the poll an old status.
    response.set_header("Cache-Control", "no-store");
    return response;
}

Response bank_sync_status(RequestContext& ctx) {
    Db& db = ctx.db();
    recover(db);
    const auto run = find_run(db, ctx.view_arg_int("run_id"));
    // Answered as JSON with a 404 status, so the poll can read the reason in the body.
    if (!run) return uncached(ctx.json({{"error", "That sync run no longer exists."}}, 404));
    return uncached(ctx.json({{"id", run->id},
                              {"status", run->status},
                              {"message", run->message},
                              {"action_count", run->action_count}}));
}

Response discover_extension_state(RequestContext& ctx) {
    Db& db = ctx.db();
    recover(db);
    const auto run = active_discover_run(db);
    // Without an active run only "active" is sent, with a normal status, so a reader must test it
    // before using the other members.
    if (!run) return uncached(ctx.json({{"active", false}}));
    return uncached(ctx.json(
        {{"active", true}, {"run_id", run->id}, {"mode", run->mode}, {"status", run->status}}));
}

/*
** Imports a downloaded file once the owner approves it. The file is removed only after the
** import is committed; when it cannot be removed the import still stands and the owner is told.
*/
Response import_bank_sync_run(RequestContext& ctx) {
    const std::int64_t run_id = ctx.view_arg_int("run_id");
    // Tested ahead of the import so that an unknown id is answered with 404 and not with a flashed
    // message and a redirect.
    if (!find_run(ctx.db(), run_id)) throw HttpError(404);
    // Filled inside the work, because commit_supervised passes back only whether it committed. It
    // holds a result only when done is true.
    ApprovedImport approved;
    const bool done = commit_supervised(ctx, [&](Db& db) {
        approved = import_downloaded_run(db, ctx.config(), run_id);
        // Empty text keeps commit_supervised from flashing; the summary with the counts follows
        // below.
        return std::string();
    });
    if (done) {
        std::error_code ec;
        // This form reports failure through the code instead of throwing, since the import can no
        // longer be undone. A file that is already gone is not an error and gives no warning.
        std::filesystem::remove(approved.file, ec);
        ctx.flash("success",
                  "Imported " + std::to_string(approved.imported) + "; merged " +
                      std::to_string(approved.matched) + " overlaps; queued " +
                      std::to_string(approved.review) + " for review; ignored " +
                      std::to_string(approved.duplicates) + " duplicates; automatically resolved " +
                      std::to_string(approved.transfers_resolved) + " transfer side(s).");
        if (ec) {
            ctx.flash("warning",
                      "The imported file could not be removed from the sync folder; delete " +
                          approved.file.filename().string() + " there by hand.");
        }
    }
    return ctx.redirect(bank_sync_back(ctx));
}

}  // namespace

void register_bank_sync_endpoints(web::Blueprint& ledger) {
    ledger.get("/bank-sync/runs/<int:run_id>/status", "bank_sync_status", bank_sync_status,
               bank_sync_policy());
    ledger.get("/bank-sync/extension/discover/state", "discover_extension_state",
               discover_extension_state, bank_sync_policy());
    // The import is the one route here that names a lease.
    ledger.post("/bank-sync/runs/<int:run_id>/import", "import_bank_sync_run", import_bank_sync_run,
                bank_sync_policy("approve supervised bank import"));
}

}  // namespace quorvanta::bank
