/*
 * Computes a month-by-month gain and return for each active retirement account, purely from reads.
 * Balances and flows of the whole year are loaded once into maps, and the month loop then looks up
 * its two month-end balances and its flows there. Sums are kept in 128-bit integers and the
 * division comes last, so rounding happens once. The resulting rows turn themselves into JSON for
 * the page.
 */
#include "ledger/investments/investment_performance.hpp"

#include <array>
#include <map>
#include <nlohmann/json.hpp>

#include "core/dates.hpp"
#include "core/rounding.hpp"

namespace quorvanta::ledger {

namespace {

constexpr std::array<const char*, 12> MONTH_ABBREVIATIONS = {
    "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string two_digits(int value) { return (value < 10 ? "0" : "") + std::to_string(value); }

// The zero-padded month makes the text order of these keys and dates agree with calendar order,
// which the range conditions in the queries rely on.
std::string month_key(int year, int month) {
    return std::to_string(year) + "-" + two_digits(month);
}

// The last day of a month; month 0 is December of the year before.
std::string last_day(int year, int month) {
    if (month == 0) return month_key(year - 1, 12) + "-31";
    return month_key(year, month) + "-" + two_digits(dates::days_in_month(year, month));
}

// Narrowing to 64 bits and comparing with the original tells whether the value fits; one that does
// not is written as text instead of being cut off.
nlohmann::json money_json(Int128 cents) {
    if (cents == static_cast<std::int64_t>(cents)) return static_cast<std::int64_t>(cents);
    return integer_text(cents);
}

// The day of the month decides how long the amount counts within it; the amount keeps its stored
// sign, negative for money taken out.
struct Flow {
    int day = 0;
    std::int64_t amount = 0;
};

}  // namespace

nlohmann::json PerformanceRow::to_json() const {
    return {{"month", month},
            {"month_name", month_name},
            {"account_id", account_id},
            {"account", account},
            {"opening_cents", opening_cents},
            {"ending_cents", ending_cents},
            {"net_flow_cents", money_json(net_flow_cents)},
            {"gain_cents", money_json(gain_cents)},
            {"return_basis_points",
             return_basis_points ? money_json(*return_basis_points) : nlohmann::json()}};
}

std::vector<PerformanceRow> investment_performance(Db& db, int year) {
    const std::vector<Row> accounts = db.query(R"sql(
        SELECT id, name FROM accounts WHERE active = 1 AND include_in_retirement = 1
        ORDER BY display_order, name COLLATE NOCASE, id)sql");
    const std::string first_end = last_day(year, 0);
    const std::string last_end = last_day(year, 12);

    // Balances dated exactly on a month end, by account and date.
    std::map<std::pair<std::int64_t, std::string>, std::int64_t> balances;
    // The range also brings in balances from the middle of a month and from accounts not listed
    // above. They go unused, because the lookups below ask for month-end dates of the listed
    // accounts.
    for (const auto& row : db.query(R"sql(
            SELECT account_id, as_of_date, balance_cents FROM account_balance_snapshots
            WHERE as_of_date BETWEEN :first AND :last)sql",
                                    {{":first", first_end}, {":last", last_end}})) {
        balances[{row.integer("account_id"), row.text("as_of_date")}] =
            row.integer("balance_cents");
    }
    // Flows of the year by account and month.
    std::map<std::pair<std::int64_t, int>, std::vector<Flow>> flows;
    // The lower bound is strict: a flow dated 31 December of the previous year belongs to the
    // period before January's opening balance.
    for (const auto& row : db.query(R"sql(
            SELECT account_id, effective_date, amount_cents FROM account_external_flows
            WHERE flow_type IN ('contribution', 'withdrawal', 'other')
              AND effective_date > :first AND effective_date <= :last)sql",
                                    {{":first", first_end}, {":last", last_end}})) {
        const auto day = dates::parse(row.text("effective_date"));
        if (!day) continue;  // a date the store kept but no calendar names
        const std::chrono::year_month_day ymd(*day);
        // The month alone is enough as a key, since the query admits dates of a single year.
        flows[{row.integer("account_id"), static_cast<int>(static_cast<unsigned>(ymd.month()))}]
            .push_back(
                {static_cast<int>(static_cast<unsigned>(ymd.day())), row.integer("amount_cents")});
    }

    std::vector<PerformanceRow> rows;
    for (int month = 1; month <= 12; ++month) {
        const int days = dates::days_in_month(year, month);
        for (const auto& account : accounts) {
            const std::int64_t id = account.integer("id");
            const auto opening = balances.find({id, last_day(year, month - 1)});
            const auto ending = balances.find({id, last_day(year, month)});
            // A missing balance is not treated as zero. One missing month end costs two rows:
            // without 31 March, March has no ending and April no opening.
            if (opening == balances.end() || ending == balances.end()) continue;
            Int128 net_flow = 0;
            Int128 weighted_days = 0;  // the weighted flow times the month's days
            if (const auto found = flows.find({id, month}); found != flows.end()) {
                for (const auto& flow : found->second) {
                    net_flow += flow.amount;
                    // In a 30-day month a flow on day 1 weighs 30 and one on day 30 weighs 1. The
                    // cast comes before the multiplication so that the product is formed in 128
                    // bits.
                    weighted_days += static_cast<Int128>(flow.amount) * (days - flow.day + 1);
                }
            }
            PerformanceRow row;
            row.month = month_key(year, month);
            row.month_name = MONTH_ABBREVIATIONS[month - 1];
            row.account_id = id;
            row.account = account.text("name");
            row.opening_cents = opening->second;
            row.ending_cents = ending->second;
            row.net_flow_cents = net_flow;
            // With opening 100000, ending 112000 and a flow of 10000 on day 16 of 30, the gain is
            // 2000. The weighted flow is 10000 x 15 = 150000, the denominator 3000000 + 150000,
            // and 2000 x 10000 x 30 / 3150000 rounds to 190 basis points.
            row.gain_cents = static_cast<Int128>(ending->second) - opening->second - net_flow;
            // gain / (opening + weighted) x 10000, with both sides multiplied by the days.
            const Int128 denominator = static_cast<Int128>(opening->second) * days + weighted_days;
            // With nothing invested on balance, for instance a zero opening and no flows, a return
            // has no meaning; the row is still listed, without one.
            if (denominator > 0) {
                row.return_basis_points =
                    divide_half_even(row.gain_cents * 10000 * days, denominator);
            }
            rows.push_back(std::move(row));
        }
    }
    return rows;
}

}  // namespace quorvanta::ledger
