/*
 * Builds the list a person works through when deciding which receipt lines count as price
 * observations, and stores that decision. The queue reads all lines in one joined query and
 * derives from each row a reason, two flags about size and payment, and whether an inclusion looks
 * possible. The setter checks again from the database, because the queue's answer may be old by
 * then and leaves out the automatic price state. It writes only after its checks pass, and the
 * transaction is left to the caller.
 */
#include "receipts/prices/price_curation.hpp"

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/row_json.hpp"
#include "core/text.hpp"
#include "receipts/price_eligibility.hpp"

namespace quorvanta::receipts {

namespace {

constexpr std::string_view MISSING_UNIT_REASON =
    "No package size is recorded; this observation is comparable per item only.";

// A null or empty unit passes, since such a line is compared per item; only a recorded unit that
// is not supported fails. The null test runs first, so as_text is called on non-null values only.
bool unit_is_comparable(const Value& unit) {
    return unit.is_null() || unit.as_text().empty() || is_supported_unit(unit.as_text());
}

}  // namespace

std::vector<PriceCurationRow> price_curation_queue(Db& db) {
    std::vector<PriceCurationRow> out;
    // The left joins keep lines that have no product, extraction or payment. t.id is selected
    // beside r.transaction_id so that a receipt pointing at a transaction row that was not found
    // can be told apart.
    for (auto& line : db.query(R"sql(
            SELECT i.*, r.merchant, r.purchase_date, r.status AS receipt_status,
                   r.transaction_id, r.file_sha256, r.currency AS receipt_currency,
                   COALESCE(p.canonical_name, i.normalized_name) AS product_name,
                   e.engine, e.model,
                   t.id AS transaction_row_id,
                   t.duplicate_of_id AS transaction_duplicate_of_id,
                   t.excluded_from_reports AS transaction_excluded_from_reports,
                   t.amount_cents AS transaction_amount_cents,
                   t.reporting_kind AS transaction_reporting_kind,
                   c.name AS transaction_category_name
            FROM receipt_items i
            JOIN receipts r ON r.id = i.receipt_id
            LEFT JOIN products p ON p.id = i.product_id
            LEFT JOIN receipt_extractions e ON e.id = i.source_extraction_id
            LEFT JOIN transactions t ON t.id = r.transaction_id
            LEFT JOIN categories c ON c.id = t.category_id
            ORDER BY r.purchase_date DESC, i.id DESC)sql")) {
        PriceCurationRow row{std::move(line), {}, false, false, false};
        // Bound to the row's own member, because the query's line was moved from just above.
        const Row& l = row.line;
        const auto size = l["effective_size_value_milli"].opt_int();
        row.missing_unit = !size || *size == 0 || l.text("effective_size_unit").empty();
        const std::string kind = l.text("transaction_reporting_kind");
        // The null tests come before the amount and exclusion reads, so those columns are read
        // only when a transaction was joined. Only negative amounts count as purchases: -1299
        // passes, while 0 and 1299 do not.
        row.counted_transaction =
            l.text("receipt_status") == "matched" && !l["transaction_id"].is_null() &&
            !l["transaction_row_id"].is_null() && l["transaction_duplicate_of_id"].is_null() &&
            l.integer("transaction_excluded_from_reports") == 0 &&
            l.integer("transaction_amount_cents") < 0 && (kind == "auto" || kind == "expense") &&
            l.text("transaction_category_name") != "Transfers";
        const bool included = l.text("price_status") == "included";
        row.curation_reason = l.text("price_review_reason");
        // Staleness outranks the stored reason, but only in the returned row; the stored status
        // and reason stay as they are. After it come the stored reason, the missing size and the
        // plain inclusion sentence, so a line in review with a size and no reason ends with an
        // empty one.
        if (included && !row.counted_transaction) {
            row.curation_reason = std::string(STALE_INCLUSION_REASON);
        }
        if (row.curation_reason.empty() && row.missing_unit) {
            row.curation_reason = std::string(MISSING_UNIT_REASON);
        }
        if (row.curation_reason.empty() && included)
            row.curation_reason = "Included in price history.";
        // A missing size does not block inclusion, since an empty unit is comparable. True is no
        // promise: set_price_item_status also asks for the automatic price state and can still
        // refuse.
        row.can_include = row.counted_transaction && l.text("receipt_currency") == "USD" &&
                          l.text("currency") == "USD" &&
                          unit_is_comparable(l["effective_size_unit"]);
        out.push_back(std::move(row));
    }
    return out;
}

nlohmann::json curation_row_json(const PriceCurationRow& row) {
    nlohmann::json out = row_json(row.line);
    // The joined id served only the counted test; transaction_id stays in the output.
    out.erase("transaction_row_id");
    out["curation_reason"] = row.curation_reason;
    out["missing_unit"] = row.missing_unit;
    out["counted_transaction"] = row.counted_transaction;
    out["can_include"] = row.can_include;
    return out;
}

std::pair<Row, Row> set_price_item_status(Db& db, std::int64_t item_id, std::string_view status,
                                          std::string_view reason) {
    if (status != "review" && status != "excluded" && status != "included") {
        throw ValidationError("Choose include, review, or exclude.");
    }
    auto before = db.query_one(R"sql(
        SELECT i.*, r.status AS receipt_status, r.transaction_id AS receipt_transaction_id,
               r.currency AS receipt_currency
        FROM receipt_items i JOIN receipts r ON r.id = i.receipt_id WHERE i.id = :id)sql",
                               {{":id", item_id}});
    if (!before) throw ValidationError("That price observation no longer exists.");
    // Only an inclusion has conditions, so a line can be sent to review or excluded whatever the
    // state of its receipt or payment.
    if (status == "included") {
        if (before->text("receipt_status") != "matched" ||
            (*before)["receipt_transaction_id"].is_null() ||
            before->text("receipt_currency") != "USD" || before->text("currency") != "USD") {
            throw ValidationError(
                "Only a USD receipt reconciled to one counted transaction can enter price "
                "history.");
        }
        if (!unit_is_comparable((*before)["effective_size_unit"])) {
            throw ValidationError("Normalize the package unit before including this observation.");
        }
        // The automatic rule takes a whole receipt row, which the first query did not select. The
        // inner join there already proved that the receipt exists, so the result is used without a
        // test.
        const auto receipt = db.query_one("SELECT * FROM receipts WHERE id = :id",
                                          {{":id", before->integer("receipt_id")}});
        const PriceState state = automatic_price_state(db, *receipt);
        if (state.status != "included") throw ValidationError(state.reason);
    }
    db.execute(R"sql(
        UPDATE receipt_items SET price_status = :status, price_status_source = 'manual',
               price_review_reason = :reason, price_curated_at = :now
        WHERE id = :id)sql",
               {{":status", status},
                {":reason", text::cut(text::trim(reason), 500)},
                {":now", clock::sql_timestamp(clock::now())},
                {":id", item_id}});
    // Read again so that the caller gets the values as stored; the update leaves the id alone, so
    // the same key finds the line.
    auto after = db.query_one("SELECT * FROM receipt_items WHERE id = :id", {{":id", item_id}});
    return {std::move(*before), std::move(*after)};
}

}  // namespace quorvanta::receipts
