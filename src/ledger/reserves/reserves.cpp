/*
 * Measures how long the household's free cash would cover its essential spending, and stores the
 * sinking funds that hold part of that cash back. The summary adds up liquid balances, subtracts
 * what active funds hold, averages essential spending over the latest closed months and divides
 * the one by the other. Fund edits are checked first, then written, then audited with the rows
 * read back from the store. Sums run in 128-bit cents and become plain numbers only in the JSON.
 * Nothing is cached, so each call reads the database afresh, and committing is left to the caller.
 */
#include "ledger/reserves/reserves.hpp"

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>

#include "core/dates.hpp"
#include "core/errors.hpp"
#include "core/rounding.hpp"
#include "core/row_json.hpp"
#include "core/text.hpp"
#include "shell/audit.hpp"

namespace quorvanta::ledger {

namespace {

// Casts to 64 bits and compares with the original: an equal value fits and stays a JSON number,
// while 9223372036854775808, one past the 64-bit maximum, changes in the cast and goes out as text
// with its digits intact.
nlohmann::json money_json(Int128 cents) {
    if (cents == static_cast<std::int64_t>(cents)) return static_cast<std::int64_t>(cents);
    return integer_text(cents);
}

std::optional<int> whole_number(std::string_view text) {
    // Nine digits give at most 999999999, which fits an int, so the loop below cannot overflow.
    // Signs, spaces and an empty text yield none.
    if (text.empty() || text.size() > 9) return std::nullopt;
    int value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

// The months the summary measures, newest first.
std::vector<std::string> basis_months(Db& db) {
    std::vector<std::string> months;
    // Months are matched below against the first seven characters of a posted date, so they are
    // "YYYY-MM" texts and text order is date order. Fewer closed months than the limit simply give
    // a shorter list.
    for (const auto& row :
         db.query("SELECT month FROM month_reconciliations ORDER BY month DESC LIMIT :n",
                  {{":n", EMERGENCY_BASIS_MONTHS}})) {
        months.push_back(row.text("month"));
    }
    return months;
}

// Essential spending of the months, in cents (positive).
Int128 essential_spending(Db& db, const std::vector<std::string>& months) {
    if (months.empty()) return 0;
    // Bound as one JSON array that json_each unfolds in SQL, so the query text stays the same for
    // one month or six.
    const nlohmann::json list = months;
    struct Spent {
        std::int64_t amount = 0;
        bool essential = false;
        Int128 split_total = 0;
        Int128 essential_splits = 0;
        int splits = 0;
    };
    // Keyed by transaction id, so that the second query can add split totals to the transactions
    // the first one found. Both queries use the same filter on the transaction; if they drifted
    // apart, splits could land on an entry whose amount is still 0.
    std::map<std::int64_t, Spent> rows;
    const std::string_view counted = R"sql(
        SELECT t.id, t.amount_cents, COALESCE(c.essential, 0) AS essential
        FROM transactions AS t LEFT JOIN categories AS c ON c.id = t.category_id
        WHERE t.duplicate_of_id IS NULL AND t.excluded_from_reports = 0 AND t.amount_cents < 0
          AND substr(t.posted_date, 1, 7) IN (SELECT value FROM json_each(:months)))sql";
    for (const auto& row : db.query(counted, {{":months", list.dump()}})) {
        Spent& spent = rows[row.integer("id")];
        spent.amount = row.integer("amount_cents");
        spent.essential = row.integer("essential") == 1;
    }
    for (const auto& row : db.query(R"sql(
            SELECT s.transaction_id, s.amount_cents, COALESCE(c.essential, 0) AS essential
            FROM transaction_splits AS s
            JOIN transactions AS t ON t.id = s.transaction_id
            LEFT JOIN categories AS c ON c.id = s.category_id
            WHERE t.duplicate_of_id IS NULL AND t.excluded_from_reports = 0 AND t.amount_cents < 0
              AND substr(t.posted_date, 1, 7) IN (SELECT value FROM json_each(:months)))sql",
                                    {{":months", list.dump()}})) {
        Spent& spent = rows[row.integer("transaction_id")];
        ++spent.splits;
        spent.split_total += row.integer("amount_cents");
        if (row.integer("essential") == 1) spent.essential_splits += row.integer("amount_cents");
    }
    Int128 total = 0;
    for (const auto& [id, spent] : rows) {
        // A valid split set replaces the transaction's own category.
        if (spent.splits >= 2 && spent.split_total == spent.amount) {
            total -= spent.essential_splits;
        } else if (spent.essential) {
            total -= static_cast<Int128>(spent.amount);
        }
    }
    return total;
}

// A missing amount is read as "0", but a text that was sent, even an empty one, goes to the parser
// with blanks disallowed. The dereference depends on that flag: a blank must end in an exception,
// not in an empty result.
std::int64_t fund_amount(const std::optional<std::string>& text) {
    return *parse_money_cents(
        text ? std::optional<std::string_view>(*text) : std::optional<std::string_view>("0"),
        /*allow_blank=*/false);
}

// Runs an insert or update of `sinking_funds` and turns a clash of names into a sentence.
void write_sinking_fund(Db& db, std::string_view sql, const Params& params) {
    try {
        db.execute(sql, params);
    } catch (const DbError& e) {
        const std::string_view message = e.what();
        // Only a constraint failure that names this column becomes a sentence for the user. The
        // bare rethrow passes other store failures on with their original type and details.
        if (!e.is_constraint() || message.find("sinking_funds.name") == std::string_view::npos) {
            throw;
        }
        throw ValidationError("Another sinking fund already has that name.");
    }
}

}  // namespace

std::string month_end(std::string_view month) {
    // Splits at the first dash, so a second one, as in "2024-2-1", ends up in the month part and
    // is refused there as a non-digit.
    const auto dash = month.find('-');
    const auto year =
        dash == std::string_view::npos ? std::nullopt : whole_number(month.substr(0, dash));
    const auto number =
        dash == std::string_view::npos ? std::nullopt : whole_number(month.substr(dash + 1));
    if (!year || !number || *year < 1 || *year > 9999 || *number < 1 || *number > 12) {
        throw ValidationError("Choose a valid month.");
    }
    // Ten characters and the terminator. The range checks above keep the year to four digits and
    // the month to two, so the text fits: "2024-2" becomes "2024-02-29".
    char text[11];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", *year, *number,
                  dates::days_in_month(*year, *number));
    return text;
}

nlohmann::json EmergencyFundSummary::to_json() const {
    nlohmann::json fund_rows = nlohmann::json::array();
    for (const auto& fund : funds) fund_rows.push_back(row_json(fund));
    return {{"liquid_cents", money_json(liquid_cents)},
            {"reserved_cents", money_json(reserved_cents)},
            {"unreserved_cents", money_json(unreserved_cents)},
            {"monthly_essential_cents", money_json(monthly_essential_cents)},
            {"runway_months", runway_months ? nlohmann::json(*runway_months) : nlohmann::json()},
            {"basis_months", basis_months},
            {"funds", fund_rows}};
}

EmergencyFundSummary emergency_fund_summary(Db& db) {
    EmergencyFundSummary summary;
    for (const auto& row : db.query(R"sql(
            SELECT (SELECT s.balance_cents FROM account_balance_snapshots AS s
                    WHERE s.account_id = a.id ORDER BY s.as_of_date DESC LIMIT 1) AS balance_cents
            FROM accounts AS a
            WHERE a.active = 1 AND a.balance_side = 'asset'
              AND a.kind IN ('cash', 'checking', 'savings'))sql")) {
        // An account without a snapshot yields null and counts as 0; a negative balance lowers the
        // total.
        summary.liquid_cents += row["balance_cents"].opt_int().value_or(0);
    }
    summary.funds = db.query(R"sql(
        SELECT * FROM sinking_funds WHERE active = 1
        ORDER BY target_date IS NOT NULL, target_date, name COLLATE NOCASE, id)sql");
    for (const auto& fund : summary.funds) summary.reserved_cents += fund.integer("current_cents");

    const std::vector<std::string> months = basis_months(db);
    summary.basis_months = static_cast<int>(months.size());
    if (!months.empty()) {
        // Divides by the number of months found, not by the limit, and a closed month without
        // essential spending still counts. Two months totalling 10001 cents average 5000.5, which
        // rounds to the even 5000.
        summary.monthly_essential_cents =
            divide_half_even(essential_spending(db, months), static_cast<Int128>(months.size()));
    }
    // Funds may reserve more than is liquid. With 500000 liquid and 600000 reserved, the free cash
    // is shown as 0 and the runway becomes 0, not a negative number.
    const Int128 free_cash = summary.liquid_cents - summary.reserved_cents;
    summary.unreserved_cents = free_cash > 0 ? free_cash : 0;
    // Guards the division; without essential spending the runway stays empty, which differs from a
    // runway of 0. For example, 1500000 free over 400000 a month gives 3.75.
    if (summary.monthly_essential_cents != 0) {
        summary.runway_months =
            static_cast<double>(static_cast<long double>(summary.unreserved_cents) /
                                static_cast<long double>(summary.monthly_essential_cents));
    }
    return summary;
}

std::int64_t save_sinking_fund(Db& db, std::optional<std::int64_t> fund_id,
                               const SinkingFundInput& input) {
    const std::string name = text::trim(input.name);
    if (name.empty()) throw ValidationError("Enter a sinking-fund name.");
    const std::int64_t target = fund_amount(input.target);
    const std::int64_t current = fund_amount(input.current);
    if (target < 0 || current < 0)
        throw ValidationError("Sinking-fund amounts cannot be negative.");
    const std::string date = text::trim(input.target_date);
    if (!date.empty() && !dates::is_valid(date))
        throw ValidationError("Choose a valid target date.");
    // Shared by the insert and the update. A blank date is stored as null, which the fund ordering
    // relies on, and a new fund is active whatever the input says.
    const Params params = {{":name", name},
                           {":target", target},
                           {":current", current},
                           {":date", date.empty() ? Value() : Value(date)},
                           {":essential", input.essential},
                           {":active", !fund_id || input.active},
                           {":notes", text::trim(input.notes)}};
    if (!fund_id) {
        write_sinking_fund(db, R"sql(
            INSERT INTO sinking_funds (name, target_cents, current_cents, target_date, essential,
                                       active, notes)
            VALUES (:name, :target, :current, :date, :essential, :active, :notes))sql",
                           params);
        // Read straight after the insert, before the audit call, because another insert on the
        // connection would change it.
        const std::int64_t id = db.last_insert_rowid();
        const auto row = db.query_one("SELECT * FROM sinking_funds WHERE id = :id", {{":id", id}});
        record_audit(db, "sinking_fund", id, "created", std::nullopt, row_json(*row));
        return id;
    }
    // Read before the update for two reasons: it shows that the fund exists, and it keeps the old
    // values for the audit entry.
    const auto before =
        db.query_one("SELECT * FROM sinking_funds WHERE id = :id", {{":id", *fund_id}});
    if (!before) throw ValidationError("That sinking fund no longer exists.");
    Params update = params;
    update.emplace_back(":id", *fund_id);
    write_sinking_fund(db, R"sql(
        UPDATE sinking_funds
        SET name = :name, target_cents = :target, current_cents = :current, target_date = :date,
            essential = :essential, active = :active, notes = :notes,
            updated_at = CURRENT_TIMESTAMP
        WHERE id = :id)sql",
                       update);
    const auto after =
        db.query_one("SELECT * FROM sinking_funds WHERE id = :id", {{":id", *fund_id}});
    record_audit(db, "sinking_fund", *fund_id, "updated", row_json(*before), row_json(*after));
    return *fund_id;
}

std::vector<Row> all_sinking_funds(Db& db) {
    return db.query("SELECT * FROM sinking_funds ORDER BY active DESC, name COLLATE NOCASE, id");
}

}  // namespace quorvanta::ledger
