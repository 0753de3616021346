/*
 * Moves a receipt's extraction rows through their states: a reader's result enters as `draft` or
 * `failed`, and a draft leaves as `approved` or `discarded`. Saving and approving both pass the
 * JSON through normalize_draft and validate_draft before they write. Approval then copies the
 * draft into the receipt and its lines, closes the row, reconciles the receipt and logs an event,
 * in that order, because later steps build on what earlier ones stored. decode_extraction turns a
 * stored row back into a record for display.
 */
#include "receipts/drafts/receipt_extraction.hpp"

#include <algorithm>

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/row_json.hpp"
#include "core/text.hpp"
#include "ledger/transactions/transaction_events.hpp"
#include "ledger/transactions/transactions.hpp"
#include "receipts/drafts/draft_normalize.hpp"
#include "receipts/drafts/draft_validation.hpp"
#include "receipts/drafts/draft_values.hpp"
#include "receipts/receipt_item_writer.hpp"
#include "receipts/receipt_links.hpp"
#include "receipts/receipt_records.hpp"

namespace quorvanta::receipts {

namespace {

constexpr std::string_view NO_LONGER_AVAILABLE =
    "That receipt analysis draft is no longer available.";
constexpr std::size_t MESSAGE_LIMIT = 1000;

std::string now_text() { return clock::sql_timestamp(clock::now()); }

/// Compact JSON with every character outside ASCII escaped, the stored form of both columns.
std::string stored_json(const nlohmann::json& value) {
    // Bytes that are not valid UTF-8 become the replacement character; with the default handler
    // dump() would throw and the row could not be stored.
    return value.dump(-1, ' ', /*ensure_ascii=*/true, nlohmann::json::error_handler_t::replace);
}

// Closes the receipt's open drafts except `keep`. `IS NOT` matters when `keep` is null: `id IS NOT
// NULL` holds for each row, while `id <> NULL` would match none and leave the old draft open.
void discard_open_drafts(Db& db, std::int64_t receipt_id, std::optional<std::int64_t> keep) {
    db.execute(R"sql(
        UPDATE receipt_extractions SET status = 'discarded', reviewed_at = :now
        WHERE receipt_id = :receipt AND status = 'draft' AND id IS NOT :keep)sql",
               {{":now", now_text()}, {":receipt", receipt_id}, {":keep", keep}});
}

/// The signed amount of the payment the receipt is linked to, if any.
std::optional<std::int64_t> linked_amount(Db& db, const Row& receipt) {
    const auto transaction_id = receipt["transaction_id"].opt_int();
    if (!transaction_id) return std::nullopt;
    const auto payment = ledger::transaction_row(db, *transaction_id);
    if (!payment) return std::nullopt;
    return payment->integer("amount_cents");
}

std::optional<std::string> text_member(const nlohmann::json& object, const char* name) {
    const nlohmann::json& value = _member(object, name);
    if (!value.is_string()) return std::nullopt;
    return value.get<std::string>();
}

std::optional<std::int64_t> int_member(const nlohmann::json& object, const char* name) {
    return _nonnegative_int(_member(object, name));
}

/// The draft's priced lines as the line writer takes them.
std::vector<ItemInput> priced_items(const nlohmann::json& draft, bool reviewed) {
    std::vector<ItemInput> items;
    for (const auto& item : draft["items"]) {
        // The test is for a missing total, not for zero: a line with a total of 0 is kept.
        const auto line_total = int_member(item, "line_total_cents");
        if (!line_total) continue;  // a line without a total is never imported
        ItemInput input;
        input.name = text_member(item, "name");
        input.sku = text_member(item, "sku");
        input.category = text_member(item, "category");
        input.category_source = text_member(item, "category_source");
        input.category_confidence = _confidence(_member(item, "category_confidence"));
        input.quantity_milli = int_member(item, "quantity_milli");
        input.quantity_unit = text_member(item, "quantity_unit");
        input.line_total_cents = line_total;
        input.unit_price_cents = int_member(item, "unit_price_cents");
        input.size_value_milli = int_member(item, "size_value_milli");
        input.size_unit = text_member(item, "size_unit");
        // A manual review settles the line, so it counts as certain; an automatic approval keeps
        // the reader's own figure. The category's confidence is taken from the draft in both
        // cases.
        input.confidence = reviewed ? 1.0 : _confidence(_member(item, "confidence"));
        items.push_back(std::move(input));
    }
    return items;
}

// Folds bad JSON and valid JSON of another type, such as `[]` or `null`, into one discarded value,
// so that callers need a single is_discarded() check.
nlohmann::json parsed_object(const std::string& text) {
    nlohmann::json value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    return value.is_object() ? value : nlohmann::json(nlohmann::json::value_t::discarded);
}

}  // namespace

// Normalising and validating come before the first write, so a raw draft that is refused leaves
// the receipt's open draft in place. Discarding comes before the insert because it closes every
// open draft of the receipt and would close the new one too.
std::int64_t save_extraction_draft(Db& db, std::int64_t receipt_id, std::string_view engine,
                                   std::string_view model, const nlohmann::json& raw_draft,
                                   std::optional<std::int64_t> linked_amount_cents) {
    const nlohmann::json draft = normalize_draft(raw_draft);
    const nlohmann::json validation = validate_draft(draft, linked_amount_cents);
    discard_open_drafts(db, receipt_id, std::nullopt);
    db.execute(R"sql(
        INSERT INTO receipt_extractions (receipt_id, engine, model, status, draft_json,
            validation_json, created_at)
        VALUES (:receipt, :engine, :model, 'draft', :draft, :validation, :now))sql",
               {{":receipt", receipt_id},
                {":engine", engine},
                {":model", model},
                {":draft", stored_json(draft)},
                {":validation", stored_json(validation)},
                {":now", now_text()}});
    // Read straight after the insert: the event written next may insert a row of its own and
    // change the last row id.
    const std::int64_t extraction_id = db.last_insert_rowid();
    ledger::record_reconciliation_event(db, std::nullopt, "receipt_analysis_draft", std::nullopt,
                                        std::string(engine) + " / " + std::string(model),
                                        receipt_id);
    return extraction_id;
}

// The failure is only recorded; earlier rows are not touched. The message is made valid UTF-8
// first, so that trimming and cutting work on well-formed text.
std::int64_t save_extraction_failure(Db& db, std::int64_t receipt_id, std::string_view engine,
                                     std::string_view model, std::string_view message) {
    db.execute(R"sql(
        INSERT INTO receipt_extractions (receipt_id, engine, model, status, error_message,
            created_at)
        VALUES (:receipt, :engine, :model, 'failed', :message, :now))sql",
               {{":receipt", receipt_id},
                {":engine", engine},
                {":model", model},
                {":message", text::cut(text::trim(text::sanitize_utf8(message)), MESSAGE_LIMIT)},
                {":now", now_text()}});
    return db.last_insert_rowid();
}

// Checks first, then writes: the method, the row, the receipt and the draft's errors are all
// tested before anything changes. After that a throw can still come from the guarded update or a
// called function, so the caller must roll back on any exception.
ApprovalResult approve_extraction(Db& db, std::int64_t receipt_id, std::int64_t extraction_id,
                                  const nlohmann::json& edited_draft, bool replace_items,
                                  bool create_provisional, std::string_view category,
                                  std::string_view account, std::string_view approval_method) {
    if (approval_method != "manual" && approval_method != "automatic") {
        throw ValidationError("Receipt approval method is invalid.");
    }
    const auto row = db.query_one(R"sql(
        SELECT id, engine, model FROM receipt_extractions
        WHERE id = :id AND receipt_id = :receipt AND status = 'draft')sql",
                                  {{":id", extraction_id}, {":receipt", receipt_id}});
    const auto receipt = receipt_row(db, receipt_id);
    if (!row || !receipt) throw ValidationError(std::string(NO_LONGER_AVAILABLE));
    const std::string engine = row->text("engine");
    const std::string model = row->text("model");

    // The edited draft is treated like a raw one. Its validation is worked out again against the
    // payment linked now, since both the content and the link may differ from when the draft was
    // saved.
    const nlohmann::json draft = normalize_draft(edited_draft);
    nlohmann::json validation = validate_draft(draft, linked_amount(db, *receipt));
    if (!validation["errors"].empty()) {
        std::string sentences;
        for (const auto& error : validation["errors"]) {
            sentences += (sentences.empty() ? "" : " ") + error.get<std::string>();
        }
        throw ValidationError(sentences);
    }
    // Kept inside the validation JSON, from which decode_extraction later reads it.
    validation["approval_method"] = approval_method;

    apply_approved_details(db, receipt_id,
                           {.merchant = text_member(draft, "merchant"),
                            .purchase_date = text_member(draft, "purchase_date"),
                            .total_cents = int_member(draft, "total_cents"),
                            .tax_cents = int_member(draft, "tax_cents"),
                            .currency = draft["currency"].get<std::string>(),
                            .raw_text = draft["raw_text"].get<std::string>(),
                            .order_id = text_member(draft, "order_id").value_or("")});

    const bool manual = approval_method == "manual";
    int item_count = 0;
    // Without `replace_items` the receipt's lines are not rewritten here and the count stays 0,
    // also in the event. With it, extraction 17 of engine `native_ocr` approved by hand gives the
    // source `manually reviewed native_ocr extraction` and the last argument `extraction:17`.
    if (replace_items) {
        const std::string source = (manual ? "manually reviewed " : "") + engine + " extraction";
        item_count = add_receipt_items(db, receipt_id, priced_items(draft, manual),
                                       /*replace=*/true, source, extraction_id,
                                       "extraction:" + std::to_string(extraction_id));
    }

    // The status is tested again in the update itself, so the row is approved only if it is still
    // open. changes() reports on the latest statement, so nothing may run between this update and
    // the test after it.
    db.execute(R"sql(
        UPDATE receipt_extractions SET status = 'approved', draft_json = :draft,
            validation_json = :validation, reviewed_at = :now
        WHERE id = :id AND status = 'draft')sql",
               {{":draft", stored_json(draft)},
                {":validation", stored_json(validation)},
                {":now", now_text()},
                {":id", extraction_id}});
    if (db.changes() != 1) throw ValidationError(std::string(NO_LONGER_AVAILABLE));
    discard_open_drafts(db, receipt_id, extraction_id);

    // Runs after the details and lines are stored: it is handed only the receipt's id and the
    // options, so what it reads of the receipt is the approved state.
    const std::string outcome = reconcile_receipt(db, receipt_id,
                                                  {.create_provisional = create_provisional,
                                                   .category = std::string(category),
                                                   .account = std::string(account)});

    // Read again because reconciling may have linked a payment; `receipt` was loaded before that
    // and still shows the old link.
    const auto reconciled = receipt_row(db, receipt_id);
    const std::string category_word = category.empty() ? "unassigned" : std::string(category);
    // The detail reads, for example, `native_ocr / tesseract-5-eng / 3 items / category unassigned
    // / manual`.
    ledger::record_reconciliation_event(
        db, reconciled ? (*reconciled)["transaction_id"].opt_int() : std::nullopt,
        "receipt_analysis_approved", std::nullopt,
        engine + " / " + model + " / " + std::to_string(item_count) + " items / category " +
            category_word + " / " + std::string(approval_method),
        receipt_id);
    return {outcome, item_count, std::move(validation)};
}

// One update both checks and closes: a wrong id, another receipt's row and a row already closed
// each change nothing, and zero changes become the refusal.
void discard_extraction(Db& db, std::int64_t receipt_id, std::int64_t extraction_id) {
    db.execute(R"sql(
        UPDATE receipt_extractions SET status = 'discarded', reviewed_at = :now
        WHERE id = :id AND receipt_id = :receipt AND status = 'draft')sql",
               {{":now", now_text()}, {":id", extraction_id}, {":receipt", receipt_id}});
    if (db.changes() == 0) throw ValidationError(std::string(NO_LONGER_AVAILABLE));
}

nlohmann::json decode_extraction(const std::optional<Row>& row) {
    if (!row) return nullptr;
    nlohmann::json record = row_json(*row);
    nlohmann::json draft = parsed_object(row->text("draft_json"));
    nlohmann::json validation = parsed_object(row->text("validation_json"));
    // One unreadable column replaces both, so an unreadable draft is never shown beside a
    // validation that allows approval.
    if (draft.is_discarded() || validation.is_discarded()) {
        draft = nlohmann::json::object();
        validation = {{"can_approve", false},
                      {"errors", {"Draft is unreadable."}},
                      {"warnings", nlohmann::json::array()}};
    }
    nlohmann::json method = nullptr;
    // `recorded` may point into `validation`, so it has to be used before `validation` is moved
    // into the record below.
    const nlohmann::json& recorded = _member(validation, "approval_method");
    if (recorded == "manual" || recorded == "automatic") {
        method = recorded;
    } else if (row->text("status") == "approved") {
        // Rows approved before the method was recorded: an automatic approval happened in the
        // same moment the draft was saved.
        method = row->text("reviewed_at") == row->text("created_at") ? "automatic" : "manual";
    }
    record.erase("draft_json");
    record.erase("validation_json");
    record["draft"] = std::move(draft);
    record["validation"] = std::move(validation);
    record["approval_method"] = std::move(method);
    return record;
}

// Rows with the same timestamp are settled by the higher id, so the result does not vary between
// calls.
std::optional<Row> newest_extraction(Db& db, std::int64_t receipt_id, std::string_view status) {
    return db.query_one(R"sql(
        SELECT * FROM receipt_extractions WHERE receipt_id = :receipt AND status = :status
        ORDER BY created_at DESC, id DESC LIMIT 1)sql",
                        {{":receipt", receipt_id}, {":status", status}});
}

std::vector<Row> extraction_history(Db& db, std::int64_t receipt_id, int limit) {
    return db.query(R"sql(
        SELECT id, engine, model, status, error_message, created_at, reviewed_at
        FROM receipt_extractions WHERE receipt_id = :receipt
        ORDER BY created_at DESC, id DESC LIMIT :limit)sql",
                    {{":receipt", receipt_id}, {":limit", limit}});
}

std::int64_t open_draft_count(Db& db) {
    return db.scalar("SELECT COUNT(*) FROM receipt_extractions WHERE status = 'draft'").as_int();
}

}  // namespace quorvanta::receipts
