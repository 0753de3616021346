/*
 * Handles the form posts that add, import, recategorise and delete receipt lines and match a
 * receipt to a transaction. Each handler takes its ids from the path and does its writes inside a
 * function passed to commit_or_flash, which returns the success sentence or throws
 * ValidationError. Adding and importing both go through add_receipt_items, while the two
 * single-line actions load the row first and answer 404 when it is gone.
 */
#include "receipts/receipt_items_page.hpp"

#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/row_json.hpp"
#include "core/text.hpp"
#include "ledger/categories/categories.hpp"
#include "ledger/transactions/transaction_splits.hpp"
#include "receipts/receipt_item_csv.hpp"
#include "receipts/receipt_item_writer.hpp"
#include "receipts/receipt_records.hpp"
#include "receipts/store/receipt_store.hpp"
#include "shell/audit.hpp"
#include "web/app.hpp"

namespace quorvanta::receipts {

namespace {

using web::RequestContext;
using web::Response;

/// The index-th value of a repeated form field, or the empty text.
std::string list_value(const std::vector<std::string>& values, std::size_t index) {
    return index < values.size() ? values[index] : std::string();
}

// With items_anchor set, the link points at the item list instead of the top of the receipt page.
std::string receipt_url(RequestContext& ctx, std::int64_t receipt_id, bool items_anchor = false) {
    nlohmann::json args = {{"receipt_id", receipt_id}};
    if (items_anchor) args["_anchor"] = "receipt-items";
    return ctx.url_for("ledger.receipt_detail", args);
}

bool line_has_split(Db& db, std::int64_t item_id) {
    return !db.scalar("SELECT 1 FROM transaction_splits WHERE receipt_item_id = :id LIMIT 1",
                      {{":id", item_id}})
                .is_null();
}

Response add_items(RequestContext& ctx) {
    const std::int64_t receipt_id = ctx.view_arg_int("receipt_id");
    // The order is tied to the column numbers 0 to 8 used below; moving a name here means
    // renumbering there.
    const char* fields[] = {"item_name",       "item_sku",           "item_category",
                            "item_quantity",   "item_quantity_unit", "item_unit_price",
                            "item_line_total", "item_size_value",    "item_size_unit"};
    std::vector<std::vector<std::string>> columns;
    std::size_t rows = 0;
    // The longest column sets the number of lines. With three names and two SKUs, the third line
    // gets an empty SKU instead of being lost.
    for (const char* name : fields) {
        columns.push_back(ctx.form_values(name));
        rows = std::max(rows, columns.back().size());
    }
    std::vector<ItemInput> items;
    for (std::size_t i = 0; i < rows; ++i) {
        ItemInput item;
        item.name = list_value(columns[0], i);
        item.sku = list_value(columns[1], i);
        item.category = list_value(columns[2], i);
        // Set on every line, even one with no category chosen; the confidence of 1.0 is stored as
        // 10000 basis points.
        item.category_source = "manual entry";
        item.category_confidence = 1.0;
        item.quantity = list_value(columns[3], i);
        item.quantity_unit = list_value(columns[4], i);
        item.unit_price = list_value(columns[5], i);
        item.line_total = list_value(columns[6], i);
        item.size_value = list_value(columns[7], i);
        item.size_unit = list_value(columns[8], i);
        items.push_back(std::move(item));
    }
    return ctx.commit_or_flash(receipt_url(ctx, receipt_id), [&](Db& db) {
        const int added = add_receipt_items(db, receipt_id, items, false, "manual");
        // Zero comes back when every name is blank or every line is already on the receipt, and
        // both cases are reported as nothing entered.
        if (added == 0) throw ValidationError("Enter at least one item.");
        return "Added " + std::to_string(added) +
               (added == 1 ? " receipt item." : " receipt items.");
    });
}

Response import_items(RequestContext& ctx) {
    const std::int64_t receipt_id = ctx.view_arg_int("receipt_id");
    const auto& files = ctx.files();
    const auto found = files.find("item_file");
    return ctx.commit_or_flash(receipt_url(ctx, receipt_id), [&](Db& db) {
        // Browsers submit a file field with an empty filename when nothing was chosen, so a
        // present field alone does not prove there is a file.
        if (found == files.end() || found->second.filename.empty()) {
            throw ValidationError("Choose an item CSV file.");
        }
        // The cleaned name serves only for the extension test, which ignores case, so "ITEMS.CSV"
        // passes.
        const std::string safe = safe_filename(found->second.filename);
        if (!text::ascii_lower(safe).ends_with(".csv")) {
            throw ValidationError("Receipt item imports must be CSV files.");
        }
        const std::string& bytes = found->second.content;
        // The hash of the file's bytes is the fingerprint source. Importing the same file again
        // therefore adds nothing, while a file changed by even one byte gives all its lines new
        // fingerprints. Unlike the form action, a count of zero is reported as a success.
        const int added = add_receipt_items(db, receipt_id, parse_item_csv(bytes), false, "CSV",
                                            std::nullopt, crypto::sha256_hex(bytes));
        return "Imported " + std::to_string(added) + " receipt items.";
    });
}

Response match_receipt(RequestContext& ctx) {
    const std::int64_t receipt_id = ctx.view_arg_int("receipt_id");
    const std::int64_t transaction_id = ctx.view_arg_int("transaction_id");
    return ctx.commit_or_flash(receipt_url(ctx, receipt_id), [&](Db& db) {
        manually_link_receipt(db, receipt_id, transaction_id);
        return std::string(
            "Receipt and transaction matched; only the transaction counts as spending.");
    });
}

// Used to fetch a line's full row before a change, and again after it for the audit entry.
std::optional<Row> item_row(Db& db, std::int64_t item_id) {
    return db.query_one("SELECT * FROM receipt_items WHERE id = :id", {{":id", item_id}});
}

Response update_receipt_item_category(RequestContext& ctx) {
    const std::int64_t item_id = ctx.view_arg_int("item_id");
    // Read before the write function runs, because the receipt id is needed for the redirect and
    // the old row for the audit entry.
    const auto before = item_row(ctx.db(), item_id);
    if (!before) throw HttpError(404);
    const std::int64_t receipt_id = before->integer("receipt_id");
    const std::string wanted =
        text::casefold(text::trim(ctx.form_value("item_category").value_or("")));
    return ctx.commit_or_flash(receipt_url(ctx, receipt_id, true), [&](Db& db) {
        std::optional<Row> category;
        for (const auto& row : ledger::active_category_rows(db, /*include_transfers=*/false)) {
            // The first matching name is kept, even if a later one folds to the same text.
            if (!category && text::casefold(row.text("name")) == wanted) category = row;
        }
        // Blank input is refused separately, so it cannot match a category whose name is itself
        // blank.
        if (!category || wanted.empty()) {
            throw ValidationError("Choose an active spending category for this item.");
        }
        const std::int64_t category_id = category->integer("id");
        db.execute(
            R"sql(UPDATE receipt_items SET category_id = :c, category_source = 'manual correction',
                             category_confidence_basis_points = 10000 WHERE id = :id)sql",
            {{":c", category_id}, {":id", item_id}});
        // The item's split is given the same category in the same unit of work, so that line and
        // split do not drift apart.
        ledger::set_receipt_item_split_category(db, item_id, category_id);
        const std::string name = category->text("name");
        // The row is read again here, after the update, so the audit entry shows what was stored
        // and not what was asked for.
        record_audit(
            db, "price_observation", item_id, "category_changed", row_json(*before),
            row_json(*item_row(db, item_id)),
            "Receipt #" + std::to_string(receipt_id) + " item category changed to " + name + ".");
        return before->text("raw_name") + " categorized as " + name + ".";
    });
}

// The row loaded at the start is the only copy left once the delete has run, and the audit entry
// is written from it.
Response delete_receipt_item(RequestContext& ctx) {
    const std::int64_t item_id = ctx.view_arg_int("item_id");
    const auto before = item_row(ctx.db(), item_id);
    if (!before) throw HttpError(404);
    const std::int64_t receipt_id = before->integer("receipt_id");
    return ctx.commit_or_flash(receipt_url(ctx, receipt_id), [&](Db& db) {
        // Same rule as when all lines are replaced: a line used by a split cannot be removed, or
        // the split would point at nothing.
        if (line_has_split(db, item_id)) {
            throw ValidationError(
                "That receipt item is linked to a transaction split. Remove or change the split "
                "link first.");
        }
        db.execute("DELETE FROM receipt_items WHERE id = :id", {{":id", item_id}});
        record_audit(db, "price_observation", item_id, "deleted", row_json(*before), std::nullopt,
                     "Receipt #" + std::to_string(receipt_id) + " item evidence was deleted.");
        return std::string("Receipt item removed.");
    });
}

}  // namespace

// The names inside the path placeholders must match those the handlers pass to view_arg_int.
void register_receipt_items_page(web::Blueprint& ledger) {
    ledger.post("/receipts/<int:receipt_id>/items", "add_items", add_items);
    ledger.post("/receipts/<int:receipt_id>/items/import", "import_items", import_items);
    ledger.post("/receipts/<int:receipt_id>/match/<int:transaction_id>", "match_receipt",
                match_receipt);
    ledger.post("/receipt-items/<int:item_id>/category", "update_receipt_item_category",
                update_receipt_item_category);
    ledger.post("/receipt-items/<int:item_id>/delete", "delete_receipt_item", delete_receipt_item);
}

}  // namespace quorvanta::receipts
