/*
 * Decides whether receipt lines may serve as price observations and stores the status with its
 * reason. refresh_receipt_price_eligibility works out one state for the whole receipt, then
 * refines it line by line: tax and deposits are excluded, and doubtful sizes, units or confidences
 * are held for review. A payment's prices are taken from one receipt at a time, so the result also
 * depends on the other receipts linked to it. Lines whose status has a source other than
 * "automatic" are left alone.
 */
#include "receipts/price_eligibility.hpp"

#include <cmath>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/text.hpp"
#include "receipts/receipt_units.hpp"
#include "shell/audit.hpp"

namespace quorvanta::receipts {

namespace {

// Expects casefolded text, so capitals are not listed. Bytes from 0x80 up belong to UTF-8 letters
// such as accented ones and count as part of a word; the cast is needed because char may be
// signed.
bool is_word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
}

/// True when `phrase` occurs in `name` with no word character on either side.
bool has_whole_words(const std::string& name, std::string_view phrase) {
    // A hit inside a longer word does not end the search. In "bottle deposits, bottle deposit" the
    // first hit is followed by "s" and fails, and the second one matches.
    for (auto at = name.find(phrase); at != std::string::npos; at = name.find(phrase, at + 1)) {
        const bool left = at == 0 || !is_word_char(name[at - 1]);
        const std::size_t end = at + phrase.size();
        const bool right = end == name.size() || !is_word_char(name[end]);
        if (left && right) return true;
    }
    return false;
}

constexpr std::string_view NON_PRODUCT =
    "This line is a tax or refundable deposit, not a product-price observation.";

}  // namespace

bool is_supported_unit(std::string_view word) { return canonical_unit(word).has_value(); }

std::string partial_size_reason() {
    return "Package size has a value or unit, but not both; confirm the pair before comparison.";
}

std::string unsupported_unit_reason(std::string_view unit) {
    return "Package unit '" + std::string(unit) + "' is not supported for normalized comparison.";
}

std::string low_confidence_reason(std::int64_t basis_points) {
    // nearbyint rounds halves to the even number in the default rounding mode, so both 8350 and
    // 8450 basis points read as 84%.
    const auto percent =
        static_cast<std::int64_t>(std::nearbyint(static_cast<double>(basis_points) / 100.0));
    return "The source rated this item at " + std::to_string(percent) +
           "% confidence; confirm it before using its price.";
}

// The category "tax" settles it whatever the name says. Deposit phrases may stand anywhere in the
// name, but "tax", "sales tax" and "deposit" must be the whole name, so "tax software" stays a
// product.
std::string non_product_price_reason(std::string_view raw_name, std::string_view category_name) {
    const std::string name = text::collapse_whitespace(text::casefold(raw_name));
    if (text::casefold(category_name) == "tax") return std::string(NON_PRODUCT);
    if (has_whole_words(name, "bottle deposit") || has_whole_words(name, "container deposit")) {
        return std::string(NON_PRODUCT);
    }
    if (name == "tax" || name == "sales tax" || name == "deposit") return std::string(NON_PRODUCT);
    return {};
}

// The checks run from the receipt outwards to its payment and then to rival receipts, and the
// first that fails supplies the reason.
PriceState automatic_price_state(Db& db, const Row& receipt) {
    const std::string currency = receipt.text("currency");
    if (currency != "USD") return {"review", "Receipt currency is " + currency + ", not USD."};
    const auto transaction_id = receipt["transaction_id"].opt_int();
    if (receipt.text("status") != "matched" || !transaction_id) {
        return {"review", "Receipt is not reconciled to one counted payment."};
    }
    // The left join keeps payments without a category, which can still qualify.
    const auto payment = db.query_one(R"sql(
        SELECT t.duplicate_of_id, t.excluded_from_reports, t.amount_cents, t.reporting_kind,
               c.name AS category_name
        FROM transactions t LEFT JOIN categories c ON c.id = t.category_id WHERE t.id = :id)sql",
                                      {{":id", *transaction_id}});
    const std::string kind = payment ? payment->text("reporting_kind") : "";
    // The missing payment is tested first because the other tests read from it. Purchases are
    // negative amounts: -1250 passes, while a refund of 1250 or a zero does not.
    if (!payment || !(*payment)["duplicate_of_id"].is_null() ||
        payment->integer("excluded_from_reports") != 0 || payment->integer("amount_cents") >= 0 ||
        (kind != "auto" && kind != "expense") || payment->text("category_name") == "Transfers") {
        return {"review", "The linked transaction is not one canonical counted purchase."};
    }
    // Two receipts for one payment would count the same purchase twice, so another receipt with an
    // included line blocks this one. Its own lines are left out of the search, otherwise a second
    // refresh would block itself. The lowest id is named, which keeps the reason stable between
    // runs.
    const auto other = db.scalar(R"sql(
        SELECT r.id FROM receipts r
        WHERE r.transaction_id = :tx AND r.id <> :id
          AND EXISTS (SELECT 1 FROM receipt_items i WHERE i.receipt_id = r.id
                                                      AND i.price_status = 'included')
        ORDER BY r.id LIMIT 1)sql",
                                 {{":tx", *transaction_id}, {":id", receipt.integer("id")}});
    if (!other.is_null()) {
        return {"review", "Receipt #" + std::to_string(other.as_int()) +
                              " already supplies price observations for this payment."};
    }
    return {"included", ""};
}

void refresh_receipt_price_eligibility(Db& db, std::int64_t receipt_id) {
    const auto receipt =
        db.query_one("SELECT * FROM receipts WHERE id = :id", {{":id", receipt_id}});
    if (!receipt) return;
    const PriceState state = automatic_price_state(db, *receipt);
    const auto lines = db.query(R"sql(
        SELECT i.*, c.name AS category_name FROM receipt_items i
        LEFT JOIN categories c ON c.id = i.category_id
        WHERE i.receipt_id = :id ORDER BY i.id)sql",
                                {{":id", receipt_id}});
    for (const auto& line : lines) {
        if (line.text("price_status_source") != "automatic") continue;
        PriceState next = state;
        const std::string non_product =
            non_product_price_reason(line.text("raw_name"), line.text("category_name"));
        // Exclusion wins over the receipt's state, so a tax line is excluded even while the
        // receipt waits for review.
        if (!non_product.empty()) {
            next = {"excluded", non_product};
        } else if (state.status == "included") {
            // True when exactly one of value and unit is null. A line with neither is not partial
            // and can still be included.
            const bool partial = line["size_value_milli"].is_null() != line["size_unit"].is_null();
            const auto unit = line["effective_size_unit"].opt_text();
            const auto confidence = line["source_confidence_basis_points"].opt_int();
            if (partial) {
                next = {"review", partial_size_reason()};
            } else if (unit && !is_supported_unit(*unit)) {
                next = {"review", unsupported_unit_reason(*unit)};
            } else if (confidence && *confidence < CONFIDENT_BASIS_POINTS) {
                // An unknown confidence passes, as does exactly 8500; 8499 goes to review.
                next = {"review", low_confidence_reason(*confidence)};
            }
        }
        // Runs even when nothing changed, because it also clears the curation time. The audit
        // entry below is written only for a real change, so repeated refreshes do not fill the
        // log.
        db.execute(R"sql(UPDATE receipt_items SET price_status = :s, price_review_reason = :r,
                             price_curated_at = NULL WHERE id = :id)sql",
                   {{":s", next.status}, {":r", next.reason}, {":id", line.integer("id")}});
        // The line still holds the values read before the update, which makes it the "before" side
        // of both this comparison and the audit entry.
        if (next.status == line.text("price_status") &&
            next.reason == line.text("price_review_reason")) {
            continue;
        }
        const auto values = [&](const PriceState& s) {
            return nlohmann::json{{"id", line.integer("id")},
                                  {"price_status", s.status},
                                  {"price_status_source", "automatic"},
                                  {"price_review_reason", s.reason}};
        };
        record_audit(db, "price_observation", line.integer("id"), "automatic_eligibility_changed",
                     values({line.text("price_status"), line.text("price_review_reason")}),
                     values(next),
                     "Receipt #" + std::to_string(receipt_id) + " reconciliation changed.");
    }
}

}  // namespace quorvanta::receipts
