/*
 * Derives one row of financial history per month from ledger transactions, account balances and
 * the snapshot grid. Leftover and savings rate come from the ledger where it has activity, else
 * from the month's snapshot. Assets and debts come from account balances or from the grid's
 * columns, one choice made for the whole history. Each row is then compared with the month before,
 * which is why the December before a requested year is loaded too. An unknown amount stays empty
 * throughout and is never counted as zero.
 */
#include "insights/financial_history.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <set>

#include "core/row_json.hpp"
#include "core/text.hpp"
#include "insights/report_calendar.hpp"
#include "insights/reports.hpp"
#include "ledger/accounts/accounting.hpp"

namespace quorvanta::insights {

namespace {

constexpr std::array<std::string_view, 5> GRID_ASSETS = {"cash_cents", "ally_savings_cents",
                                                         "merrill_taxable_cents", "roth_ira_cents",
                                                         "roth_401k_cents"};
constexpr std::array<std::string_view, 2> GRID_DEBTS = {"mortgage_debt_cents",
                                                        "parents_debt_cents"};
// Has to include every column of the two lists above: placeholder() fills in these names, and
// stored() later looks them up in the result.
constexpr std::array<std::string_view, 9> GRID_AMOUNTS = {
    "leftover_cents",     "savings_rate_basis_points", "cash_cents",
    "ally_savings_cents", "merrill_taxable_cents",     "roth_ira_cents",
    "roth_401k_cents",    "mortgage_debt_cents",       "parents_debt_cents"};

// Casting and comparing shows whether the amount fits 64 bits. One that does not is written as
// text, so its digits survive in JSON.
nlohmann::json money_json(const std::optional<Int128>& cents) {
    if (!cents) return nullptr;
    if (*cents == static_cast<std::int64_t>(*cents)) return static_cast<std::int64_t>(*cents);
    return integer_text(*cents);
}

// Stands in for a month without a snapshot. The amounts are present but null, because reading a
// missing key from a const JSON object is undefined in nlohmann, while a null simply reads as no
// value.
nlohmann::json placeholder(const std::string& month) {
    nlohmann::json snapshot = {{"month", month},
                               {"source", "inline"},
                               {"notes", ""},
                               {"created_at", ""},
                               {"updated_at", ""}};
    for (const auto column : GRID_AMOUNTS) snapshot[std::string(column)] = nullptr;
    return snapshot;
}

// Both sums are 128 bits wide and signed. Income is also part of leftover, so the two must not be
// added together.
struct LedgerMonth {
    Int128 income = 0;
    Int128 leftover = 0;
};

// Income and leftover of the months with counted activity (of the year, when given).
std::map<std::string, LedgerMonth> ledger_months(Db& db, std::optional<int> year) {
    // Each amount is split into a quotient and a remainder by 4294967296, so that neither SUM
    // comes near the 64-bit limit; exact_sum puts them together again. Duplicates are left out, as
    // are kinds other than the three listed, so a month holding only other kinds gets no entry and
    // falls back to its snapshot.
    const std::string sql = std::string(R"sql(
        WITH counted AS (
            SELECT substr(t.posted_date, 1, 7) AS month, t.amount_cents AS amount_cents, )sql") +
                            std::string(REPORTING_KIND_SQL) + R"sql( AS kind
            FROM transactions AS t LEFT JOIN categories AS c ON c.id = t.category_id
            WHERE t.duplicate_of_id IS NULL
              AND (:year IS NULL OR (t.posted_date >= :year AND t.posted_date < :next_year)))
        SELECT month, kind, SUM(amount_cents / 4294967296) AS quotients,
               SUM(amount_cents % 4294967296) AS remainders
        FROM counted WHERE kind IN ('income', 'expense', 'refund')
        GROUP BY month, kind)sql";
    std::map<std::string, LedgerMonth> months;
    // The year as a range of date texts (every date that begins with the year sorts inside it),
    // so that the posted-date index serves it instead of a walk over every row.
    const Value year_text = year ? Value(std::to_string(*year)) : Value();
    // The end is exclusive: for 2024 the texts run from "2024" up to but not including "2025".
    // Without a year both values are null and the condition admits every date.
    const Value next_year = year ? Value(std::to_string(*year + 1)) : Value();
    for (const auto& row : db.query(sql, {{":year", year_text}, {":next_year", next_year}})) {
        const Int128 total = exact_sum(row.integer("quotients"), row.integer("remainders"));
        LedgerMonth& month = months[row.text("month")];
        // Amounts carry their sign, so plain addition gives the leftover: income of 300000,
        // expenses of -200000 and refunds of 5000 leave 105000, while income stays 300000.
        month.leftover += total;
        if (row.text("kind") == "income") month.income += total;
    }
    return months;
}

// Compares months as text, so an account starting on 2024-03-15 counts for the whole of 2024-03
// and not for 2024-02. One without a start date counts in every month.
bool counted_in(const Row& account, const std::string& month) {
    const std::string start = account.text("position_start_date");
    return start.empty() || start.substr(0, 7) <= month;
}

// Looks for the words anywhere in the source, whatever the case: "Workbook 2023" gives "Imported
// fallback", while the placeholder's "inline" gives "Snapshot fallback".
std::string fallback_label(const nlohmann::json& snapshot) {
    const std::string source =
        snapshot["source"].is_string() ? text::lower(snapshot["source"].get<std::string>()) : "";
    for (const char* word : {"legacy", "workbook", "import"}) {
        if (source.find(word) != std::string::npos) return "Imported fallback";
    }
    return "Snapshot fallback";
}

// The column must exist in the snapshot, even if null. Null and anything else that is not a whole
// number read as no value.
std::optional<Int128> stored(const nlohmann::json& snapshot, const char* column) {
    const auto& value = snapshot[column];
    if (!value.is_number_integer()) return std::nullopt;
    return value.get<std::int64_t>();
}

}  // namespace

nlohmann::json HistoryRow::to_json() const {
    // Starts from the stored snapshot and then overwrites it, so where both have a member, such as
    // `leftover_cents`, the derived value wins. The assignments must stay after this copy.
    nlohmann::json out = snapshot;
    nlohmann::json balance_map = nlohmann::json::object();
    for (const auto& [id, cents] : balances) balance_map[id] = cents;
    out["month"] = month;
    out["name"] = name;
    out["leftover_cents"] = money_json(leftover_cents);
    out["savings_rate_basis_points"] = money_json(savings_rate_basis_points);
    out["assets_cents"] = money_json(assets_cents);
    out["debts_cents"] = money_json(debts_cents);
    out["net_worth_cents"] = money_json(net_worth_cents);
    out["balances"] = balance_map;
    out["gain_loss_cents"] = money_json(gain_loss_cents);
    out["previous_net_worth_cents"] = money_json(previous_net_worth_cents);
    out["position_basis_changed"] = position_basis_changed;
    out["leftover_source"] = leftover_source;
    out["savings_rate_source"] = savings_rate_source;
    out["snapshot_fallback_label"] = snapshot_fallback_label;
    out["complete"] = complete;
    return out;
}

FinancialHistory financial_history(Db& db, std::optional<int> year) {
    FinancialHistory history;

    std::map<std::string, nlohmann::json> snapshots;
    // Begins one month early: for 2024 the range is 2023-12 to 2024-12, which gives January a
    // month to be compared with.
    const Value first_month = year ? Value(format_month_key(*year - 1, 12)) : Value();
    const Value last_month = year ? Value(format_month_key(*year, 12)) : Value();
    for (const auto& row : db.query(R"sql(
            SELECT * FROM financial_snapshots
            WHERE :first IS NULL OR month BETWEEN :first AND :last ORDER BY month)sql",
                                    {{":first", first_month}, {":last", last_month}})) {
        snapshots[row.text("month")] = row_json(row);
    }

    history.balance_accounts = ledger::position_accounts(db);
    // Decided once for all months, and from whole tables, not from the requested year. With
    // accounts present, balances are used as soon as one has ever been recorded, or when the grid
    // has no row at all. With a filled grid and no recorded balance, the grid is used.
    history.uses_generic_balances =
        !history.balance_accounts.empty() &&
        (!db.scalar("SELECT 1 FROM account_balance_snapshots LIMIT 1").is_null() ||
         db.scalar("SELECT 1 FROM financial_snapshots LIMIT 1").is_null());

    // Each month's balance per account: the last one dated in the month.
    std::map<std::string, std::map<std::int64_t, std::int64_t>> month_balances;
    if (history.uses_generic_balances) {
        const Value first_day = year ? Value(format_month_key(*year - 1, 12) + "-01") : Value();
        const Value last_day = year ? Value(format_month_key(*year, 12) + "-31") : Value();
        for (const auto& row : db.query(R"sql(
                SELECT account_id, as_of_date, balance_cents FROM account_balance_snapshots
                WHERE :first IS NULL OR as_of_date BETWEEN :first AND :last
                ORDER BY as_of_date, account_id)sql",
                                        {{":first", first_day}, {":last", last_day}})) {
            // Rows arrive in date order and later ones overwrite earlier ones: of balances dated
            // 03-05 and 03-28, the second remains. Changing the query's order would change which
            // balance counts.
            month_balances[row.text("as_of_date").substr(0, 7)][row.integer("account_id")] =
                row.integer("balance_cents");
        }
    }
    const std::map<std::string, LedgerMonth> ledger = ledger_months(db, year);

    std::vector<std::string> months;
    if (year) {
        for (int m = 1; m <= 12; ++m) months.push_back(format_month_key(*year, m));
    } else {
        // Without a year only months with a stored snapshot get a row, even if the ledger has
        // others. The map's keys keep them in order of time.
        for (const auto& [month, row] : snapshots) months.push_back(month);
    }

    // Balances of the counted accounts of a month: (account, side, balance or none).
    struct Counted {
        std::int64_t id = 0;
        bool liability = false;
        std::optional<std::int64_t> balance;
    };
    // An account that counts in the month but has no balance there is still listed, with none.
    // That lets the totals below come out as unknown instead of silently too small.
    const auto counted_accounts = [&](const std::string& month) {
        std::vector<Counted> out;
        const auto found = month_balances.find(month);
        for (const auto& account : history.balance_accounts) {
            if (!counted_in(account, month)) continue;
            Counted counted{account.integer("id"), account.text("balance_side") == "liability",
                            std::nullopt};
            if (found != month_balances.end()) {
                if (const auto balance = found->second.find(counted.id);
                    balance != found->second.end()) {
                    counted.balance = balance->second;
                }
            }
            out.push_back(counted);
        }
        return out;
    };
    // The map answers first, so a month without a snapshot costs no query. The row is fetched
    // again because the net-worth helper takes a database row, not the JSON kept above.
    const auto snapshot_of = [&](const std::string& month) -> std::optional<Row> {
        if (!snapshots.count(month)) return std::nullopt;
        return db.query_one("SELECT * FROM financial_snapshots WHERE month = :month",
                            {{":month", month}});
    };

    for (const auto& month : months) {
        HistoryRow row;
        row.month = month;
        row.name = std::string(month_abbreviation(std::stoi(month.substr(5, 2))));
        const auto found = snapshots.find(month);
        row.snapshot = found == snapshots.end() ? placeholder(month) : found->second;
        row.snapshot_fallback_label = fallback_label(row.snapshot);

        // Ledger activity takes precedence over the figures stored in the snapshot, for the
        // leftover and the rate together; the two sources are not mixed within a month.
        const auto activity = ledger.find(month);
        if (activity != ledger.end()) {
            row.leftover_cents = activity->second.leftover;
            // Guards the division: a month with expenses but no income keeps an empty rate.
            // Otherwise the rate is in basis points, so a leftover of 105000 on an income of
            // 300000 gives 3500, that is 35.00%.
            if (activity->second.income != 0) {
                row.savings_rate_basis_points =
                    divide_half_even(activity->second.leftover * 10000, activity->second.income);
            }
            row.leftover_source = row.savings_rate_source = "ledger";
        } else {
            row.leftover_cents = stored(row.snapshot, "leftover_cents");
            row.savings_rate_basis_points = stored(row.snapshot, "savings_rate_basis_points");
            row.leftover_source = row.leftover_cents ? "snapshot_fallback" : "none";
            row.savings_rate_source = row.savings_rate_basis_points ? "snapshot_fallback" : "none";
        }

        std::vector<std::optional<Int128>> assets;
        std::vector<std::optional<Int128>> debts;
        const std::string previous = _previous_month(month);
        std::optional<Int128> previous_net;
        if (history.uses_generic_balances) {
            const std::vector<Counted> counted = counted_accounts(month);
            for (const auto& account : counted) {
                (account.liability ? debts : assets)
                    .push_back(account.balance ? std::optional<Int128>(*account.balance)
                                               : std::nullopt);
                if (account.balance) row.balances[std::to_string(account.id)] = *account.balance;
            }
            const std::vector<Counted> before = counted_accounts(previous);
            std::set<std::int64_t> ids;
            std::set<std::int64_t> before_ids;
            for (const auto& account : counted) ids.insert(account.id);
            for (const auto& account : before) before_ids.insert(account.id);
            // Compares which accounts count, not their balances. An account that starts in March
            // marks March as changed, so that its opening balance is not taken for a gain.
            row.position_basis_changed = ids != before_ids;
            Int128 net = 0;
            bool whole = true;
            // One missing balance makes the whole previous net worth unknown. Liabilities are
            // subtracted, and widening before the minus sign keeps even the smallest 64-bit value
            // from overflowing.
            for (const auto& account : before) {
                if (!account.balance) {
                    whole = false;
                    break;
                }
                net += account.liability ? -static_cast<Int128>(*account.balance)
                                         : static_cast<Int128>(*account.balance);
            }
            if (whole) previous_net = net;
        } else {
            // Passing data() as a C string works only because these views cover whole string
            // literals, which end in a null character.
            for (const auto column : GRID_ASSETS)
                assets.push_back(stored(row.snapshot, column.data()));
            for (const auto column : GRID_DEBTS)
                debts.push_back(stored(row.snapshot, column.data()));
            if (const auto net = _snapshot_net_worth(snapshot_of(previous))) previous_net = *net;
        }

        // Unknown as soon as one value is missing, but an empty list sums to 0: a household
        // without any liability account has debts of 0 and can still be complete.
        const auto total =
            [](const std::vector<std::optional<Int128>>& values) -> std::optional<Int128> {
            Int128 sum = 0;
            for (const auto& value : values) {
                if (!value) return std::nullopt;
                sum += *value;
            }
            return sum;
        };
        row.assets_cents = total(assets);
        row.debts_cents = total(debts);
        row.complete = row.assets_cents && row.debts_cents;
        // Debts are held as positive amounts and subtracted here: assets of 1500000 and debts of
        // 250000 give 1250000.
        if (row.complete) row.net_worth_cents = *row.assets_cents - *row.debts_cents;
        row.previous_net_worth_cents = previous_net;
        // Needs both net worths and the same set of accounts. A rise from 1200000 to 1250000 gives
        // 50000; in other cases the gain stays empty, not zero.
        if (row.net_worth_cents && previous_net && !row.position_basis_changed) {
            row.gain_loss_cents = *row.net_worth_cents - *previous_net;
        }
        history.rows.push_back(std::move(row));
    }
    // Walks from the last row back, so the first hit is the newest complete month. The index is
    // unsigned, so it is tested before being lowered; with 12 rows the body runs from 11 down to
    // 0, and with none it does not run.
    for (std::size_t i = history.rows.size(); i-- > 0;) {
        if (history.rows[i].complete) {
            history.latest_complete = i;
            break;
        }
    }
    return history;
}

// The key carries the year, so each year and the history without a year are kept apart. The result
// is shared and const: a caller that wants to change a row has to copy it.
std::shared_ptr<const FinancialHistory> kept_financial_history(Db& db, std::optional<int> year) {
    const std::string key = "financial history " + (year ? std::to_string(*year) : "of the grid");
    return db.remembered_as<FinancialHistory>(key, [&] { return financial_history(db, year); });
}

}  // namespace quorvanta::insights
