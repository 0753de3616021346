#include "bank/pages/simplefin_actions.hpp"

#include <filesystem>
#include <string>
#include <system_error>

#include "bank/pages/bank_page_support.hpp"
#include "bank/simplefin_accounts.hpp"
#include "bank/simplefin_sync.hpp"
#include "core/text.hpp"
#include "web/app.hpp"

namespace quorvanta::bank {

namespace {

using web::RequestContext;
using web::Response;

std::string counted(std::int64_t n, std::string_view word) {
    return std::to_string(n) + " " + std::string(word) + (n == 1 ? "" : "s");
}

// "3 new transactions imported; 1 transaction already present; 2 linked to existing ledger
// entries", the activity part of the Sync now flash.
std::string sync_activity(const SimpleFinSyncResult& result) {
    std::string activity = result.imported > 0
                               ? counted(result.imported, "new transaction") + " imported"
                               : std::string("No new transactions");
    if (result.duplicates != 0) {
        activity += "; " + counted(result.duplicates, "transaction") + " already present";
    }
    if (result.matched != 0) {
        activity += "; " + std::to_string(result.matched) + " linked to existing ledger entries";
    }
    if (result.review != 0) activity += "; " + std::to_string(result.review) + " sent to review";
    return activity;
}

/*
** Claims the pasted Setup Token and discovers the accounts; the token itself is never stored,
** shown or logged, and only the access URL it yields is kept, encrypted. A discovery problem
** keeps the connection and makes the flash an error that says so.
*/
Response connect_simplefin(RequestContext& ctx) {
    const std::string back = bank_sync_redirect(ctx, "simplefin-sync");
    const std::string token = ctx.form_value("setup_token").value_or("");
    if (text::length(token) > MAX_SETUP_TOKEN_LENGTH) {
        ctx.flash("error", "The SimpleFIN Setup Token is too large.");
        return ctx.redirect(back);
    }
    ConnectResult result;
    const bool done = ctx.try_commit_or_flash([&](Db& db) {
        result = connect_simplefin_bridge(db, ctx.config(), token, simplefin_hooks(ctx));
        return std::string();
    });
    if (done) {
        const std::string found = "Connected SimpleFIN Bridge and found " +
                                  std::to_string(result.accounts) + " account(s).";
        if (result.warning.empty()) {
            ctx.flash("success", found);
        } else {
            ctx.flash("error", found + " Account discovery needs attention: " + result.warning);
        }
    }
    return ctx.redirect(back);
}

Response save_simplefin_account_mapping(RequestContext& ctx) {
    const std::string back = bank_sync_redirect(ctx, "simplefin-accounts");
    return ctx.commit_or_flash(back, [&](Db& db) {
        const std::string mode = ctx.form_value("sync_mode").value_or("import");
        const MappingResult result =
            map_simplefin_account(db, ctx.view_arg_int("account_id"),
                                  ctx.form_value("ledger_account_id").value_or(""), mode);
        if (!result.after) return std::string("SimpleFIN sync disabled for that account.");
        if (result.mode == "compare") {
            return std::string(
                "SimpleFIN comparison enabled; this connection will not import transactions.");
        }
        return std::string("SimpleFIN account import enabled.");
    });
}

/*
** Synchronises at once. The request's write lease covers the synchronisation's maintenance
** operation, which is told so instead of waiting for a lease of its own.
*/
Response sync_simplefin_now(RequestContext& ctx) {
    const std::string back = bank_sync_redirect(ctx, "simplefin-sync");
    SimpleFinSyncResult result;
    const bool done = ctx.try_commit_or_flash([&](Db& db) {
        result =
            sync_simplefin_connection(db, ctx.config(), ctx.view_arg_int("connection_id"), "manual",
                                      ctx.write_lease != nullptr, simplefin_hooks(ctx));
        return std::string();
    });
    if (done) {
        const bool worked = result.status == "success" || result.status == "partial";
        ctx.flash(worked ? "success" : "error", result.message + " " + sync_activity(result) + ".");
    }
    return ctx.redirect(back);
}

/*
** Removes the connection with its accounts and links (ledger rows stay). Once no connection is
** left, the machine-local credential key has nothing to open and is deleted too.
*/
Response remove_simplefin(RequestContext& ctx) {
    const std::string back = bank_sync_redirect(ctx, "simplefin-sync");
    RemoveResult removed;
    std::int64_t left = 0;
    const bool done = ctx.try_commit_or_flash([&](Db& db) {
        removed = remove_simplefin_connection(db, ctx.view_arg_int("connection_id"));
        left = db.scalar("SELECT COUNT(*) FROM simplefin_connections").as_int();
        return std::string();
    });
    if (!done) return ctx.redirect(back);
    std::string appendix;
    if (left == 0) {
        std::error_code ec;
        std::filesystem::remove(ctx.config().path("SIMPLEFIN_CREDENTIAL_KEY_PATH"), ec);
        if (ec) appendix = " The now-unused local encryption key could not be removed.";
    }
    ctx.flash(appendix.empty() ? "success" : "error",
              "Removed the local SimpleFIN setup for " + removed.label +
                  ". Previously imported transactions were preserved." + appendix);
    return ctx.redirect(back);
}

}  // namespace

void register_simplefin_actions(web::Blueprint& ledger) {
    ledger.post("/bank-sync/simplefin/connect", "connect_simplefin", connect_simplefin,
                bank_sync_policy("connect SimpleFIN"));
    ledger.post("/bank-sync/simplefin/accounts/<int:account_id>/mapping",
                "save_simplefin_account_mapping", save_simplefin_account_mapping,
                bank_sync_policy("change SimpleFIN account mapping"));
    ledger.post("/bank-sync/simplefin/connections/<int:connection_id>/sync", "sync_simplefin_now",
                sync_simplefin_now, bank_sync_policy());
    ledger.post("/bank-sync/simplefin/connections/<int:connection_id>/remove", "remove_simplefin",
                remove_simplefin, bank_sync_policy("remove SimpleFIN connection"));
}

}  // namespace quorvanta::bank
