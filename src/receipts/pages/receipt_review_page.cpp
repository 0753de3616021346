/*
 * Turns a receipt reader's stored draft into an editable form and writes the owner's decision
 * back. For display, receipt_review_view gathers the form values, action addresses, split editor
 * rows and preview; for posts, three handlers recategorize the linked payment, approve a draft or
 * discard it. Approval rebuilds the draft from the repeated form columns laid over the stored one,
 * matching them by position, so row order must survive the trip through the browser. Handlers
 * answer 404 for unknown ids first, then do their writes inside a commit_or_flash callback whose
 * returned sentence is the message for the owner.
 */
#include "receipts/pages/receipt_review_page.hpp"

#include <optional>

#include "core/errors.hpp"
#include "core/text.hpp"
#include "ledger/categories/categories.hpp"
#include "ledger/transactions/transaction_events.hpp"
#include "ledger/transactions/transaction_updates.hpp"
#include "receipts/analysis/draft_enrichment.hpp"
#include "receipts/drafts/receipt_extraction.hpp"
#include "receipts/reader_settings/receipt_providers.hpp"
#include "receipts/receipt_links.hpp"
#include "receipts/receipt_parsers.hpp"
#include "receipts/receipt_units.hpp"
#include "receipts/splits/receipt_item_split.hpp"
#include "shell/audit.hpp"
#include "shell/filters.hpp"

namespace quorvanta::receipts {

namespace {

using web::RequestContext;
using web::Response;

// Keyed by the outcome that approve_extraction returns. The sentence opens the message built in
// approve_receipt_extraction, so a new outcome needs a row here too.
const std::pair<std::string_view, std::string_view> APPROVAL_OUTCOMES[] = {
    {"matched", "The approved receipt matches its linked payment."},
    {"needs_review",
     "Receipt details were imported, but the payment relationship still needs review."},
    {"provisional", "Receipt details were imported and one provisional payment was created."},
    {"unmatched", "Receipt details were imported without adding a ledger transaction."},
};

std::string receipt_url(RequestContext& ctx, std::int64_t receipt_id) {
    return ctx.url_for("ledger.receipt_detail", {{"receipt_id", receipt_id}});
}

/// A trimmed text, null when empty.
nlohmann::json text_or_null(const std::string& value) {
    std::string trimmed = text::trim(value);
    return trimmed.empty() ? nlohmann::json() : nlohmann::json(std::move(trimmed));
}

/// The first of the texts that is not empty after trimming, else null.
nlohmann::json first_text(std::initializer_list<nlohmann::json> values) {
    // Order is priority: callers list the submitted text first, then the stored value, then a
    // default. Nulls and values of other JSON types are passed over, so a missing stored field
    // needs no check by the caller.
    for (const nlohmann::json& value : values) {
        if (value.is_string() && !text::trim(value.get<std::string>()).empty()) {
            return text::trim(value.get<std::string>());
        }
    }
    return nullptr;
}

// An amount that is not given becomes null rather than 0, which keeps "not on the receipt" apart
// from a real zero. The allow_zero flag goes to parse_cents, and a ValidationError raised there
// passes through to the caller.
nlohmann::json cents_or_null(const std::string& value, bool allow_zero) {
    const auto cents = parse_cents(value, /*required=*/false, allow_zero);
    return cents ? nlohmann::json(*cents) : nlohmann::json();
}

// Reads a key from JSON that may be null, of another type or lacking the key, and answers null in
// those cases. The result is a reference into the object, so the object must outlive it.
const nlohmann::json& member(const nlohmann::json& object, const char* name) {
    // Static, because a reference to it is returned and has to stay valid after the call.
    static const nlohmann::json none = nullptr;
    // Indexing a const JSON object with an absent key is undefined in nlohmann::json, so presence
    // is tested before line access.
    if (!object.is_object() || !object.contains(name)) return none;
    return object[name];
}

// Sets the category of the payment linked to the receipt, found by name without regard to case.
// The refusals come before any write, and the change is recorded twice: as a reconciliation event
// on the payment and as an audit entry.
Response update_receipt_category(RequestContext& ctx) {
    const std::int64_t receipt_id = ctx.view_arg_int("receipt_id");
    // Checked outside the callback, so an unknown receipt gives a plain 404 and not a message on a
    // page that does not exist.
    if (!receipt_row(ctx.db(), receipt_id)) throw HttpError(404);
    const std::string wanted =
        text::casefold(text::trim(ctx.form_value("receipt_category").value_or("")));
    return ctx.commit_or_flash(receipt_url(ctx, receipt_id), [&](Db& db) {
        const std::optional<LinkedPayment> payment = linked_payment(db, receipt_id);
        if (!payment)
            throw ValidationError("Link or create a payment before assigning its category.");
        if (payment->soft_duplicate) {
            throw ValidationError("Change the category on the canonical linked transaction.");
        }
        // With splits, the categories live in the allocations, so a single category set here would
        // compete with them.
        if (payment->split_count > 0) {
            throw ValidationError(
                "This payment uses category splits; edit its split allocations instead.");
        }
        if (payment->reporting_kind == "transfer") {
            throw ValidationError("Transfer categories cannot be changed from a receipt.");
        }
        std::optional<Row> category;
        for (const Row& row : ledger::active_category_rows(db, /*include_transfers=*/false)) {
            // The first matching row is kept and later ones are ignored. The test on the empty
            // text makes a blank choice fall through to the error below even if some category had
            // a blank name.
            if (!category && !wanted.empty() && text::casefold(row.text("name")) == wanted) {
                category = row;
            }
        }
        if (!category) throw ValidationError("Choose an active spending category.");
        const std::string name = category->text("name");
        // The left join keeps the row of a payment without a category; its category id and name
        // then come back null.
        const auto old = db.query_one(R"sql(
            SELECT t.category_id, c.name FROM transactions t
            LEFT JOIN categories c ON c.id = t.category_id WHERE t.id = :id)sql",
                                      {{":id", payment->id}});
        const auto old_id = (*old)["category_id"].opt_int();
        // An empty old_id never equals an id, so an uncategorized payment always goes on to the
        // update. An equal id returns before the writes, so choosing the same category again
        // leaves no event or audit entry.
        if (old_id == category->integer("id")) {
            return "This receipt is already categorized as " + name + ".";
        }
        // The word is for the event sentence; the audit entry below stores null instead, so that a
        // payment without a category is not mistaken for one in a category of that name.
        const std::string old_name = (*old)["name"].opt_text().value_or("Uncategorized");
        ledger::set_transaction_category(db, payment->id, category->integer("id"));
        ledger::record_reconciliation_event(
            db, payment->id, "category_manual", 100,
            "Category changed on the receipt from " + old_name + " to " + name, receipt_id);
        record_audit(
            db, "transaction", payment->id, "receipt_category_updated",
            nlohmann::json{{"category_id", old_id ? nlohmann::json(*old_id) : nlohmann::json()},
                           {"category", old_id ? nlohmann::json(old_name) : nlohmann::json()}},
            nlohmann::json{{"category_id", category->integer("id")}, {"category", name}},
            "Changed from receipt " + std::to_string(receipt_id));
        return "Receipt category changed to " + name + ".";
    });
}

/// The extraction row when it belongs to the receipt; 404 otherwise.
nlohmann::json owned_extraction(RequestContext& ctx, std::int64_t receipt_id,
                                std::int64_t extraction_id) {
    // Both ids are in the condition, so a draft of another receipt is treated just like a missing
    // one and cannot be reached by changing the id in the address.
    const auto row = ctx.db().query_one(
        "SELECT * FROM receipt_extractions WHERE id = :id AND receipt_id = :receipt",
        {{":id", extraction_id}, {":receipt", receipt_id}});
    if (!row) throw HttpError(404);
    return decode_extraction(row);
}

// Saves the draft as edited in the form. The stored draft is loaded first as the base for the
// edits, then the categories are resolved, the approval is written and, when items are replaced,
// the split is applied.
Response approve_receipt_extraction(RequestContext& ctx) {
    const std::int64_t receipt_id = ctx.view_arg_int("receipt_id");
    const std::int64_t extraction_id = ctx.view_arg_int("extraction_id");
    const nlohmann::json stored = owned_extraction(ctx, receipt_id, extraction_id);
    return ctx.commit_or_flash(receipt_url(ctx, receipt_id), [&](Db& db) {
        // Built inside the callback so that an unreadable amount raises its ValidationError there,
        // along with the other refusals of this action.
        nlohmann::json draft = _extraction_review_values(ctx, stored["draft"]);
        draft = _apply_receipt_item_categories(draft, _active_receipt_categories(db), {});
        // Nothing but the exact value "yes" replaces the items; an unticked checkbox sends no
        // field at all and so counts as no.
        const bool replace_items = ctx.form_value("replace_items").value_or("") == "yes";
        const std::string category =
            draft["category"].is_string() ? draft["category"].get<std::string>() : "";
        const ApprovalResult result =
            approve_extraction(db, receipt_id, extraction_id, draft, replace_items,
                               ctx.form_value("create_provisional").value_or("") == "yes", category,
                               text::trim(ctx.form_value("account").value_or("")));
        // The split step receives the receipt id and not the draft, so it can work only from what
        // is already saved and must follow approve_extraction. It stays empty when the items were
        // not replaced or when the step yields no split, and then its sentence is left out.
        std::optional<CompleteItemSplit> split;
        if (replace_items)
            split = _apply_complete_receipt_item_split(db, receipt_id, "Reviewed receipt draft");
        std::string message;
        for (const auto& [key, sentence] : APPROVAL_OUTCOMES) {
            if (key == result.outcome) message = sentence;
        }
        message += " " + std::to_string(result.item_count) + " line items saved.";
        if (split)
            message += " The reviewed item categories were applied directly as the payment split.";
        // Warnings do not stop the approval; they are only counted for the message. A validation
        // without a warnings list counts as zero.
        const nlohmann::json& warnings = member(result.validation, "warnings");
        const std::size_t count = warnings.is_array() ? warnings.size() : 0;
        if (count > 0) {
            message += " " + std::to_string(count) +
                       (count == 1 ? " validation warning remain in the audit draft."
                                   : " validation warnings remain in the audit draft.");
        }
        return message;
    });
}

Response discard_receipt_extraction(RequestContext& ctx) {
    const std::int64_t receipt_id = ctx.view_arg_int("receipt_id");
    const std::int64_t extraction_id = ctx.view_arg_int("extraction_id");
    // Called for its 404 alone; the decoded draft is not needed to discard it.
    owned_extraction(ctx, receipt_id, extraction_id);
    return ctx.commit_or_flash(receipt_url(ctx, receipt_id), [&](Db& db) {
        discard_extraction(db, receipt_id, extraction_id);
        return std::string("Receipt draft discarded; the receipt and ledger were not changed.");
    });
}

}  // namespace

std::string _list_value(const std::vector<std::string>& values, std::size_t index) {
    // Columns can be shorter than the column of names. The empty text then becomes null in
    // text_or_null, as if the field had been left blank.
    return index < values.size() ? values[index] : std::string();
}

// Walks the item columns in step: index i means the same row in each column and in the stored
// items. A blank field either clears the value or falls back to the stored one, depending on the
// field, so check which rule applies before adding another.
nlohmann::json _extraction_review_values(RequestContext& ctx, const nlohmann::json& base_draft) {
    const auto column = [&](const char* name) { return ctx.form_values(name); };
    const auto names = column("extraction_item_name");
    const auto skus = column("extraction_item_sku");
    const auto categories = column("extraction_item_category");
    const auto aliases = column("extraction_item_beneficiary_alias");
    const auto quantities = column("extraction_item_quantity");
    const auto units = column("extraction_item_quantity_unit");
    const auto unit_prices = column("extraction_item_unit_price");
    const auto line_totals = column("extraction_item_line_total");
    const auto size_values = column("extraction_item_size_value");
    const auto size_units = column("extraction_item_size_unit");
    // Kept optional because an absent field and a blank one differ further down: absent keeps the
    // stored receipt category, blank clears it.
    const auto form_category = ctx.form_value("category");
    const nlohmann::json form_category_text =
        form_category ? text_or_null(*form_category) : nlohmann::json();
    const nlohmann::json& base_items = member(base_draft, "items");

    nlohmann::json items = nlohmann::json::array();
    // The names decide how many rows there are. With names "Milk", "" and "Eggs" two items result,
    // and "Eggs" still reads index 2 of the other columns and of the stored items. Removing blank
    // rows beforehand would give it the second row's values.
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string name = text::trim(names[i]);
        if (name.empty()) continue;  // a blank line is skipped; its position still counts
        // A row added beyond the stored items has no base, so its fallbacks are null and its
        // confidence becomes 1 below.
        const nlohmann::json& base =
            base_items.is_array() && i < base_items.size() ? base_items[i] : member(nullptr, "");
        const nlohmann::json confidence = member(base, "confidence");
        // Blank SKU, prices and size become null, so the owner can clear them. Blank category,
        // alias and quantity unit take the stored value instead; the category then tries the
        // receipt's submitted one, and the unit ends at "item". A blank quantity becomes "1"
        // without looking at the stored draft. The category is marked as reviewed even when it
        // came from a fallback.
        items.push_back({
            {"name", name},
            {"sku", text_or_null(_list_value(skus, i))},
            {"category", first_text({text_or_null(_list_value(categories, i)),
                                     member(base, "category"), form_category_text})},
            {"category_source", "reviewed by user"},
            {"category_confidence", 1},
            {"beneficiary_alias", first_text({text_or_null(_list_value(aliases, i)),
                                              member(base, "beneficiary_alias")})},
            {"quantity", first_text({text_or_null(_list_value(quantities, i)), "1"})},
            {"quantity_unit", first_text({text_or_null(_list_value(units, i)),
                                          member(base, "quantity_unit"), "item"})},
            {"unit_price_cents", cents_or_null(_list_value(unit_prices, i), true)},
            {"line_total_cents", cents_or_null(_list_value(line_totals, i), true)},
            {"size_value", text_or_null(_list_value(size_values, i))},
            {"size_unit", text_or_null(_list_value(size_units, i))},
            {"confidence", confidence.is_null() ? nlohmann::json(1) : confidence},
        });
    }
    const auto field = [&](const char* name) { return ctx.form_value(name).value_or(""); };
    const nlohmann::json& confidence = member(base_draft, "confidence");
    const nlohmann::json& field_confidence = member(base_draft, "field_confidence");
    // Merchant, date and amounts come from the form alone, so blanks clear them, while a blank
    // order id keeps the stored one. Subtotal and total pass false for allow_zero; tax, discount
    // and fees may be zero. Suggested splits are emptied because they were made for the draft
    // before these edits. Both confidences are carried over from the reader, not raised by the
    // review.
    return {
        {"merchant", text_or_null(field("extraction_merchant"))},
        {"purchase_date", text_or_null(field("extraction_purchase_date"))},
        {"order_id",
         first_text({text_or_null(field("extraction_order_id")), member(base_draft, "order_id")})},
        {"subtotal_cents", cents_or_null(field("extraction_subtotal"), false)},
        {"total_cents", cents_or_null(field("extraction_total"), false)},
        {"tax_cents", cents_or_null(field("extraction_tax"), true)},
        {"discount_cents", cents_or_null(field("extraction_discount"), true)},
        {"fees_cents", cents_or_null(field("extraction_fees"), true)},
        {"category", form_category ? form_category_text : member(base_draft, "category")},
        {"category_source", "reviewed by user"},
        {"suggested_splits", nlohmann::json::array()},
        {"split_confidence", 0},
        {"split_reason", ""},
        {"split_source", ""},
        {"currency", first_text({text_or_null(field("extraction_currency")), "USD"})},
        {"raw_text", text_or_null(field("extraction_raw_text"))},
        {"confidence", confidence.is_null() ? nlohmann::json(0) : confidence},
        {"field_confidence",
         field_confidence.is_object() ? field_confidence : nlohmann::json::object()},
        {"items", items},
    };
}

namespace {

// Null gives an empty input while an integer 0 is still formatted, so a known zero tax does not
// look like a missing one.
std::string input_of(const nlohmann::json& cents) {
    return cents.is_number_integer() ? filters::cents_input(cents.get<std::int64_t>()) : "";
}

std::string text_value(const nlohmann::json& value) {
    return value.is_string() ? value.get<std::string>() : "";
}

// The reverse of _extraction_review_values: stored cents and milli values become input texts, and
// nulls become empty texts. The extraction must be an object with an integer id, which is read
// without a check; the other parts may be absent.
nlohmann::json review_form(RequestContext& ctx, std::int64_t receipt_id,
                           const nlohmann::json& extraction) {
    const nlohmann::json& draft = member(extraction, "draft");
    const std::int64_t id = extraction["id"].get<std::int64_t>();
    const nlohmann::json args = {{"receipt_id", receipt_id}, {"extraction_id", id}};
    nlohmann::json items = nlohmann::json::array();
    const nlohmann::json& given = member(draft, "items");
    if (given.is_array()) {
        // Each stored item gives a row, even one without a name. Skipping one here would shift the
        // rows after it, and on approval they would be matched with the wrong stored items.
        for (const auto& item : given) {
            const nlohmann::json& quantity = member(item, "quantity_milli");
            const nlohmann::json& size = member(item, "size_value_milli");
            items.push_back(
                {{"name", text_value(member(item, "name"))},
                 {"sku", text_value(member(item, "sku"))},
                 {"category", text_value(member(item, "category"))},
                 {"beneficiary_alias", text_value(member(item, "beneficiary_alias"))},
                 {"quantity",
                  quantity.is_number_integer() ? milli_text(quantity.get<std::int64_t>()) : ""},
                 {"quantity_unit", text_value(member(item, "quantity_unit"))},
                 {"unit_price", input_of(member(item, "unit_price_cents"))},
                 {"line_total", input_of(member(item, "line_total_cents"))},
                 {"size_value",
                  size.is_number_integer() ? milli_text(size.get<std::int64_t>()) : ""},
                 {"size_unit", text_value(member(item, "size_unit"))}});
        }
    }
    const nlohmann::json& validation = member(extraction, "validation");
    const nlohmann::json& errors = member(validation, "errors");
    const nlohmann::json& warnings = member(validation, "warnings");
    // The two flags repeat what the lists could tell, so that the page can test a plain boolean.
    // The lists themselves are always arrays, empty when the validation has none.
    return {{"id", id},
            {"has_errors", errors.is_array() && !errors.empty()},
            {"has_warnings", warnings.is_array() && !warnings.empty()},
            {"engine_label", receipt_provider_label(text_value(member(extraction, "engine")))},
            {"approve_url", ctx.url_for("ledger.approve_receipt_extraction", args)},
            {"discard_url", ctx.url_for("ledger.discard_receipt_extraction", args)},
            {"merchant", text_value(member(draft, "merchant"))},
            {"purchase_date", text_value(member(draft, "purchase_date"))},
            {"order_id", text_value(member(draft, "order_id"))},
            {"subtotal", input_of(member(draft, "subtotal_cents"))},
            {"total", input_of(member(draft, "total_cents"))},
            {"tax", input_of(member(draft, "tax_cents"))},
            {"discount", input_of(member(draft, "discount_cents"))},
            {"fees", input_of(member(draft, "fees_cents"))},
            {"category", text_value(member(draft, "category"))},
            {"currency", text_value(member(draft, "currency"))},
            {"raw_text", text_value(member(draft, "raw_text"))},
            {"items", items},
            {"errors", member(validation, "errors").is_array() ? validation["errors"]
                                                               : nlohmann::json::array()},
            {"warnings", member(validation, "warnings").is_array() ? validation["warnings"]
                                                                   : nlohmann::json::array()}};
}

}  // namespace

// Prepares display values from data already loaded; the category list is the one thing it queries
// itself. Parts missing from the page values give empty lists and false flags, so the keys set
// here are present for each receipt.
nlohmann::json receipt_review_view(RequestContext& ctx, std::int64_t receipt_id,
                                   const nlohmann::json& receipt, const nlohmann::json& extraction,
                                   const nlohmann::json& page) {
    const nlohmann::json args = {{"receipt_id", receipt_id}};
    nlohmann::json view = {
        {"draft_review",
         extraction.is_object() ? review_form(ctx, receipt_id, extraction) : nlohmann::json()},
        {"analyze_url", ctx.url_for("ledger.analyze_receipt", args)},
        {"receipt_category_url", ctx.url_for("ledger.update_receipt_category", args)},
        {"item_split_url", ctx.url_for("ledger.save_receipt_item_split", args)},
        {"suggested_split_url", ctx.url_for("ledger.apply_receipt_suggested_split", args)},
        {"is_web_capture", text_value(member(receipt, "source_kind")) == "web_download"},
        {"analyze_web_url", ctx.url_for("ledger.analyze_web_receipt", args)},
    };
    // The editor's rows, each with the category choices and its selected one.
    nlohmann::json rows = nlohmann::json::array();
    const nlohmann::json& editor = member(page, "receipt_item_split_editor");
    const auto categories = ledger::active_category_rows(ctx.db(), /*include_transfers=*/false);
    if (editor.is_object()) {
        for (const auto& row : editor["rows"]) {
            nlohmann::json options = nlohmann::json::array();
            // The choice is matched by exact name. If the row's category is no longer active, no
            // option is selected.
            const std::string selected = text_value(row["selected_category"]);
            for (const Row& category : categories) {
                options.push_back({{"id", category.integer("id")},
                                   {"name", category.text("name")},
                                   {"selected", category.text("name") == selected}});
            }
            // The row is copied and extended, since the page values are const; its original keys
            // stay available beside the display texts.
            nlohmann::json out = row;
            out["line_total_display"] = filters::money(row["line_total_cents"].get<std::int64_t>());
            out["amount_display"] = filters::money(row["amount_cents"].get<std::int64_t>());
            out["options"] = std::move(options);
            rows.push_back(std::move(out));
        }
    }
    view["split_editor_rows"] = rows;
    // The object test must come first: without an editor there is no count to read.
    view["has_ignored_items"] =
        editor.is_object() && editor["ignored_item_count"].get<std::int64_t>() > 0;
    const nlohmann::json& history = member(page, "extraction_history");
    view["has_extraction_history"] = history.is_array() && !history.empty();
    nlohmann::json readings = nlohmann::json::array();
    if (history.is_array()) {
        for (const auto& row : history) {
            nlohmann::json out = row;
            out["has_error"] = !text_value(member(row, "error_message")).empty();
            out["has_model"] = !text_value(member(row, "model")).empty();
            readings.push_back(std::move(out));
        }
    }
    view["extraction_readings"] = readings;
    nlohmann::json allocations = nlohmann::json::array();
    const nlohmann::json& preview = member(page, "receipt_split_preview");
    if (preview.is_object()) {
        for (const auto& allocation : preview["allocations"]) {
            nlohmann::json out = allocation;
            out["amount_display"] =
                filters::money(allocation["signed_amount_cents"].get<std::int64_t>());
            // The two decimals are taken digit by digit to keep a leading zero: 505 basis points
            // give 5, then 0, then 5, so "5.05%", and 1234 give "12.34%". Printing the remainder
            // as one number would turn the first into "5.5%".
            out["share_display"] =
                std::to_string(allocation["share_basis_points"].get<std::int64_t>() / 100) + "." +
                std::to_string(allocation["share_basis_points"].get<std::int64_t>() / 10 % 10) +
                std::to_string(allocation["share_basis_points"].get<std::int64_t>() % 10) + "%";
            allocations.push_back(std::move(out));
        }
    }
    view["split_preview_allocations"] = allocations;
    return view;
}

// The endpoint names are the ones url_for uses above with the "ledger." prefix, and the
// placeholders are the names the handlers pass to view_arg_int. Renaming either means changing
// both sides.
void register_receipt_review_page(web::Blueprint& ledger) {
    ledger.post("/receipts/<int:receipt_id>/category", "update_receipt_category",
                update_receipt_category);
    ledger.post("/receipts/<int:receipt_id>/extractions/<int:extraction_id>/approve",
                "approve_receipt_extraction", approve_receipt_extraction);
    ledger.post("/receipts/<int:receipt_id>/extractions/<int:extraction_id>/discard",
                "discard_receipt_extraction", discard_receipt_extraction);
}

}  // namespace quorvanta::receipts
