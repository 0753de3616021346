/*
 * Handles the two split forms of the receipt page. Each handler takes the receipt id from the
 * route, answers 404 when there is no such receipt row, and then hands commit_or_flash a return
 * address with a callback that does the split and returns the success sentence. The splitting
 * itself is left to the functions those callbacks call. register_splits_page ties both handlers to
 * their POST routes.
 */
#include "receipts/splits/splits_page.hpp"

#include <charconv>

#include "core/errors.hpp"
#include "receipts/receipt_links.hpp"
#include "receipts/splits/receipt_item_split.hpp"
#include "receipts/splits/split_preview.hpp"
#include "web/app.hpp"

namespace quorvanta::receipts {

namespace {

using web::RequestContext;
using web::Response;

constexpr std::string_view ITEMS_CHANGED =
    "The receipt items changed; reload the page and try again.";

// The result keeps the order and the count of the form values, because one bad value refuses the
// whole list instead of being skipped. The item form sends two lists, and a skipped entry would
// shift one against the other.
std::vector<std::int64_t> ids_of(const std::vector<std::string>& values) {
    std::vector<std::int64_t> ids;
    for (const std::string& value : values) {
        std::int64_t id = 0;
        const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), id);
        // from_chars stops at the first character it cannot use, so "12x" gives 12 without an
        // error and only the end check refuses it. An empty or overflowing value sets the error
        // instead.
        if (error != std::errc() || end != value.data() + value.size()) {
            throw ValidationError(std::string(ITEMS_CHANGED));
        }
        ids.push_back(id);
    }
    return ids;
}

Response save_receipt_item_split(RequestContext& ctx) {
    const std::int64_t receipt_id = ctx.view_arg_int("receipt_id");
    if (!receipt_row(ctx.db(), receipt_id)) throw HttpError(404);
    const std::string back = ctx.url_for(
        "ledger.receipt_detail", {{"receipt_id", receipt_id}, {"_anchor", "receipt-items"}});
    return ctx.commit_or_flash(back, [&](Db& db) {
        save_receipt_item_breakdown(db, receipt_id, ids_of(ctx.form_values("receipt_item_id")),
                                    ids_of(ctx.form_values("receipt_item_category_id")));
        return std::string(
            "Receipt item breakdown saved; tax, discounts, and fees were allocated "
            "proportionally.");
    });
}

Response apply_receipt_suggested_split_action(RequestContext& ctx) {
    const std::int64_t receipt_id = ctx.view_arg_int("receipt_id");
    if (!receipt_row(ctx.db(), receipt_id)) throw HttpError(404);
    return ctx.commit_or_flash(
        ctx.url_for("ledger.receipt_detail", {{"receipt_id", receipt_id}}), [&](Db& db) {
            apply_receipt_suggested_split(db, receipt_id);
            return std::string(
                "The reviewed receipt-note split was applied to the linked payment.");
        });
}

}  // namespace

void register_splits_page(web::Blueprint& ledger) {
    ledger.post("/receipts/<int:receipt_id>/item-split", "save_receipt_item_split",
                save_receipt_item_split);
    ledger.post("/receipts/<int:receipt_id>/suggested-split", "apply_receipt_suggested_split",
                apply_receipt_suggested_split_action);
}

}  // namespace quorvanta::receipts
