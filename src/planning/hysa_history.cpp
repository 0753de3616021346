/*
 * Explains the month-to-month changes of one savings balance by the transactions posted in the
 * later month. The account found first steers both queries: with an id they read that account,
 * without one the balances come from the monthly grid and the activity from a match on account
 * names. A first pass over neighbouring balances builds a row per consecutive-month pair and
 * gathers the yield. A second pass needs all those rows, because it relabels neighbours whose
 * differences cancel. Sums and comparisons stay in integer cents, and dollars appear in the output
 * and the yield ratios.
 */
#include "planning/hysa_history.hpp"

#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/dates.hpp"
#include "shell/filters.hpp"

namespace quorvanta::planning {

namespace {

// Indexed by month number minus one, so the order must stay January to December.
constexpr const char* MONTH_ABBREVIATIONS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct Balance {
    std::string month;  ///< YYYY-MM
    std::int64_t cents = 0;
};

struct Activity {
    std::int64_t total = 0;
    std::int64_t interest = 0;
};

double dollars(std::int64_t cents) { return static_cast<double>(cents) / 100.0; }

// Counts months on one running scale, so December and January are neighbours: "2023-12" gives
// 24287 and "2024-01" gives 24288. Needs the YYYY-MM form, since std::stoi throws on text without
// digits.
int month_index(const std::string& month) {
    return std::stoi(month.substr(0, 4)) * 12 + std::stoi(month.substr(5, 2)) - 1;
}

std::string month_label(const std::string& month) {
    return std::string(MONTH_ABBREVIATIONS[std::stoi(month.substr(5, 2)) - 1]) + " " +
           month.substr(0, 4);
}

// In SQLite `IS NULL` yields 0 or 1, so matches that carry a legacy key sort ahead of those known
// by name alone. Display order and then id settle ties, which keeps the choice stable between
// calls. Empty when no active asset account matches.
std::optional<std::int64_t> savings_account(Db& db) {
    return db
        .scalar(R"sql(
        SELECT id FROM accounts
        WHERE active = 1 AND balance_side = 'asset'
          AND (legacy_snapshot_key = 'ally_savings_cents' OR instr(lower(name), 'hysa') > 0
               OR (kind = 'savings' AND instr(lower(name), 'ally') > 0))
        ORDER BY legacy_snapshot_key IS NULL, display_order, id LIMIT 1)sql")
        .opt_int();
}

// The account's own snapshots win as a whole: a single one is enough to leave the monthly grid
// unread, and the two sources are not mixed. Both queries return oldest first, which the pairing
// and the use of back() as the latest balance depend on.
std::vector<Balance> balances(Db& db, std::optional<std::int64_t> account_id) {
    std::vector<Balance> found;
    if (account_id) {
        for (const Row& row : db.query(R"sql(
                SELECT as_of_date, balance_cents FROM account_balance_snapshots
                WHERE account_id = :id ORDER BY as_of_date, id)sql",
                                       {{":id", *account_id}})) {
            // Cuts the date to its month, so two snapshots of one month become two entries with
            // the same month.
            found.push_back({row.text("as_of_date").substr(0, 7), row.integer("balance_cents")});
        }
    }
    if (!found.empty()) return found;
    for (const Row& row : db.query(R"sql(
            SELECT month, ally_savings_cents FROM financial_snapshots
            WHERE ally_savings_cents IS NOT NULL ORDER BY month)sql")) {
        found.push_back({row.text("month"), row.integer("ally_savings_cents")});
    }
    return found;
}

// Posted activity by month. A soft duplicate of a row of another account counts here, since the
// row it duplicates is not this account's.
std::map<std::string, Activity> monthly_activity(Db& db, std::optional<std::int64_t> account_id) {
    std::map<std::string, Activity> by_month;
    // Interest is the part of the total that is positive and whose merchant mentions interest; a
    // negative row of that kind lowers the total alone. `IS NOT` compares account ids with null as
    // an ordinary value, where `<>` would yield null and drop the row.
    db.for_each_view(R"sql(
        SELECT substr(t.posted_date, 1, 7) AS month, SUM(t.amount_cents) AS total,
               SUM(CASE WHEN t.amount_cents > 0 AND instr(lower(t.merchant), 'interest') > 0
                        THEN t.amount_cents ELSE 0 END) AS interest
        FROM transactions AS t
        LEFT JOIN transactions AS original ON original.id = t.duplicate_of_id
        LEFT JOIN accounts AS a ON a.id = t.account_id
        WHERE (CASE WHEN :account_id IS NOT NULL THEN t.account_id = :account_id
                    ELSE instr(lower(a.name), 'hysa') > 0
                         OR (instr(lower(a.name), 'ally') > 0 AND instr(lower(a.name), 'sav') > 0)
               END)
          AND (t.duplicate_of_id IS NULL OR original.account_id IS NOT t.account_id)
        GROUP BY month)sql",
                     {{":account_id", account_id}}, [&](const RowView& row) {
                         by_month[std::string(row.text(0))] = {row.integer(1), row.integer(2)};
                     });
    return by_month;
}

}  // namespace

HysaHistory _hysa_retirement_history(Db& db) {
    HysaHistory result;
    result.account_id = savings_account(db);
    const std::vector<Balance> snapshots = balances(db, result.account_id);
    const std::map<std::string, Activity> activity = monthly_activity(db, result.account_id);
    if (!snapshots.empty()) {
        // Set before the pairing, so a single balance still gives a current balance although it
        // yields no history.
        result.current_balance = dollars(snapshots.back().cents);
        result.data_month = snapshots.back().month;
    }

    // Keeps the difference in cents beside the finished row, which holds it as a floating-point
    // dollar amount; the cancelling test below has to be exact.
    struct Pair {
        nlohmann::json row;
        std::int64_t unexplained = 0;
    };
    std::vector<Pair> pairs;
    double growth = 1;
    std::int64_t observed_interest = 0;
    // Starting at 1 gives every entry a predecessor and makes no pass for zero or one balance.
    for (std::size_t i = 1; i < snapshots.size(); ++i) {
        const Balance& opening = snapshots[i - 1];
        const Balance& ending = snapshots[i];
        // Activity is summed by calendar month, so it can explain a change across exactly one
        // month step. Gaps and repeated months are passed over.
        if (month_index(ending.month) != month_index(opening.month) + 1) continue;
        const auto found = activity.find(ending.month);
        // A month without postings counts as zero activity, so its whole balance change becomes
        // unexplained.
        const Activity month = found == activity.end() ? Activity{} : found->second;
        const std::int64_t change = ending.cents - opening.cents;
        // Opening 1,000,000 cents with activity of 50,000 gives an expected 1,050,000; an entered
        // 1,050,000 leaves 0 unexplained, and 1,049,000 leaves -1,000, reported as below.
        const std::int64_t expected = opening.cents + month.total;
        const std::int64_t unexplained = ending.cents - expected;
        // Takes the interest out of the ending balance, so that it does not count as principal
        // that earned itself. Opening 1,000,000, ending 1,050,000 and interest 4,000 average to
        // 1,023,000 cents. The floor at 0 keeps interest larger than the ending balance from
        // pulling the average down.
        const double average =
            (static_cast<double>(opening.cents) +
             static_cast<double>(std::max<std::int64_t>(0, ending.cents - month.interest))) /
            2.0;
        nlohmann::json row = {
            {"month", ending.month},
            {"name", month_label(ending.month)},
            {"opening_balance", dollars(opening.cents)},
            {"interest", dollars(month.interest)},
            {"net_flow", dollars(month.total - month.interest)},
            {"ledger_activity", dollars(month.total)},
            {"expected_ending_balance", dollars(expected)},
            {"ending_balance", dollars(ending.cents)},
            {"unexplained_difference", dollars(unexplained)},
            {"balance_change", dollars(change)},
            {"balance_change_percent", opening.cents > 0
                                           ? nlohmann::json(static_cast<double>(change) * 100.0 /
                                                            static_cast<double>(opening.cents))
                                           : nlohmann::json(nullptr)},
            {"monthly_yield_percent", nullptr},
            {"annualized_yield_percent", nullptr}};
        // Months without interest keep null yields and stay out of the growth product, so they do
        // not dilute the estimate. Interest of 4,000 on an average of 1,023,000 is about 0.391% a
        // month, or about 4.79% compounded over twelve.
        if (month.interest > 0 && average > 0) {
            const double yield = static_cast<double>(month.interest) / average;
            row["monthly_yield_percent"] = yield * 100.0;
            row["annualized_yield_percent"] = (std::pow(1.0 + yield, 12) - 1.0) * 100.0;
            growth *= 1.0 + yield;
            ++result.yield_months;
            observed_interest += month.interest;
        }
        if (unexplained == 0) {
            row["reconciliation_status"] = "Reconciled";
            row["reconciliation_note"] = "Matches posted Ally activity";
        } else {
            row["reconciliation_status"] = "Review";
            row["reconciliation_note"] =
                "Entered balance is " +
                filters::money(unexplained < 0 ? -Int128(unexplained) : Int128(unexplained)) +
                (unexplained > 0 ? " above" : " below") + " posted activity";
        }
        pairs.push_back({std::move(row), unexplained});
    }

    // Two neighbouring months whose differences cancel to the cent are a posting that landed in
    // the other month.
    for (std::size_t i = 0; i + 1 < pairs.size(); ++i) {
        // A zero difference is passed over first; otherwise two reconciled months would sum to
        // zero and be relabelled.
        if (pairs[i].unexplained == 0 || pairs[i].unexplained + pairs[i + 1].unexplained != 0) {
            continue;
        }
        const auto first = pairs[i].row["name"].get<std::string>();
        const auto next = pairs[i + 1].row["name"].get<std::string>();
        pairs[i].row["reconciliation_status"] = "Timing offset";
        pairs[i].row["reconciliation_note"] = "Reverses in " + next;
        pairs[i + 1].row["reconciliation_status"] = "Timing offset";
        pairs[i + 1].row["reconciliation_note"] = "Reverses " + first;
        // Skips the partner, so a month belongs to one offset at most: differences of +200, -200
        // and +200 give one offset pair and leave the third in review.
        ++i;
    }

    // Makes the history an empty array rather than null when no pair was found.
    result.history = nlohmann::json::array();
    for (auto& pair : pairs) result.history.push_back(std::move(pair.row));
    result.observed_interest = dollars(observed_interest);
    if (result.yield_months > 0) {
        // Scales the growth of the months that had a yield to twelve: 0.4% and 0.3% give 1.004 *
        // 1.003 = 1.007012, and raised to 12/2 that is about 4.28%. Without such a month the
        // estimate stays empty, which also avoids dividing by zero.
        const double apy =
            (std::pow(growth, 12.0 / static_cast<double>(result.yield_months)) - 1.0) * 100.0;
        result.estimated_apy_percent = std::round(apy * 100.0) / 100.0;
    }
    return result;
}

}  // namespace quorvanta::planning
