/*
 * Handles the owner's form post that removes a receipt and its original file. The request passes
 * through two steps: a plan is made first, and only that plan is then carried out against the
 * receipt directory. Each refusal or failure caught here becomes a flashed error and a redirect,
 * while success leads to the receipt list, since the detail page no longer has a receipt to show.
 */
#include "receipts/deletion/receipt_deletion_page.hpp"

#include <system_error>

#include "core/text.hpp"
#include "receipts/deletion/receipt_deletion.hpp"
#include "web/app.hpp"

namespace quorvanta::receipts {

namespace {

using web::RequestContext;
using web::Response;

std::string contributions_outbox(RequestContext& ctx) {
    return ctx.url_for("ledger.cartwhistle_contributions") + "#outbox";
}

std::string success_sentence(const ReceiptDeletionResult& result) {
    switch (result.payment) {
        case ReceiptDeletionResult::Payment::deleted:
            return "Receipt and original file removed. Its pending receipt-created payment was "
                   "also removed.";
        case ReceiptDeletionResult::Payment::preserved:
            return "Receipt and original file removed. The linked ledger transaction was "
                   "preserved.";
        case ReceiptDeletionResult::Payment::none:
            // Leaves the switch so that the closing return serves this case and the function still
            // ends with a value for anything outside the three enumerators.
            break;
    }
    return "Receipt and original file removed. No ledger transaction was changed.";
}

/*
** Deletes the receipt once the owner typed DELETE. Refusals change nothing; a failure part way
** is rolled back with the file put back, and its sentence flashed.
*/
Response delete_receipt(RequestContext& ctx) {
    const std::int64_t receipt_id = ctx.view_arg_int("receipt_id");
    const std::string back = ctx.url_for("ledger.receipt_detail", {{"receipt_id", receipt_id}});
    // A missing field is read as empty text and refused like a wrong word. The comparison is
    // case-sensitive after trimming, so "delete" is refused. It runs before the database is
    // touched.
    if (text::trim(ctx.form_value("delete_confirmation").value_or("")) != "DELETE") {
        ctx.flash("error", "Type DELETE to confirm removal of the receipt and its original file.");
        return ctx.redirect(back);
    }
    Db& db = ctx.db();
    ReceiptDeletionPlan plan;
    try {
        plan = plan_receipt_deletion(db, receipt_id);
    } catch (const ActiveContributions& e) {
        // The redirect goes to the outbox rather than to the receipt, because that is where the
        // blocking contributions are listed.
        ctx.flash("error", e.what());
        return ctx.redirect(contributions_outbox(ctx));
    } catch (const ValidationError& e) {
        ctx.flash("error", e.what());
        return ctx.redirect(back);
    }
    ReceiptDeletionResult result;
    try {
        result = delete_planned_receipt(db, plan, ctx.config().path("RECEIPT_DIR"));
    } catch (const ValidationError& e) {
        ctx.flash("error", e.what());
        return ctx.redirect(back);
    } catch (const DbError& e) {
        ctx.flash("error", e.what());
        return ctx.redirect(back);
    } catch (const std::system_error& e) {
        ctx.flash("error", e.what());
        return ctx.redirect(back);
    }
    // The records are already gone at this point, so the message is an error but the redirect
    // still goes to the list, not to `back`.
    if (result.tombstone_left) {
        ctx.flash("error",
                  "Receipt records were removed, but an obscured temporary file could not be "
                  "erased. Check receipt storage or contact support.");
    } else {
        ctx.flash("success", success_sentence(result));
    }
    return ctx.redirect(ctx.url_for("ledger.receipts"));
}

}  // namespace

void register_receipt_deletion_page(web::Blueprint& ledger) {
    ledger.post("/receipts/<int:receipt_id>/delete", "delete_receipt", delete_receipt,
                {.lease = "receipt deletion"});
}

}  // namespace quorvanta::receipts
