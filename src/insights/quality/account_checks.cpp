/*
 * Turns account-level ledger findings into inbox issues, appending them to a list the caller owns.
 * The functions are independent of one another: each queries the ledger, fills an issue per
 * finding with evidence, a link and a stable key, passes it to finish_issue and moves it into the
 * list. Transfer and statement findings start from a shared blocking template, while recurring and
 * investment findings set their own kind and severity. The given day decides which transfers are
 * still within their grace period, which months need statements and which recurring dates are
 * recent enough.
 */
#include "insights/quality/account_checks.hpp"

#include <chrono>
#include <map>
#include <string>

#include "core/dates.hpp"
#include "ledger/accounts/account_balances.hpp"
#include "ledger/reconciliation/month_close.hpp"
#include "ledger/reconciliation/reconciliation.hpp"
#include "ledger/recurring/recurring.hpp"
#include "ledger/transactions/transaction_reviews.hpp"
#include "ledger/transfers/transfer_groups.hpp"
#include "ledger/transfers/transfers.hpp"
#include "shell/filters.hpp"

namespace quorvanta::insights::quality {

namespace {

constexpr std::string_view TRANSFER_PAIRING = "/accounts?view=reconciliation#transfer-pairing";
constexpr std::string_view STATEMENTS = "/accounts?view=reconciliation#statement-reconciliation";
constexpr std::string_view RECURRING = "/accounts?view=reconciliation#recurring-commitments";
/// Days a transfer may wait for its other side before it is listed without a suggested pair.
constexpr int TRANSFER_SETTLEMENT_GRACE_DAYS = 5;
/// How far back missing confirmed recurring payments are looked for.
constexpr int RECURRING_WINDOW_DAYS = 370;
/// Every suggestion counts: the inbox lists them all.
constexpr int ALL_SUGGESTIONS = 1000000;

// The result is signed: from 2024-03-10 to 2024-03-14 is 4, and the reverse is -4. If either date
// can't be parsed there is no result, and callers must handle that apart from zero.
std::optional<int> days_between(std::string_view from, std::string_view to) {
    const auto start = dates::parse(from);
    const auto end = dates::parse(to);
    if (!start || !end) return std::nullopt;
    return static_cast<int>((*end - *start).count());
}

// Presets the kind and the blocking severity; link, evidence, source, amount and date are left for
// the caller to set before finish_issue.
QualityIssue account_issue(std::string key, std::string title, std::string detail) {
    QualityIssue issue;
    issue.key = std::move(key);
    issue.kind = "accounts";
    issue.severity = "blocking";
    issue.title = std::move(title);
    issue.detail = std::move(detail);
    return issue;
}

}  // namespace

// Unpaired rows and broken groups come from separate queries, so a transfer without a group and a
// group that has lost its balance are reported under different keys.
void add_transfer_issues(Db& db, std::string_view today, std::vector<QualityIssue>& issues) {
    // Each suggested pair is known from both of its sides.
    std::map<std::int64_t, std::pair<std::pair<std::int64_t, std::int64_t>, std::string>> pairs;
    // Indexes the suggestions by transaction id, so the loop below can find a row's partner with
    // one lookup, whichever side the row is on.
    for (const auto& pair : ledger::suggest_transfer_pairs(db, ALL_SUGGESTIONS)) {
        const std::int64_t left = pair.left.integer("id");
        const std::int64_t right = pair.right.integer("id");
        // emplace keeps an existing entry, so if a transaction occurs in several suggestions, the
        // first one listed wins. The stored account name is the opposite side's, because it labels
        // the button on this side's issue.
        pairs.emplace(left,
                      std::make_pair(std::make_pair(left, right), pair.right.text("account_name")));
        pairs.emplace(right,
                      std::make_pair(std::make_pair(left, right), pair.left.text("account_name")));
    }
    for (const Row& row : ledger::unpaired_transfers(db)) {
        // A transfer whose own account is unknown can't be paired from here and is passed over.
        if (row["account_id"].is_null()) continue;
        const std::int64_t id = row.integer("id");
        const std::string date = row.text("posted_date");
        const auto pair = pairs.find(id);
        const auto age = days_between(date, today);
        // The grace period applies only without a suggested pair; a known partner is worth showing
        // at once. With a grace of 5 days, a transfer posted 2024-03-10 is held back through
        // 2024-03-14 (age 4) and listed on 2024-03-15 (age 5). A future date (negative age) or one
        // that can't be parsed (no age) is listed straight away, so bad dates don't hide a
        // transfer.
        if (pair == pairs.end() && age && *age >= 0 && *age < TRANSFER_SETTLEMENT_GRACE_DAYS) {
            continue;
        }
        QualityIssue issue = account_issue(
            "transfer:unpaired:" + std::to_string(id), "Pair or explain " + row.text("merchant"),
            "A transfer with a known account has no opposite side or external-transfer "
            "confirmation.");
        issue.evidence = {{"transaction_id", row["id"]},
                          {"date", row["posted_date"]},
                          {"amount_cents", row["amount_cents"]},
                          {"account", row["account_name"]}};
        issue.href = TRANSFER_PAIRING;
        issue.action = "Review transfers";
        issue.source = "Transaction #" + std::to_string(id);
        issue.amount_cents = row.integer("amount_cents");
        issue.occurred_at = date;
        // Same form as the group key of the transaction checks, so findings about one transaction
        // carry the same key.
        issue.group_key = "transaction:" + std::to_string(id);
        // The pairing button appears only with a suggested partner; marking as external is offered
        // either way.
        if (pair != pairs.end()) {
            const auto& [ids, partner_account] = pair->second;
            // The ids go out as two fields of the same name, left before right, whichever side is
            // being shown. Both sides' issues therefore submit the same pair.
            issue.actions.push_back(
                {.label = "Pair with " + (partner_account.empty() ? std::string("other account")
                                                                  : partner_account),
                 .path = "/transfers/pair",
                 .style = "primary",
                 .fields = {{"transaction_id", std::to_string(ids.first)},
                            {"transaction_id", std::to_string(ids.second)}}});
        }
        issue.actions.push_back({.label = "Mark as external transfer",
                                 .path = "/transfers/mark-external",
                                 .style = "ghost",
                                 .fields = {{"transaction_id", std::to_string(id)}}});
        finish_issue(issue);
        issues.push_back(std::move(issue));
    }
    // These groups were confirmed earlier, so the evidence carries the figures behind the failed
    // conditions: member count, net sum and number of distinct accounts.
    for (const Row& row : ledger::invalid_transfer_groups(db)) {
        const std::string id = row.text("id");
        QualityIssue issue = account_issue(
            "transfer:invalid-group:" + id, "Repair transfer pair #" + id,
            "This confirmed transfer relationship no longer has the required member count, zero "
            "net amount, and distinct accounts.");
        issue.evidence = {{"transfer_group_id", row["id"]},
                          {"status", row["status"]},
                          {"member_count", row["member_count"]},
                          {"amount_sum_cents", row["amount_sum_cents"]},
                          {"account_count", row["account_count"]},
                          {"transaction_ids", row.text("transaction_ids")}};
        issue.href = TRANSFER_PAIRING;
        issue.action = "Repair transfer relationship";
        issue.source = "Transfer group #" + id;
        // This is the net of the group and not the size of a transfer: members of -50000 and 49900
        // cents show -100.
        issue.amount_cents = row.integer("amount_sum_cents");
        issue.occurred_at = row.text("earliest_date");
        finish_issue(issue);
        issues.push_back(std::move(issue));
    }
}

// Entered statements that don't reconcile come first, then months lacking proof. The two use
// different key prefixes, so a statement and a month can't collide.
void add_statement_issues(Db& db, std::string_view today, std::vector<QualityIssue>& issues) {
    for (const Row& row : ledger::statements_to_reconcile(db)) {
        const std::string id = row.text("id");
        QualityIssue issue = account_issue(
            "statement:review:" + id,
            "Reconcile " + row.text("account_name") + " through " + row.text("period_end"),
            "The entered closing balance does not yet reconcile to imported account activity.");
        issue.evidence = {{"statement_id", row["id"]},
                          {"account_id", row["account_id"]},
                          {"period_start", row["period_start"]},
                          {"period_end", row["period_end"]},
                          {"difference_cents", row["difference_cents"]},
                          {"status", row["status"]},
                          {"updated_at", row["updated_at"]}};
        issue.href = STATEMENTS;
        issue.action = "Review statement";
        issue.source = "Statement #" + id;
        // The amount shown is the unexplained difference, not the closing balance.
        issue.amount_cents = row.integer("difference_cents");
        issue.occurred_at = row.text("period_end");
        finish_issue(issue);
        issues.push_back(std::move(issue));
    }
    // The cutoff is the month of today, so "2024-03-17" asks for transaction months before
    // "2024-03"; the running month can't be fully covered yet.
    const std::vector<std::string> months =
        ledger::transaction_months_before(db, today.substr(0, 7));
    // Nothing is left to check without earlier months; the statement issues above are already in
    // the list.
    if (months.empty()) return;
    for (const auto& [month, gaps] : ledger::account_statement_gap_counts(db, months)) {
        // Months whose gap count is zero are complete and produce no issue.
        if (gaps <= 0) continue;
        QualityIssue issue =
            account_issue("statement:coverage:" + month,
                          "Add statement coverage for " + filters::month_name(month),
                          std::to_string(gaps) +
                              (gaps == 1 ? " reconciliation-enabled account is missing"
                                         : " reconciliation-enabled accounts are missing") +
                              " complete statement proof for this month.");
        issue.evidence = {{"month", month}, {"account_gap_count", gaps}};
        issue.href = STATEMENTS;
        issue.action = "Add statement proof";
        issue.source = "Month-close checks";
        // A coverage gap belongs to a whole month, so this holds the month itself and not a full
        // date.
        issue.occurred_at = month;
        finish_issue(issue);
        issues.push_back(std::move(issue));
    }
}

// Alerts are fetched per calendar year, then trimmed to the window, because the window can begin
// partway through a year.
void add_recurring_issues(Db& db, std::string_view today, std::vector<QualityIssue>& issues) {
    const auto day = dates::parse(today);
    // An unreadable day yields no recurring issues at all, and the year parsing below relies on
    // this check having passed.
    if (!day) return;
    const std::string window_start = dates::format(*day - std::chrono::days(RECURRING_WINDOW_DAYS));
    const int first_year = std::stoi(window_start.substr(0, 4));
    const int last_year = std::stoi(std::string(today.substr(0, 4)));
    // The window can touch three years: for 2024-01-03 it starts on 2022-12-29, so 2022, 2023 and
    // 2024 are all queried.
    for (int year = first_year; year <= last_year; ++year) {
        for (const auto& alert : ledger::confirmed_recurring_alerts(db, year, today)) {
            // Compared as text, which works because both are year-first dates. An alert on the
            // first day of the window is kept.
            if (alert.expected_date < window_start) continue;
            QualityIssue issue;
            // The expected date is part of the key because one commitment can miss several
            // occurrences, each needing its own issue.
            issue.key = "recurring:missing:" + std::to_string(alert.commitment_id) + ":" +
                        alert.expected_date;
            issue.kind = "recurring";
            issue.severity = "blocking";
            // A positive shortfall means a payment was found but was too small; otherwise the
            // occurrence counts as missing altogether. The two cases need different questions put
            // to the user.
            if (alert.shortfall_cents > 0) {
                issue.title = "Review " + alert.merchant + " shortfall";
                issue.detail =
                    "A cleared payment was found below the confirmed minimum. Confirm whether the "
                    "remainder is still due or this occurrence was covered another way.";
            } else {
                issue.title = "Confirm missing " + alert.merchant;
                issue.detail =
                    "A confirmed recurring item has no matching cleared transaction near its "
                    "expected date.";
            }
            issue.evidence = {{"commitment_id", alert.commitment_id},
                              {"expected_date", alert.expected_date},
                              {"kind", alert.kind},
                              {"category", alert.category},
                              {"typical_amount_cents", alert.typical_amount_cents},
                              {"candidate_transaction_id", alert.candidate_transaction_id},
                              {"candidate_date", alert.candidate_date},
                              {"candidate_amount_cents", alert.candidate_amount_cents},
                              {"shortfall_cents", alert.shortfall_cents}};
            // The link depends on whether there is a candidate transaction, not on the shortfall:
            // with one, it opens that alert's review month and query; without one, the recurring
            // schedule.
            if (alert.candidate_transaction_id) {
                issue.href = _url(alert.review_month, alert.review_query);
                issue.action = "Review partial payment";
            } else {
                issue.href = RECURRING;
                issue.action = "Review recurring activity";
            }
            issue.source = "Confirmed recurring schedule";
            // The usual amount of the commitment is shown, even for a shortfall; the missing part
            // stays in the evidence and is not repeated here.
            issue.amount_cents = alert.typical_amount_cents;
            issue.occurred_at = alert.expected_date;
            // Commitment and expected date together name the single occurrence to resolve,
            // matching the two parts of the key.
            issue.recurring_resolution = std::make_pair(alert.commitment_id, alert.expected_date);
            finish_issue(issue);
            issues.push_back(std::move(issue));
        }
    }
}

// No day is needed, since the finding depends on how many balances exist and not on their age.
void add_investment_issues(Db& db, std::vector<QualityIssue>& issues) {
    for (const Row& row : ledger::single_balance_retirement_accounts(db)) {
        const std::string name = row.text("name");
        QualityIssue issue;
        issue.key = "investment:basis:" + row.text("id");
        issue.kind = "investments";
        // Advisory and dismissible, unlike the blocking issues above: a thin history limits how
        // performance can be read but leaves the ledger itself complete.
        issue.severity = "advisory";
        issue.dismissible = true;
        issue.title = "Add another balance for " + name;
        issue.detail =
            "One dated balance cannot distinguish contributions from market performance. Add an "
            "adjacent balance before interpreting gain/loss.";
        issue.evidence = {{"account_id", row["id"]},
                          {"snapshot_count", row["snapshot_count"]},
                          {"latest_date", row["latest_date"]},
                          {"latest_balance_cents", row["latest_balance_cents"]}};
        issue.href = "/accounts?view=reserves#investment-performance";
        issue.action = "Add balance evidence";
        issue.source = name + " balance history";
        issue.amount_cents = row.integer("latest_balance_cents");
        issue.occurred_at = row.text("latest_date");
        finish_issue(issue);
        issues.push_back(std::move(issue));
    }
}

}  // namespace quorvanta::insights::quality
