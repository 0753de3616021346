/*
 * Turns form posts into calls on the functions that save commitments and accept or return
 * occurrences. Each handler settles its return address, then gives ctx.commit_or_flash a lambda
 * that writes through the Db it receives and returns the success text; refusals leave the lambda
 * as ValidationError. Handlers that take an id from the route look for the row first and answer
 * 404 when there is none. Form values pass on as raw text, because trimming, parsing and defaults
 * belong to the functions that write.
 */
#include "ledger/recurring/recurring_page.hpp"

#include <nlohmann/json.hpp>

#include "core/errors.hpp"
#include "ledger/recurring/recurring_reviews.hpp"
#include "shell/filters.hpp"
#include "shell/route_helpers.hpp"
#include "web/app.hpp"

namespace quorvanta::ledger {

namespace {

using web::RequestContext;
using web::Response;

// Acceptances come from the quality inbox and go back there unless the form names a page.
constexpr std::string_view QUALITY_INBOX_ADDRESS = "/quality";

// A field absent from the post reads as empty text, so later checks treat missing and blank alike.
std::string field(RequestContext& ctx, const std::string& name) {
    return ctx.form_value(name).value_or("");
}

std::string reconciliation_view(RequestContext& ctx, std::string_view anchor) {
    return ctx.url_for("ledger.accounts_and_reconciliation",
                       {{"view", "reconciliation"}, {"_anchor", anchor}});
}

// Nothing is checked here: a blank status stays blank and becomes "active" only in
// save_recurring_commitment.
RecurringCommitmentForm commitment_form(RequestContext& ctx) {
    RecurringCommitmentForm form;
    form.name = field(ctx, "name");
    form.merchant_pattern = field(ctx, "merchant_pattern");
    form.category_id = field(ctx, "category_id");
    form.account_id = field(ctx, "account_id");
    form.direction = field(ctx, "direction");
    form.cadence = field(ctx, "cadence");
    form.start_date = field(ctx, "start_date");
    form.end_date = field(ctx, "end_date");
    form.expected_amount = field(ctx, "expected_amount");
    form.tolerance = field(ctx, "tolerance");
    form.due_day = field(ctx, "due_day");
    form.status = field(ctx, "status");
    form.notes = field(ctx, "notes");
    return form;
}

// Without an id this creates a commitment, with one it updates that row.
Response save_commitment(RequestContext& ctx, std::optional<std::int64_t> id) {
    return ctx.commit_or_flash(reconciliation_view(ctx, "recurring-commitments"), [&](Db& db) {
        save_recurring_commitment(db, id, commitment_form(ctx));
        return std::string("Recurring activity saved.");
    });
}

Response create_recurring_commitment(RequestContext& ctx) {
    return save_commitment(ctx, std::nullopt);
}

Response update_recurring_commitment(RequestContext& ctx) {
    const std::int64_t id = ctx.view_arg_int("commitment_id");
    // SELECT 1 yields null only when no row has the id, so an outdated address gets a 404 before
    // the form is read.
    if (ctx.db()
            .scalar("SELECT 1 FROM recurring_commitments WHERE id = :id", {{":id", id}})
            .is_null()) {
        throw HttpError(404);
    }
    return save_commitment(ctx, id);
}

Response accept_occurrence(RequestContext& ctx) {
    const std::string back = safe_return_url(ctx.form_value("return_to"), QUALITY_INBOX_ADDRESS);
    const QualityIssueLookup& find = ctx.app().service<RecurringIssueLookup>().find;
    return ctx.commit_or_flash(back, [&](Db& db) {
        // The form supplies only the key, fingerprint and reason; the commitment, date and
        // candidate come from the looked-up issue. With no lookup set, the issue stays empty and
        // the acceptance is refused.
        std::optional<RecurringIssue> issue;
        if (find) issue = find(db, field(ctx, "issue_key"), field(ctx, "fingerprint"));
        const AcceptedOccurrence accepted =
            ledger::accept_recurring_occurrence(db, issue, field(ctx, "reason"));
        // The first seven characters of the date are its month: "2025-03-15" passes "2025-03" to
        // month_name.
        return accepted.commitment_name + " for " +
               filters::month_name(accepted.expected_date.substr(0, 7)) +
               " marked covered. The standing schedule is unchanged.";
    });
}

Response delete_occurrence_review(RequestContext& ctx) {
    const std::int64_t id = ctx.view_arg_int("review_id");
    if (ctx.db()
            .scalar("SELECT 1 FROM recurring_occurrence_reviews WHERE id = :id", {{":id", id}})
            .is_null()) {
        throw HttpError(404);
    }
    return ctx.commit_or_flash(reconciliation_view(ctx, "recurring-occurrence-reviews"),
                               [&](Db& db) {
                                   delete_recurring_occurrence_review(db, id);
                                   return std::string(
                                       "That occurrence will be reviewed against the recurring "
                                       "schedule again.");
                               });
}

}  // namespace

// The placeholder names in these routes must match the ones the handlers read with view_arg_int,
// commitment_id and review_id.
void register_recurring_page(web::Blueprint& ledger) {
    ledger.post("/recurring-commitments", "create_recurring_commitment",
                create_recurring_commitment);
    ledger.post("/recurring-commitments/<int:commitment_id>", "update_recurring_commitment",
                update_recurring_commitment);
    ledger.post("/recurring-occurrences/accept", "accept_recurring_occurrence", accept_occurrence);
    ledger.post("/recurring-occurrence-reviews/<int:review_id>/delete",
                "delete_recurring_occurrence_review", delete_occurrence_review);
}

}  // namespace quorvanta::ledger
