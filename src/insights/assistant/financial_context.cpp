/*
 * Builds the JSON snapshot of the ledger that an assistant answers from, and gathers the
 * identifiers an answer may cite. The queries here pass their rows through context_record or
 * context_records, which put an identifier such as month:2024-05 in the member `source`. Coverage
 * counts and latest balances are read first, because the position totals and the closing
 * limitation sentences are worked out from them. _context_sources later walks a finished snapshot
 * and collects each `source` text, so a query column must not use that name for anything else.
 */
#include "insights/assistant/financial_context.hpp"

#include <algorithm>
#include <map>

#include "core/clock.hpp"
#include "insights/assistant/context_records.hpp"
#include "insights/reports.hpp"
#include "insights/status_cards.hpp"

namespace quorvanta::insights {

namespace {

using ojson = nlohmann::ordered_json;

// Counts months that have active transactions, not calendar months: 120 rows cover ten years when
// no month is empty, and more when some are.
constexpr std::int64_t MONTH_LIMIT = 120;
constexpr std::int64_t CATEGORY_LIMIT = 75;
constexpr std::int64_t BALANCE_HISTORY_LIMIT = 1000;
constexpr std::int64_t LEGACY_SNAPSHOT_LIMIT = 240;
constexpr std::int64_t COMMITMENT_LIMIT = 200;
constexpr std::int64_t MORTGAGE_PAYMENT_LIMIT = 240;
constexpr std::int64_t EXTERNAL_FLOW_LIMIT = 1000;
constexpr std::int64_t STATEMENT_LIMIT = 240;
constexpr std::int64_t PAYROLL_LIMIT = 120;
constexpr std::int64_t RETIREMENT_STATEMENT_LIMIT = 80;
constexpr std::int64_t SINKING_FUND_LIMIT = 100;

// The active (not soft-duplicate) transactions with their reporting kind.
std::string active_rows_cte() {
    // Returns the CTE without the word WITH, so that a caller can put it first and append more
    // CTEs after a comma. The tables carry the aliases t and c here and in recent_transactions,
    // the two places that splice in REPORTING_KIND_SQL; keep them alike. The left join keeps
    // transactions without a category, with a null category name.
    return R"sql(active_rows AS (
        SELECT t.id AS id, t.posted_date AS posted_date, t.amount_cents AS amount_cents,
               c.name AS category_name, )sql" +
           std::string(REPORTING_KIND_SQL) + R"sql( AS kind
        FROM transactions AS t LEFT JOIN categories AS c ON c.id = t.category_id
        WHERE t.duplicate_of_id IS NULL))sql";
}

// Fixed text, not derived from the queries. When a query gains or loses a column that touches one
// of these items, the wording has to be changed by hand.
ojson privacy() {
    return {{"omitted",
             {"bank credentials", "external transaction identifiers", "raw statement descriptions",
              "receipt images and OCR transcripts"}},
            {"included",
             "user-entered notes on bounded recent transactions, account planning context, "
             "payroll records, retirement statements, external flows, and statement "
             "reconciliations"},
            {"source", "context:privacy"}};
}

// The counts are held as plain integers for the tests in limitations(), while `json` holds the
// same row as the record placed in the snapshot.
struct Coverage {
    std::int64_t transaction_rows = 0;
    std::int64_t active_rows = 0;
    std::int64_t uncategorized_rows = 0;
    std::int64_t review_rows = 0;
    ojson json;
};

Coverage coverage(Db& db) {
    // An aggregate without GROUP BY yields one row even for an empty table, so the result can be
    // dereferenced. SUM adds up conditions that are 0 or 1, and COALESCE turns its null over no
    // rows into 0. With 10 rows of which 2 point to another transaction, the counts are 10 stored,
    // 8 active and 2 duplicate. The two dates stay null when nothing is active.
    const Row row = *db.query_one(R"sql(
        SELECT COUNT(*) AS transaction_rows,
               COALESCE(SUM(t.duplicate_of_id IS NULL), 0) AS active_rows,
               COALESCE(SUM(t.duplicate_of_id IS NOT NULL), 0) AS duplicate_rows,
               COALESCE(SUM(t.duplicate_of_id IS NULL AND (c.id IS NULL
                   OR c.name = 'Uncategorized' COLLATE NOCASE)), 0) AS uncategorized_rows,
               COALESCE(SUM(t.duplicate_of_id IS NULL AND trim(t.review_reason) <> ''), 0)
                   AS review_rows,
               MIN(CASE WHEN t.duplicate_of_id IS NULL THEN t.posted_date END) AS first_date,
               MAX(CASE WHEN t.duplicate_of_id IS NULL THEN t.posted_date END) AS latest_date
        FROM transactions AS t LEFT JOIN categories AS c ON c.id = t.category_id)sql");
    Coverage result;
    result.transaction_rows = row.integer("transaction_rows");
    result.active_rows = row.integer("active_rows");
    result.uncategorized_rows = row.integer("uncategorized_rows");
    result.review_rows = row.integer("review_rows");
    result.json = context_record(row, "ledger:coverage");
    return result;
}

// The subquery picks one balance per account, the latest by date and then by id, so two entries on
// the same day resolve to the one with the higher id. An active account without a balance is
// listed only if it is flagged for the position or for retirement; its balance is then null, which
// current_position counts as missing.
ojson latest_balances(Db& db) {
    return context_records(db, R"sql(
        SELECT a.id AS account_id, a.name AS account, a.institution AS institution,
               a.kind AS kind, a.balance_side AS balance_side,
               a.include_in_position AS include_in_position,
               a.include_in_retirement AS include_in_retirement,
               a.position_start_date AS position_start_date, a.planning_notes AS planning_notes,
               b.as_of_date AS as_of_date, b.balance_cents AS balance_cents
        FROM accounts AS a
        LEFT JOIN account_balance_snapshots AS b ON b.id = (
            SELECT s.id FROM account_balance_snapshots AS s WHERE s.account_id = a.id
            ORDER BY s.as_of_date DESC, s.id DESC LIMIT 1)
        WHERE a.active = 1
          AND (b.id IS NOT NULL OR a.include_in_position = 1 OR a.include_in_retirement = 1)
        ORDER BY a.display_order, a.name COLLATE NOCASE, a.id)sql",
                           {},
                           [](const Row& row) {
                               // The date is part of the identifier, so account 7 gives
                               // balance:7@2024-03-31, and balance:7@missing when it has no
                               // balance. A newer balance date therefore changes the identifier.
                               const Value& date = row["as_of_date"];
                               return "balance:" + std::to_string(row.integer("account_id")) + "@" +
                                      (date.is_text() ? date.as_text() : std::string("missing"));
                           },
                           {"planning_notes"});
}

// Works from the records of latest_balances instead of a second query, so the totals agree with
// the list shown beside them. Assets of 500000 and liabilities of 120000 give a net position of
// 380000 cents; liabilities are subtracted, so they are expected as positive amounts owed.
ojson current_position(const ojson& balances) {
    std::int64_t assets = 0, liabilities = 0, retirement = 0;
    std::int64_t position_with = 0, position_missing = 0, retirement_with = 0,
                 retirement_missing = 0;
    for (const ojson& account : balances) {
        // Separates an unknown balance from a zero one: null raises the missing count, while 0
        // counts as a known balance.
        const bool has_balance = account["balance_cents"].is_number_integer();
        const std::int64_t balance = has_balance ? account["balance_cents"].get<std::int64_t>() : 0;
        // The position and retirement flags are tested independently, so an account with both
        // enters both groups of figures. These are alternative views of the same money and must
        // not be added together.
        if (account["include_in_position"] == 1) {
            (has_balance ? position_with : position_missing) += 1;
            // Any side other than "asset" goes to the liabilities.
            if (has_balance) {
                (account["balance_side"] == "asset" ? assets : liabilities) += balance;
            }
        }
        if (account["include_in_retirement"] == 1) {
            (has_balance ? retirement_with : retirement_missing) += 1;
            if (has_balance) retirement += balance;
        }
    }
    return {{"known_asset_cents", assets},
            {"known_liability_cents", liabilities},
            {"known_net_position_cents", assets - liabilities},
            {"known_retirement_balance_cents", retirement},
            {"position_accounts_with_balance", position_with},
            {"position_accounts_missing_balance", position_missing},
            {"retirement_accounts_with_balance", retirement_with},
            {"retirement_accounts_missing_balance", retirement_missing},
            {"source", "balances:latest-position"}};
}

ojson account_coverage(Db& db) {
    // The duplicate test belongs in the join condition: in WHERE it would drop an account whose
    // transactions are all duplicates, instead of listing it. COUNT(t.id) gives 0 for an account
    // without a match, where COUNT(*) would give 1.
    return context_records(db, R"sql(
        SELECT a.id AS account_id, a.name AS account, a.kind AS kind,
               a.balance_side AS balance_side, a.reconciliation_enabled AS reconciliation_enabled,
               a.reconciliation_start_date AS reconciliation_start_date,
               COUNT(t.id) AS active_transaction_count,
               MIN(t.posted_date) AS first_transaction_date,
               MAX(t.posted_date) AS latest_transaction_date
        FROM accounts AS a
        LEFT JOIN transactions AS t ON t.account_id = a.id AND t.duplicate_of_id IS NULL
        WHERE a.active = 1
        GROUP BY a.id
        ORDER BY a.display_order, a.name COLLATE NOCASE, a.id)sql",
                           {}, [](const Row& row) {
                               return "account-coverage:" +
                                      std::to_string(row.integer("account_id"));
                           });
}

ojson monthly_cash_flow(Db& db) {
    // The inner query takes the newest months and the outer one lists them oldest first. Spending
    // is negated to read as a positive figure, while the net sums the signed amounts: income
    // 300000, expenses -120000 and refunds 2000 give spending 120000 and net 182000. Transfers are
    // counted but stay out of the money columns. A month is closed when month_reconciliations has
    // a row for it; otherwise the flag is 0 and the closing time null.
    return context_records(db, "WITH " + active_rows_cte() + R"sql(,
        months AS (
            SELECT substr(posted_date, 1, 7) AS month,
                   COALESCE(SUM(CASE WHEN kind = 'income' THEN amount_cents END), 0)
                       AS income_cents,
                   -COALESCE(SUM(CASE WHEN kind = 'expense' THEN amount_cents END), 0)
                       AS spending_cents,
                   COALESCE(SUM(CASE WHEN kind = 'refund' THEN amount_cents END), 0)
                       AS refunds_cents,
                   COALESCE(SUM(CASE WHEN kind IN ('income', 'expense', 'refund')
                       THEN amount_cents END), 0) AS net_cash_flow_cents,
                   COALESCE(SUM(kind IN ('income', 'expense', 'refund')), 0)
                       AS included_transaction_count,
                   COALESCE(SUM(kind = 'transfer'), 0) AS transfer_count
            FROM active_rows GROUP BY substr(posted_date, 1, 7)
            ORDER BY month DESC LIMIT :limit)
        SELECT m.*, (r.month IS NOT NULL) AS month_closed, r.closed_at AS month_closed_at
        FROM months AS m LEFT JOIN month_reconciliations AS r ON r.month = m.month
        ORDER BY m.month)sql",
                           {{":limit", MONTH_LIMIT}},
                           [](const Row& row) { return "month:" + row.text("month"); });
}

ojson category_totals(Db& db) {
    // report_rows is defined as every active row, without a date range, ahead of the spliced CTEs,
    // and report_allocations is read after them. DISTINCT counts a transaction once per category
    // even if several of its allocations fall there. Sorting by the absolute net makes the limit
    // keep the largest categories in either direction: -90000 ranks before 50000. The last sort
    // key settles names that differ only in case.
    return context_records(db,
                           "WITH " + active_rows_cte() +
                               ", report_rows AS (SELECT * FROM active_rows), " +
                               std::string(REPORT_ALLOCATION_CTES) + R"sql(
        SELECT category_name AS category,
               COALESCE(SUM(CASE WHEN kind = 'income' THEN amount_cents END), 0) AS income_cents,
               -COALESCE(SUM(CASE WHEN kind = 'expense' THEN amount_cents END), 0)
                   AS spending_cents,
               COALESCE(SUM(CASE WHEN kind = 'refund' THEN amount_cents END), 0) AS refunds_cents,
               COUNT(DISTINCT transaction_id) AS transaction_count
        FROM report_allocations
        WHERE kind IN ('income', 'expense', 'refund')
        GROUP BY category_name
        ORDER BY abs(SUM(amount_cents)) DESC, category_name COLLATE NOCASE, category_name
        LIMIT :limit)sql",
                           {{":limit", CATEGORY_LIMIT}},
                           [](const Row& row) { return "category:" + row.text("category"); });
}

// Joins two result sets, the newest transactions and their splits, into one record per
// transaction. `limit` must already be in range, which build_financial_context sees to.
ojson recent_transactions(Db& db, std::int64_t limit) {
    // Shared by both queries with the same :limit, so the splits belong to exactly the
    // transactions listed. Sorting by id within a date makes the choice the same in both when the
    // limit falls in the middle of a day.
    const std::string newest = R"sql(
        SELECT t.id FROM transactions AS t WHERE t.duplicate_of_id IS NULL
        ORDER BY t.posted_date DESC, t.id DESC LIMIT :limit)sql";
    ojson rows = context_records(
        db,
        R"sql(
        SELECT t.id AS id, t.posted_date AS posted_date, t.merchant AS merchant,
               t.amount_cents AS amount_cents, COALESCE(c.name, 'Uncategorized') AS category,
               COALESCE(a.name, 'Unassigned') AS account, )sql" +
            std::string(REPORTING_KIND_SQL) + R"sql( AS classification,
               t.status AS status, t.review_reason AS review_reason, t.notes AS user_note
        FROM transactions AS t
        LEFT JOIN categories AS c ON c.id = t.category_id
        LEFT JOIN accounts AS a ON a.id = t.account_id
        WHERE t.id IN ()sql" +
            newest + R"sql()
        ORDER BY t.posted_date, t.id)sql",
        {{":limit", limit}},
        [](const Row& row) { return "transaction:" + std::to_string(row.integer("id")); },
        {"user_note"});
    const ojson splits = context_records(
        db,
        R"sql(
        SELECT s.id AS id, s.transaction_id AS transaction_id, c.name AS category,
               s.amount_cents AS amount_cents
        FROM transaction_splits AS s LEFT JOIN categories AS c ON c.id = s.category_id
        WHERE s.transaction_id IN ()sql" +
            newest + R"sql()
        ORDER BY s.id)sql",
        {{":limit", limit}},
        [](const Row& row) { return "transaction-split:" + std::to_string(row.integer("id")); });
    std::map<std::int64_t, ojson> by_transaction;
    for (const ojson& split : splits) {
        // The first split of a transaction creates a null value in the map, which push_back turns
        // into an array. The query's order by id is kept within each transaction.
        by_transaction[split["transaction_id"].get<std::int64_t>()].push_back(split);
    }
    for (ojson& row : rows) {
        const auto found = by_transaction.find(row["id"].get<std::int64_t>());
        // The splits go before the record's own source, beside the other fields.
        const ojson source = row["source"];
        // ordered_json keeps members in order of insertion, so `source` has to be removed and
        // added again to end up last. The value was copied beforehand because erasing destroys the
        // original.
        row.erase("source");
        // A transaction without splits gets an empty list, so the member is present in each
        // record.
        row["splits"] = found == by_transaction.end() ? ojson::array() : found->second;
        row["source"] = source;
    }
    return rows;
}

// The newest `limit` rows of `inner` (which selects `order` columns), listed oldest first.
std::string newest_oldest_first(const std::string& inner, const std::string& order_desc,
                                const std::string& order_asc) {
    // The limit has to act on the descending order; with the ascending order alone it would keep
    // the oldest rows. For limit 3 over January to May, the inner query takes May, April and
    // March, and the outer one lists March, April, May. `order_asc` must use the output names of
    // `inner`, such as id, because table aliases such as b.id are not visible outside the
    // subquery.
    return "SELECT * FROM (" + inner + " ORDER BY " + order_desc + " LIMIT :limit) ORDER BY " +
           order_asc;
}

ojson balance_history(Db& db) {
    // The stored column `source` is renamed balance_source so that it does not clash with the
    // identifier that the record receives under that name. Accounts are not filtered by `active`,
    // so the history of closed ones is included, unlike in latest_balances.
    return context_records(db,
                           newest_oldest_first(R"sql(
        SELECT b.id AS id, b.account_id AS account_id, a.name AS account,
               a.balance_side AS balance_side, b.as_of_date AS as_of_date,
               b.balance_cents AS balance_cents, b.source AS balance_source
        FROM account_balance_snapshots AS b JOIN accounts AS a ON a.id = b.account_id)sql",
                                               "b.as_of_date DESC, b.id DESC", "as_of_date, id"),
                           {{":limit", BALANCE_HISTORY_LIMIT}}, [](const Row& row) {
                               return "balance-history:" + std::to_string(row.integer("id"));
                           });
}

ojson financial_snapshots(Db& db) {
    // Here too the stored `source` is renamed, to snapshot_source. The identifier is built from
    // the month, since the query selects no id. These balances may repeat those of
    // balance_history, which a sentence in limitations() points out.
    return context_records(db,
                           newest_oldest_first(R"sql(
        SELECT month, leftover_cents, savings_rate_basis_points, cash_cents, ally_savings_cents,
               merrill_taxable_cents, roth_ira_cents, roth_401k_cents, mortgage_debt_cents,
               parents_debt_cents, source AS snapshot_source
        FROM financial_snapshots)sql",
                                               "month DESC", "month"),
                           {{":limit", LEGACY_SNAPSHOT_LIMIT}},
                           [](const Row& row) { return "snapshot:" + row.text("month"); });
}

ojson recurring_commitments(Db& db) {
    // The comparison with 'active' is 0 for active commitments and 1 for others, so active ones
    // come first and the limit drops the others before them. The left joins keep a commitment
    // without a category or account, with null in that place.
    return context_records(db, R"sql(
        SELECT r.id AS id, r.name AS name, r.direction AS direction, r.cadence AS cadence,
               r.start_date AS start_date, r.end_date AS end_date,
               r.expected_amount_cents AS expected_amount_cents,
               r.tolerance_cents AS tolerance_cents, r.due_day AS due_day, r.status AS status,
               c.name AS category, a.name AS account
        FROM recurring_commitments AS r
        LEFT JOIN categories AS c ON c.id = r.category_id
        LEFT JOIN accounts AS a ON a.id = r.account_id
        ORDER BY r.status <> 'active', r.name COLLATE NOCASE, r.id
        LIMIT :limit)sql",
                           {{":limit", COMMITMENT_LIMIT}}, [](const Row& row) {
                               return "recurring:" + std::to_string(row.integer("id"));
                           });
}

ojson mortgage_actual_payments(Db& db) {
    // Payments on the same date are ordered by id, both when the limit picks rows and when they
    // are listed, so the result does not vary between runs.
    return context_records(
        db,
        newest_oldest_first(R"sql(
        SELECT m.id AS id, a.name AS account, m.payment_date AS payment_date,
               m.beginning_balance_cents AS beginning_balance_cents,
               m.scheduled_pi_cents AS scheduled_pi_cents, m.principal_cents AS principal_cents,
               m.interest_cents AS interest_cents, m.escrow_cents AS escrow_cents,
               m.extra_principal_cents AS extra_principal_cents,
               m.ending_balance_cents AS ending_balance_cents
        FROM mortgage_payment_actuals AS m JOIN accounts AS a ON a.id = m.account_id)sql",
                            "m.payment_date DESC, m.id DESC", "payment_date, id"),
        {{":limit", MORTGAGE_PAYMENT_LIMIT}},
        [](const Row& row) { return "mortgage-payment:" + std::to_string(row.integer("id")); });
}

ojson external_account_flows(Db& db) {
    // The cut list names the alias user_note, not the stored column `notes`. Renaming the alias
    // without changing the list would leave the note uncut.
    return context_records(
        db, R"sql(
        SELECT f.id AS id, a.name AS account, f.effective_date AS effective_date,
               f.amount_cents AS amount_cents, f.flow_type AS flow_type, f.notes AS user_note
        FROM account_external_flows AS f JOIN accounts AS a ON a.id = f.account_id
        ORDER BY f.effective_date, f.id LIMIT :limit)sql",
        {{":limit", EXTERNAL_FLOW_LIMIT}},
        [](const Row& row) { return "external-flow:" + std::to_string(row.integer("id")); },
        {"user_note"});
}

ojson statement_reconciliations(Db& db) {
    // The difference and status are passed on as stored; nothing is recalculated here. The
    // period's end decides which statements count as newest, and the id settles ties.
    return context_records(db,
                           newest_oldest_first(R"sql(
        SELECT s.id AS id, a.name AS account, s.period_start AS period_start,
               s.period_end AS period_end, s.imported_through AS imported_through,
               s.opening_balance_cents AS opening_balance_cents,
               s.closing_balance_cents AS closing_balance_cents,
               s.activity_cents AS activity_cents, s.difference_cents AS difference_cents,
               s.status AS status, s.notes AS user_note
        FROM account_statement_reconciliations AS s JOIN accounts AS a ON a.id = s.account_id)sql",
                                               "s.period_end DESC, s.id DESC", "period_end, id"),
                           {{":limit", STATEMENT_LIMIT}},
                           [](const Row& row) {
                               return "statement-reconciliation:" +
                                      std::to_string(row.integer("id"));
                           },
                           {"user_note"});
}

ojson payroll_records(Db& db) {
    // The left join keeps pay records that have no contribution account; an inner join would leave
    // them out of the snapshot. The year-to-date columns are running totals stored with each
    // record, so they are not to be summed across rows.
    return context_records(
        db,
        newest_oldest_first(R"sql(
        SELECT p.id AS id, p.employer AS employer, p.pay_date AS pay_date,
               p.period_start AS period_start, p.period_end AS period_end,
               p.pay_frequency AS pay_frequency, p.gross_pay_cents AS gross_pay_cents,
               p.retirement_eligible_pay_cents AS retirement_eligible_pay_cents,
               p.employee_retirement_cents AS employee_retirement_cents,
               p.employer_match_cents AS employer_match_cents,
               p.employer_other_cents AS employer_other_cents, p.taxes_cents AS taxes_cents,
               p.other_deductions_cents AS other_deductions_cents,
               p.net_pay_cents AS net_pay_cents,
               p.ytd_employee_retirement_cents AS ytd_employee_retirement_cents,
               p.ytd_employer_match_cents AS ytd_employer_match_cents,
               p.ytd_employer_other_cents AS ytd_employer_other_cents,
               p.employee_election_percent AS employee_election_percent,
               p.employer_match_cap_percent AS employer_match_cap_percent,
               a.name AS contribution_account, p.notes AS user_note
        FROM payroll_records AS p LEFT JOIN accounts AS a ON a.id = p.contribution_account_id)sql",
                            "p.pay_date DESC, p.id DESC", "pay_date, id"),
        {{":limit", PAYROLL_LIMIT}},
        [](const Row& row) { return "payroll:" + std::to_string(row.integer("id")); },
        {"user_note"});
}

ojson retirement_statements(Db& db) {
    // Contributions, fees, market change and withdrawals stay separate columns, so a change in
    // balance can be traced to its parts. The limit counts statements over all accounts together,
    // so an account with many statements takes up more of the 80 places.
    return context_records(
        db,
        newest_oldest_first(R"sql(
        SELECT r.id AS id, a.name AS account, r.period_start AS period_start,
               r.period_end AS period_end, r.opening_balance_cents AS opening_balance_cents,
               r.employee_contribution_cents AS employee_contribution_cents,
               r.employer_match_cents AS employer_match_cents,
               r.employer_other_cents AS employer_other_cents, r.fees_cents AS fees_cents,
               r.market_change_cents AS market_change_cents,
               r.withdrawals_cents AS withdrawals_cents,
               r.ending_balance_cents AS ending_balance_cents,
               r.difference_cents AS difference_cents, r.status AS status,
               r.notes AS user_note
        FROM retirement_statement_records AS r JOIN accounts AS a ON a.id = r.account_id)sql",
                            "r.period_end DESC, r.id DESC", "period_end, id"),
        {{":limit", RETIREMENT_STATEMENT_LIMIT}},
        [](const Row& row) { return "retirement-statement:" + std::to_string(row.integer("id")); },
        {"user_note"});
}

ojson sinking_funds(Db& db) {
    // Inactive funds are included and marked by `active`; sorting on it in descending order puts
    // them last, so they are the first to fall to the limit.
    return context_records(db, R"sql(
        SELECT id, name, target_cents, current_cents, target_date, essential, active
        FROM sinking_funds ORDER BY active DESC, name COLLATE NOCASE, id LIMIT :limit)sql",
                           {{":limit", SINKING_FUND_LIMIT}}, [](const Row& row) {
                               return "sinking-fund:" + std::to_string(row.integer("id"));
                           });
}

// Tells the reader of the snapshot what it cannot show. The first three sentences are always
// present; the others appear only when the counts or balances call for them. `included` is the
// number of transactions actually listed, not the limit asked for.
ojson limitations(const Coverage& coverage, std::int64_t included, const ojson& balances) {
    ojson sentences = {
        "Raw bank descriptions are intentionally omitted; bounded recent transactions include "
        "merchant, date, amount, category, account, status, review reason, and a user-entered "
        "note when present.",
        "Account balances are point-in-time entries and may be stale or missing between manual "
        "updates.",
        "Legacy financial snapshot balances can mirror generic account balance history; do not "
        "add those two sections together."};
    // With 1250 active transactions and 500 listed, the sentence names both numbers. When all are
    // listed, it is left out.
    if (coverage.active_rows > included) {
        sentences.push_back("Detailed transaction evidence is limited to the newest " +
                            thousands(included) + " of " + thousands(coverage.active_rows) +
                            " active transactions; monthly and category summaries cover all "
                            "active transactions.");
    }
    if (coverage.uncategorized_rows > 0) {
        sentences.push_back(thousands(coverage.uncategorized_rows) +
                            " active transactions are uncategorized.");
    }
    if (coverage.review_rows > 0) {
        sentences.push_back(thousands(coverage.review_rows) +
                            " active transactions still carry a review reason.");
    }
    std::string names;
    for (const ojson& account : balances) {
        // Looks for debts whose terms the snapshot lacks: mortgages are passed over, and so is an
        // account with planning notes, since its terms may be written there.
        if (account["balance_side"] != "liability" || account["kind"] == "mortgage") continue;
        if (!account["planning_notes"].get<std::string>().empty()) continue;
        if (!names.empty()) names += ", ";
        names += account["account"].get<std::string>();
    }
    // One sentence names all such accounts, separated by commas, and is left out when there are
    // none.
    if (!names.empty()) {
        sentences.push_back(
            "Non-mortgage liability accounts currently provide balances but not structured APR, "
            "minimum-payment, due-date, or repayment-term fields: " +
            names + ".");
    }
    return sentences;
}

// Walks objects and arrays to any depth, so the splits nested inside a transaction contribute
// their own identifiers as well. Only text under the exact name `source` counts, and the set
// absorbs repeats. `found` is added to, never cleared.
void collect_sources(const ojson& value, std::set<std::string>& found) {
    if (value.is_object()) {
        const auto source = value.find("source");
        if (source != value.end() && source->is_string()) found.insert(source->get<std::string>());
        for (const auto& [key, member] : value.items()) collect_sources(member, found);
    } else if (value.is_array()) {
        for (const ojson& entry : value) collect_sources(entry, found);
    }
}

}  // namespace

ojson build_financial_context(Db& db, std::int64_t recent_transaction_limit) {
    // A request of 0 or less becomes 1 and one above the maximum becomes the maximum, so the SQL
    // limit is always positive. SQLite would read a negative limit as no limit at all.
    const std::int64_t limit =
        std::clamp<std::int64_t>(recent_transaction_limit, 1, MAX_RECENT_TRANSACTIONS);
    const Coverage ledger = coverage(db);
    // Read once and used three times: for the position totals, for the section itself and for the
    // limitation sentences, which therefore all describe the same balances.
    const ojson balances = latest_balances(db);
    ojson recent = recent_transactions(db, limit);
    // Must be taken before `recent` is moved into the context below, after which its size no
    // longer tells the number of rows.
    const auto included = static_cast<std::int64_t>(recent.size());

    // Members appear in the JSON in the order of these assignments, so the general facts and
    // totals stand ahead of the long lists.
    ojson context = ojson::object();
    context["schema_version"] = 2;
    // The local date, so a snapshot built late in the evening carries the day the user sees and
    // not the UTC day.
    context["generated_on"] = clock::local_date(clock::now());
    context["currency"] = "USD";
    context["privacy"] = privacy();
    context["coverage"] = ledger.json;
    context["current_position"] = current_position(balances);
    context["latest_balances"] = balances;
    context["account_coverage"] = account_coverage(db);
    context["monthly_cash_flow"] = monthly_cash_flow(db);
    context["category_totals"] = category_totals(db);
    context["recent_transactions"] = std::move(recent);
    context["balance_history"] = balance_history(db);
    context["financial_snapshots"] = financial_snapshots(db);
    context["recurring_commitments"] = recurring_commitments(db);
    context["mortgage_actual_payments"] = mortgage_actual_payments(db);
    context["external_account_flows"] = external_account_flows(db);
    context["statement_reconciliations"] = statement_reconciliations(db);
    context["payroll_records"] = payroll_records(db);
    context["retirement_statements"] = retirement_statements(db);
    context["sinking_funds"] = sinking_funds(db);
    context["planning_inputs"] = planning_inputs(db);
    context["planning_scenarios"] = planning_scenarios(db);
    // `included` lets the sentences compare the listed transactions with the active total from the
    // coverage query.
    context["context_limitations"] = limitations(ledger, included, balances);
    return context;
}

// Starts each walk with an empty set, so identifiers of an earlier snapshot cannot carry over. The
// engine passes the result to normalize_answer as the list of sources that evidence may name.
std::set<std::string> _context_sources(const ojson& value) {
    std::set<std::string> found;
    collect_sources(value, found);
    return found;
}

}  // namespace quorvanta::insights
