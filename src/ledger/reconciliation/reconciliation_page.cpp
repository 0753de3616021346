/*
 * Turns three form posts into ledger changes: closing a month, reopening a month and saving an
 * account statement. Each handler reads the route argument, then runs its work in a callback given
 * to commit_or_flash together with the page to return to. The callback makes the ledger call and
 * returns the message for the user.
 */
#include "ledger/reconciliation/reconciliation_page.hpp"

#include <nlohmann/json.hpp>

#include "core/errors.hpp"
#include "core/money.hpp"
#include "core/text.hpp"
#include "ledger/reconciliation/month_close.hpp"
#include "ledger/reconciliation/reconciliation.hpp"
#include "shell/audit.hpp"
#include "shell/route_helpers.hpp"
#include "web/app.hpp"

namespace quorvanta::ledger {

namespace {

using web::RequestContext;
using web::Response;

constexpr std::string_view MONTH_CLOSE_DEFAULT_RETURN = "/transactions";

// A field missing from the form reads the same as one left blank.
std::string field(RequestContext& ctx, const std::string& name) {
    return ctx.form_value(name).value_or("");
}

std::string month_return_url(RequestContext& ctx) {
    return safe_return_url(ctx.form_value("return_to"), MONTH_CLOSE_DEFAULT_RETURN);
}

Response close_ledger_month(RequestContext& ctx) {
    const std::string month = ctx.view_arg("month");
    return ctx.commit_or_flash(month_return_url(ctx), [&](Db& db) {
        // The month is closed before the audit row is written, so a refusal thrown by close_month
        // leaves no entry claiming it was closed.
        close_month(db, month);
        record_audit(db, "month", month, "closed", std::nullopt,
                     nlohmann::json{{"month", month}, {"status", "reconciled"}});
        return month + " is closed and now included in averages.";
    });
}

// The audit row is written also when the month was open: the owner's request is the event.
Response reopen_ledger_month(RequestContext& ctx) {
    const std::string month = ctx.view_arg("month");
    return ctx.commit_or_flash(month_return_url(ctx), [&](Db& db) {
        reopen_month(db, month);
        record_audit(db, "month", month, "reopened",
                     nlohmann::json{{"month", month}, {"status", "reconciled"}});
        return month + " was reopened and removed from averages.";
    });
}

// The sign is dropped, so a debt typed as -120.50 becomes 12050. This fits
// save_statement_reconciliation, which refuses negative balances.
std::int64_t balance_magnitude(RequestContext& ctx, const std::string& name) {
    const std::int64_t cents = *parse_money_cents(ctx.form_value(name), /*allow_blank=*/false);
    return cents < 0 ? -cents : cents;
}

Response reconcile_account_statement(RequestContext& ctx) {
    const std::int64_t account_id = ctx.view_arg_int("account_id");
    const std::string back =
        ctx.url_for("ledger.accounts_and_reconciliation",
                    {{"view", "reconciliation"}, {"_anchor", "statement-reconciliation"}});
    return ctx.commit_or_flash(back, [&](Db& db) {
        // Amounts are parsed inside the callback, before the save runs its own checks, so a bad
        // amount is reported ahead of a bad date or status.
        const std::int64_t opening = balance_magnitude(ctx, "opening_balance");
        const std::int64_t closing = balance_magnitude(ctx, "closing_balance");
        // This needs a named variable: the optional view passed below points into it and must stay
        // valid for the whole call. Blank coverage becomes no coverage instead of an invalid date.
        const std::string through = text::trim(field(ctx, "imported_through"));
        std::string status = text::trim(field(ctx, "status"));
        if (status.empty()) status = "draft";
        save_statement_reconciliation(
            db, account_id, field(ctx, "period_start"), field(ctx, "period_end"),
            through.empty() ? std::nullopt : std::optional<std::string_view>(through), opening,
            closing, status, "manual statement", field(ctx, "notes"));
        return std::string("Statement reconciliation saved.");
    });
}

}  // namespace

void register_reconciliation_page(web::Blueprint& ledger) {
    // The names in angle brackets must match those the handlers pass to view_arg and view_arg_int.
    ledger.post("/months/<month>/close", "close_ledger_month", close_ledger_month);
    ledger.post("/months/<month>/reopen", "reopen_ledger_month", reopen_ledger_month);
    ledger.post("/accounts/<int:account_id>/statements", "reconcile_account_statement",
                reconcile_account_statement);
}

}  // namespace quorvanta::ledger
