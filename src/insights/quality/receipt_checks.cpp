/*
 * Turns receipts to review, repeated web orders, queued price lines and similar products into
 * quality issues. The receipts module selects the rows; the code here decides severity, wording,
 * evidence and grouping, then has `finish_issue` complete each issue before it is appended. Keys
 * are made from record ids, so the same problem keeps its key from one build to the next, which
 * stored dismissals depend on. Receipts and price lines form their group keys alike and so can
 * meet on one card.
 */
#include "insights/quality/receipt_checks.hpp"

#include <algorithm>
#include <string>

#include "receipts/products/products.hpp"
#include "receipts/receipt_reviews.hpp"

namespace quorvanta::insights::quality {

void add_receipt_issues(Db& db, std::vector<QualityIssue>& issues) {
    for (const Row& row : receipts::receipts_to_review(db)) {
        const std::string id = row.text("id");
        const bool draft = row.integer("has_draft") != 0;
        // Falls back to the file name for a null as well as for an empty merchant, so the title
        // has something to show in both cases.
        const std::string merchant = row["merchant"].is_null() || row.text("merchant").empty()
                                         ? row.text("original_filename")
                                         : row.text("merchant");
        QualityIssue issue;
        issue.key = "receipt:review:" + id;
        issue.kind = "receipts";
        // The condition is the whole `||` expression: a draft blocks whatever the status is, and
        // "needs_review" blocks without a draft. Neither outcome sets `dismissible`, which stays
        // false, so these issues go away only when the receipt itself changes.
        issue.severity = draft || row.text("status") == "needs_review" ? "blocking" : "review";
        if (draft) {
            issue.title = "Review the reading for " + merchant;
            issue.detail =
                "The receipt reader produced an editable draft that has not been approved.";
        } else {
            issue.title = "Match " + merchant;
            issue.detail =
                "This receipt is not linked to one counted bank or provisional transaction.";
        }
        // Since `updated_at` is part of the evidence, a new value there changes the fingerprint
        // even if the other facts stay the same.
        issue.evidence = {
            {"receipt_id", row["id"]},           {"transaction_id", row["transaction_id"]},
            {"status", row["status"]},           {"extraction_status", row["extraction_status"]},
            {"merchant", row["merchant"]},       {"purchase_date", row["purchase_date"]},
            {"total_cents", row["total_cents"]}, {"validation", row["validation_json"]},
            {"updated_at", row["updated_at"]}};
        issue.href = "/receipts/" + id;
        issue.action = "Review receipt";
        issue.source = "Receipt #" + id;
        issue.amount_cents = row["total_cents"].opt_int();
        // Without a purchase date the day of creation stands in: the first ten characters of
        // "2024-05-03 14:20:11" are "2024-05-03".
        issue.occurred_at = row["purchase_date"].is_null() ? row.text("created_at").substr(0, 10)
                                                           : row.text("purchase_date");
        // Receipt 7 linked to transaction 42 gets "transaction:42" and shares a card with that
        // transaction's price lines; unlinked it gets "receipt:7".
        issue.group_key = row["transaction_id"].is_null()
                              ? "receipt:" + id
                              : "transaction:" + row.text("transaction_id");
        finish_issue(issue);
        issues.push_back(std::move(issue));
    }
    for (const Row& row : receipts::repeated_web_orders(db)) {
        // The lowest receipt id names the repeated order. Another copy with a higher id leaves the
        // key as it is and alters the evidence instead.
        const std::string lowest = row.text("lowest_id");
        QualityIssue issue;
        issue.key = "receipt:web-order-duplicate:" + lowest;
        issue.kind = "receipts";
        issue.severity = "review";
        issue.title = "Review repeated " + row.text("merchant") + " order " + row.text("order_id");
        issue.detail =
            "Different downloaded files claim the same retailer order identifier. Confirm which "
            "receipt should remain as evidence.";
        issue.evidence = {{"order_id", row["order_id"]},
                          {"receipt_ids", row["receipt_ids"]},
                          {"receipt_count", row["receipt_count"]},
                          {"distinct_files", row["distinct_files"]}};
        issue.href = "/receipts/" + lowest;
        issue.action = "Review receipt evidence";
        issue.source = "Website receipt provenance";
        // No group key, amount or date was set, so the issue forms its own group, and its empty
        // date puts it ahead of dated cards of the same severity.
        finish_issue(issue);
        issues.push_back(std::move(issue));
    }
}

void add_price_issues(Db& db, std::vector<QualityIssue>& issues) {
    for (const receipts::PriceCurationRow& item : receipts::price_curation_queue(db)) {
        const Row& row = item.line;
        const std::string status = row.text("price_status");
        // These lines are settled: excluded ones, and included ones whose transaction is counted.
        // An included line without a counted transaction goes on and becomes an issue.
        if (status == "excluded" || (status == "included" && item.counted_transaction)) continue;
        const std::string id = row.text("id");
        const std::string receipt_id = row.text("receipt_id");
        const std::string merchant = row.text("merchant");
        QualityIssue issue;
        issue.key = "price:observation:" + id;
        issue.kind = "prices";
        // Severity and dismissibility are decided separately. Status "review" gives a review issue
        // that can't be dismissed, "included" an advisory one that can, and any other status that
        // gets here an advisory one that can't.
        issue.severity = status == "review" ? "review" : "advisory";
        issue.dismissible = status == "included";
        issue.title = "Curate " + row.text("product_name") + " from " +
                      (merchant.empty() ? std::string("unknown store") : merchant);
        issue.detail = item.curation_reason;
        // A dismissal of this line lasts until one of these values changes; a change to the
        // effective size, for example, brings the issue back.
        issue.evidence = {{"receipt_item_id", row["id"]},
                          {"receipt_id", row["receipt_id"]},
                          {"transaction_id", row["transaction_id"]},
                          {"status", row["price_status"]},
                          {"currency", row["currency"]},
                          {"effective_size_value_milli", row["effective_size_value_milli"]},
                          {"effective_size_unit", row["effective_size_unit"]},
                          {"effective_size_source", row["effective_size_source"]},
                          {"source_fingerprint", row["source_fingerprint"]}};
        issue.href = "/prices/curation";
        issue.action = "Review price evidence";
        issue.source = "Receipt #" + receipt_id + " item #" + id;
        issue.amount_cents = row["line_total_cents"].opt_int();
        issue.occurred_at = row.text("purchase_date");
        // Must be spelled exactly as in `add_receipt_issues`, or the lines of a receipt would no
        // longer share its card. Two queued lines of unlinked receipt 7 both get "receipt:7" and
        // make one card.
        issue.group_key = row["transaction_id"].is_null()
                              ? "receipt:" + receipt_id
                              : "transaction:" + row.text("transaction_id");
        finish_issue(issue);
        issues.push_back(std::move(issue));
    }
    for (const auto& suggestion : receipts::product_duplicate_suggestions(db)) {
        // Ordering the ids gives a pair one key whichever product is named as the source: 9 and 4,
        // or 4 and 9, both end in ":4:9".
        const std::int64_t low = std::min(suggestion.source_id, suggestion.target_id);
        const std::int64_t high = std::max(suggestion.source_id, suggestion.target_id);
        QualityIssue issue;
        issue.key = "price:duplicate-product:" + std::to_string(low) + ":" + std::to_string(high);
        issue.kind = "prices";
        issue.severity = "advisory";
        issue.dismissible = true;
        issue.title = "Review " + suggestion.source_name + " and " + suggestion.target_name;
        issue.detail = suggestion.reason;
        // Score and counts belong to the evidence, so a dismissed suggestion reopens when any of
        // them changes, not just when a product is renamed.
        issue.evidence = {{"source_product_id", suggestion.source_id},
                          {"source_name", suggestion.source_name},
                          {"target_product_id", suggestion.target_id},
                          {"target_name", suggestion.target_name},
                          {"score", suggestion.score},
                          {"source_count", suggestion.source_count},
                          {"target_count", suggestion.target_count}};
        // The link keeps the suggested direction from source to target and doesn't use the ordered
        // ids of the key, because the two roles differ in a merge.
        issue.href = "/products?source=" + std::to_string(suggestion.source_id) +
                     "&target=" + std::to_string(suggestion.target_id) + "#merge-products";
        issue.action = "Review suggested merge";
        issue.source = "Product catalog similarity";
        finish_issue(issue);
        issues.push_back(std::move(issue));
    }
}

}  // namespace quorvanta::insights::quality
