/*
 * Turns transaction and import-review rows into inbox issues appended to the caller's list.
 * Transaction checks share a template that supplies the link, amount, date and group, then add
 * evidence specific to the problem; import reviews are built separately because their actions
 * depend on the proposed match. Issues about the same transaction carry the same group key,
 * including a review whose candidate is that transaction. Each issue goes through finish_issue
 * after its last field is set and is then moved into the list.
 */
#include "insights/quality/ledger_checks.hpp"

#include <algorithm>
#include <string>

#include "ledger/imports/import_review.hpp"
#include "ledger/imports/review_queue.hpp"
#include "ledger/transactions/transaction_reviews.hpp"
#include "shell/filters.hpp"

namespace quorvanta::insights::quality {

namespace {

// The issue every transaction check starts from: its merchant, amount, date, link and group.
QualityIssue transaction_issue(const Row& row, std::string key, std::string title,
                               std::string detail) {
    const std::int64_t id = row.integer("id");
    const std::string date = row.text("posted_date");
    QualityIssue issue;
    issue.key = std::move(key);
    issue.kind = "ledger";
    issue.severity = "blocking";
    issue.title = std::move(title);
    issue.detail = std::move(detail);
    // The link combines the posting month with the merchant: a row dated 2024-03-10 uses
    // "2024-03".
    issue.href = _url(date.substr(0, 7), row.text("merchant"));
    issue.action = "Open transaction";
    issue.source = "Transaction #" + std::to_string(id);
    issue.amount_cents = row.integer("amount_cents");
    issue.occurred_at = date;
    issue.group_key = "transaction:" + std::to_string(id);
    return issue;
}

// The problem tag distinguishes checks that otherwise record identical fields. Including
// updated_at means the evidence differs once the row's update time changes.
Evidence row_evidence(const Row& row, const char* problem) {
    return {{"transaction_id", row["id"]},  {"date", row["posted_date"]},
            {"merchant", row["merchant"]},  {"amount_cents", row["amount_cents"]},
            {"account", row["account"]},    {"updated_at", row["updated_at"]},
            {"issue", std::string(problem)}};
}

// Splits the signed amount into a magnitude and a direction, as the form edits them apart: -1250
// cents becomes 1250 with "expense". Zero also becomes "expense", since only amounts above zero
// are income. The category starts blank because the editor is attached to uncategorized rows only.
IssueEditor editor_of(const Row& row) {
    const std::int64_t cents = row.integer("amount_cents");
    return {.transaction_id = row.integer("id"),
            .posted_date = row.text("posted_date"),
            .merchant = row.text("merchant"),
            .amount = filters::cents_input(cents < 0 ? -cents : cents),
            .direction = cents > 0 ? "income" : "expense",
            .category = "",
            .account = row.text("account"),
            .status = row.text("status"),
            .reporting_kind = row.text("reporting_kind"),
            .retirement_excluded = row.integer("retirement_excluded") != 0,
            .notes = row.text("notes")};
}

}  // namespace

// Runs the three checks in a fixed order: uncategorized, pending, then splits. The key prefix
// differs per check, so one transaction can hold several issues without a key clash.
void add_transaction_issues(Db& db, std::string_view today, std::vector<QualityIssue>& issues) {
    for (const Row& row : ledger::uncategorized_transaction_rows(db)) {
        QualityIssue issue = transaction_issue(
            row, "transaction:uncategorized:" + row.text("id"),
            "Categorize " + row.text("merchant"),
            "This counted ledger row has no category and blocks month reconciliation.");
        issue.evidence = row_evidence(row, "uncategorized");
        issue.editor = editor_of(row);
        finish_issue(issue);
        issues.push_back(std::move(issue));
    }
    // Reduces today to the first of its month, so "2024-03-17" becomes "2024-03-01", the cutoff
    // handed to the pending query.
    const std::string month_start = std::string(today.substr(0, 7)) + "-01";
    for (const Row& row : ledger::pending_transaction_rows(db, month_start)) {
        // Rows created from a receipt stand in for a bank charge that has not been matched, so the
        // advice is to import first; other pending rows are to be confirmed or corrected directly.
        const bool placeholder = row.text("source") == "receipt";
        QualityIssue issue = transaction_issue(
            row, "transaction:pending:" + row.text("id"),
            (placeholder ? "Match the receipt charge for " : "Clear or correct ") +
                row.text("merchant"),
            placeholder ? "This receipt-created transaction is from a prior month and no cleared "
                          "bank import has matched it. Import the paying account first; edit it "
                          "only if the posted amount or date differs."
                        : "The transaction is still pending; confirm its final posted amount and "
                          "date.");
        issue.evidence = row_evidence(row, "pending");
        finish_issue(issue);
        issues.push_back(std::move(issue));
    }
    for (const Row& row : ledger::unbalanced_split_rows(db)) {
        QualityIssue issue = transaction_issue(
            row, "transaction:split:" + row.text("id"),
            "Balance the split for " + row.text("merchant"),
            "Category allocations must contain at least two rows and equal the bank transaction "
            "exactly.");
        // Row count and total are both recorded because either can break a split: one allocation
        // is too few even when its sum is right.
        issue.evidence = {{"transaction_id", row["id"]},
                          {"amount_cents", row["amount_cents"]},
                          {"split_count", row["split_count"]},
                          {"split_total_cents", row["split_total_cents"]}};
        // Replaces the link and action the template set, so these lines must follow
        // transaction_issue; the fix is made on the split page.
        issue.href = "/transactions/" + row.text("id") + "/splits";
        issue.action = "Fix split";
        finish_issue(issue);
        issues.push_back(std::move(issue));
    }
}

void add_import_review_issues(Db& db, std::vector<QualityIssue>& issues) {
    std::vector<Row> reviews = ledger::pending_import_reviews(db);
    // Puts the highest review id first, whatever order the query returned; rows with equal ids
    // would keep their relative order.
    std::stable_sort(reviews.begin(), reviews.end(),
                     [](const Row& a, const Row& b) { return a.integer("id") > b.integer("id"); });
    for (const Row& row : reviews) {
        const std::string id = row.text("id");
        // A candidate transaction decides the wording, the group and, for most reasons, the
        // buttons.
        const bool proposed = !row["candidate_transaction_id"].is_null();
        const std::string reason = row.text("review_reason");
        // Computed once per review, so the evidence and every button carry the same value.
        const std::string fingerprint = ledger::import_review_candidate_fingerprint(db, row);
        QualityIssue issue;
        issue.key = "import:review:" + id;
        issue.kind = "imports";
        // Neither blocking nor advisory: the imported row waits for a decision and the totals stay
        // as they are.
        issue.severity = "review";
        if (proposed) {
            issue.title = "Decide whether " + row.text("merchant") + " overlaps";
            issue.detail =
                "An imported row resembles an existing transaction. Totals remain unchanged "
                "until you choose.";
        } else {
            issue.title = "Import " + row.text("merchant");
            issue.detail =
                "The first automatic sync found no matching ledger transaction. Confirm this as "
                "a new row.";
        }
        issue.evidence = {{"review_id", row["id"]},
                          {"incoming_date", row["posted_date"]},
                          {"incoming_merchant", row["merchant"]},
                          {"incoming_amount_cents", row["amount_cents"]},
                          {"candidate_id", row["candidate_transaction_id"]},
                          {"candidate_merchant", row["candidate_merchant"]},
                          {"candidate_amount_cents", row["candidate_amount_cents"]},
                          {"score", row["score"]},
                          {"reason", row["review_reason"]},
                          {"candidate_fingerprint", fingerprint}};
        issue.href = "/imports#review-" + id;
        issue.action = "Open import evidence";
        issue.source = "Import review #" + id + " · " + row.text("score") + "% match";
        issue.amount_cents = row.integer("amount_cents");
        issue.occurred_at = row.text("posted_date");
        // With candidate 42 the review is grouped under "transaction:42", next to that
        // transaction's other issues; without one it forms its own group from the review id.
        issue.group_key =
            proposed ? "transaction:" + row.text("candidate_transaction_id") : "import:" + id;
        const std::string base = "/imports/review/" + id + "/";
        // Captures by reference and appends to the current issue, so it may only be called before
        // that issue is moved into the list below.
        auto button = [&](const char* label, const char* action, const char* style) {
            issue.actions.push_back({.label = label,
                                     .path = base + action,
                                     .style = style,
                                     .fingerprint = fingerprint});
        };
        // The two credit reasons are tested before the candidate, so such a review asks whether it
        // is a refund or a card payment even when a match is proposed, and gets no merge button.
        if (reason == "discover_credit" || reason == "discover_credit_legacy") {
            button("Refund / credit", "refund", "primary");
            button("Card payment", "transfer", "ghost");
        } else if (proposed) {
            button("Merge", "merge", "primary");
            button("Keep separate", "separate", "ghost");
        } else {
            // Posts the same "separate" action as "Keep separate": with no candidate, keeping the
            // row apart simply means importing it as new.
            button("Import as new", "separate", "primary");
        }
        finish_issue(issue);
        issues.push_back(std::move(issue));
    }
}

}  // namespace quorvanta::insights::quality
