/*
 * Weighs each staged statement against the ledger and writes the outcome into one JSON row, which
 * the helpers change in place. The order of steps matters: the action starts as reconciled or
 * draft from the arithmetic alone, the saved statement and the account side may replace it, then
 * the neighbouring statements may, and the closed-month warning reads the final value. Saved
 * balances add warnings but leave the action alone. The digest function then reduces the finished
 * record to one hash.
 */
#include "ledger/statements/statement_preview.hpp"

#include <algorithm>
#include <chrono>

#include "core/crypto.hpp"
#include "core/dates.hpp"
#include "core/errors.hpp"
#include "core/json_text.hpp"
#include "core/money.hpp"
#include "core/row_json.hpp"
#include "ledger/accounts/account_balances.hpp"
#include "ledger/accounts/accounting.hpp"
#include "ledger/reconciliation/month_close.hpp"
#include "ledger/reconciliation/reconciliation.hpp"

namespace quorvanta::ledger {

namespace {

using nlohmann::json;

// The parse result is dereferenced directly, so the date must already be valid, as the dates
// written by normalize_statement are.
std::chrono::sys_days day_of(const std::string& date) { return *dates::parse(date); }

// Counts in calendar days across month ends: "2024-03-01" shifted by -1 gives "2024-02-29".
std::string shifted(const std::string& date, int days) {
    return dates::format(day_of(date) + std::chrono::days(days));
}

// Activity beyond what a stored integer holds cannot be shown or saved.
std::int64_t fitted_cents(Int128 value) {
    // The lower bound is the negated maximum, not the type's minimum, so the range is symmetric
    // and an accepted amount can also be negated.
    if (value > SQLITE_INTEGER_MAX || value < -static_cast<Int128>(SQLITE_INTEGER_MAX)) {
        throw ValidationError("That dollar amount is outside the supported range.");
    }
    return static_cast<std::int64_t>(value);
}

// Repeated text is dropped, so two predecessors that both disagree with the opening balance leave
// one warning, not two.
void warn(json& row, const std::string& warning) {
    json& warnings = row["warnings"];
    if (std::find(warnings.begin(), warnings.end(), warning) == warnings.end()) {
        warnings.push_back(warning);
    }
}

// The saved statement with the same end date decides first; a statement of the other side
// cannot be saved on this account at all.
void compare_with_saved(Db& db, std::int64_t account_id, const std::string& account_side,
                        const Statement& s, json& row) {
    // The lookup goes by end date alone; the start and both balances are compared afterwards.
    const auto saved = statement_reconciliation_ending(db, account_id, s.period_end);
    row["existing"] = saved ? row_json(*saved) : json(nullptr);
    if (saved) {
        // Only the period and the balances count as the same statement. A different institution or
        // account suffix does not turn already_saved into a conflict.
        const bool same = saved->text("period_start") == s.period_start &&
                          saved->text("period_end") == s.period_end &&
                          saved->integer("opening_balance_cents") == s.opening_balance_cents &&
                          saved->integer("closing_balance_cents") == s.closing_balance_cents;
        row["action"] = same ? "already_saved" : "conflict";
        warn(row, same
                      ? "Existing statement preserved."
                      : "Conflicts with an existing statement. Review it in Reconciliation first.");
    }
    // Runs after the saved statement is judged, so a side mismatch replaces even already_saved.
    if (s.balance_side != account_side) {
        row["action"] = "conflict";
        warn(row, "Account type changed. Upload a new preview for the correct account.");
    }
}

// An overlap with any other staged statement ends the comparison; a predecessor that ends the
// day before must close at this statement's opening balance.
void compare_with_neighbours(const std::vector<Statement>& statements, std::size_t index,
                             json& row) {
    const Statement& s = statements[index];
    const std::string day_before = shifted(s.period_start, -1);
    for (std::size_t other = 0; other < statements.size(); ++other) {
        if (other == index) continue;
        const Statement& o = statements[other];
        // Both ends belong to a period, so one ending 2024-01-31 and one starting that day
        // overlap. Comparing the strings works because YYYY-MM-DD sorts in date order. Each row is
        // compared with all the others, so both partners of an overlap are marked.
        if (o.period_start <= s.period_end && o.period_end >= s.period_start) {
            row["action"] = "conflict";
            warn(row,
                 "Uploaded statement periods overlap. Remove the conflicting file and preview "
                 "again.");
            return;
        }
        // With an opening of 50100 on 2024-02-01, a statement ending 2024-01-31 at 50000 makes a
        // conflict. Only the later row is marked; the predecessor's row stays as it was.
        if (o.period_end == day_before && o.closing_balance_cents != s.opening_balance_cents) {
            row["action"] = "conflict";
            warn(row, "Opening balance does not match the preceding statement's closing balance.");
        }
    }
}

json boundary(Db& db, std::int64_t account_id, const std::string& date, std::int64_t cents,
              json& row) {
    const auto saved = balance_snapshot(db, account_id, date);
    // A differing saved balance only warns. The action is untouched, so a reconciled row can still
    // carry this warning.
    if (saved && saved->integer("balance_cents") != cents) {
        warn(row, "Saved balance on " + date +
                      " differs; it will be preserved. Review that balance separately.");
    }
    return {{"date", date},
            {"balance_cents", cents},
            {"existing", saved ? row_json(*saved) : json(nullptr)}};
}

std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
    std::string out;
    for (const auto& part : parts) {
        if (!out.empty()) out += separator;
        out += part;
    }
    return out;
}

}  // namespace

json preview_history(Db& db, std::int64_t account_id, const std::vector<Statement>& statements) {
    const auto account = account_record(db, account_id);
    if (!account || account->integer("active") != 1) {
        throw ValidationError("The selected account is no longer active.");
    }
    const std::string side = account->text("balance_side");
    const bool liability = side == "liability";

    json rows = json::array();
    for (std::size_t index = 0; index < statements.size(); ++index) {
        const Statement& s = statements[index];
        // The conversion from ordered_json to plain json gives up the fixed member order; plain
        // json keeps its keys sorted.
        json row = json(statement_json(s));
        row["index"] = index;
        const Int128 activity = statement_activity(db, account_id, s.period_start, s.period_end);
        // Balances are magnitudes, so activity counts the other way for a liability: opening 20000
        // with activity -5000 is expected to close at 25000, while an asset would close at 15000.
        // The sums stay in 128 bits until fitted_cents narrows them, so they cannot wrap before
        // the range check.
        const Int128 expected = s.opening_balance_cents + (liability ? -activity : activity);
        const Int128 difference = s.closing_balance_cents - expected;
        row["activity_cents"] = fitted_cents(activity);
        row["expected_balance_cents"] = fitted_cents(expected);
        row["difference_cents"] = fitted_cents(difference);
        row["action"] = difference == 0 ? "reconciled" : "draft";
        // Set before the comparisons, so a row without warnings still carries an empty array.
        row["warnings"] = json::array();

        compare_with_saved(db, account_id, side, s, row);
        compare_with_neighbours(statements, index, row);

        // The opening balance belongs to the end of the day before the period, so a period from
        // 2024-02-01 is checked against the balance saved for 2024-01-31.
        row["boundaries"] = json::array(
            {boundary(db, account_id, shifted(s.period_start, -1), s.opening_balance_cents, row),
             boundary(db, account_id, s.period_end, s.closing_balance_cents, row)});

        const auto months = closed_months_overlapping(db, s.period_start, s.period_end);
        row["closed_months"] = months;
        const std::string action = row["action"];
        // Rows in conflict or already saved get no reopening warning, though their closed months
        // are still listed.
        if (!months.empty() && (action == "draft" || action == "reconciled")) {
            warn(row, "Adding this proof reopens closed months for review: " +
                          joined(months, ", ") + ".");
        }
        rows.push_back(std::move(row));
    }

    json gaps = json::array();
    // Looks at adjacent pairs in the given order, so gaps are found reliably only when the
    // statements are sorted by period. An end of 2024-01-31 and a next start of 2024-03-01 give
    // "2024-02-01 through 2024-02-29". Periods that touch put first one day after last and add
    // nothing; fewer than two statements skip the loop.
    for (std::size_t i = 1; i < statements.size(); ++i) {
        const auto first = day_of(statements[i - 1].period_end) + std::chrono::days(1);
        const auto last = day_of(statements[i].period_start) - std::chrono::days(1);
        if (first <= last) gaps.push_back(dates::format(first) + " through " + dates::format(last));
    }

    return {{"account_id", account_id}, {"account_name", account->text("name")},
            {"balance_side", side},     {"institution", account->text("institution")},
            {"rows", std::move(rows)},  {"gaps", std::move(gaps)}};
}

// The whole record is hashed, saved rows and warnings included, so an edit to a saved balance
// between two previews changes the digest even when the statements are the same.
std::string preview_digest(const json& preview) {
    return crypto::sha256_hex(json_text::canonical(preview));
}

}  // namespace quorvanta::ledger
