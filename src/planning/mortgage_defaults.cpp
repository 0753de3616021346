/*
 * Gathers the mortgage calculator's starting record by ranking several sources of the same fact
 * and taking the first that has an answer. mortgage_defaults first settles on one account, then
 * reads its lender payments, snapshots and the monthly grid, and picks the balance and its date by
 * the same ranking so that the two belong together. Stored planning values then override or bound
 * what the ledger suggests. Dates are YYYY-MM-DD text throughout, so comparing strings compares
 * dates. The payoff and month-difference functions are plain arithmetic that touches no database.
 */
#include "planning/mortgage_defaults.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/clock.hpp"
#include "core/dates.hpp"
#include "core/text.hpp"
#include "planning/evidence/mortgage_actuals.hpp"
#include "planning/planning_values.hpp"
#include "planning/trailing_spending.hpp"

namespace quorvanta::planning {

namespace {

/// The yearly rate the calculator starts from when the profile stores none.
constexpr double DEFAULT_MORTGAGE_RATE = 6.5;
/// A balance at or below this many dollars is paid off.
constexpr double PAID_OFF_DOLLARS = 0.005;
/// The longest payoff the calculator models, in months.
constexpr std::int64_t MAX_PAYOFF_MONTHS = 1200;

double dollars(std::int64_t cents) { return static_cast<double>(cents) / 100.0; }

// Rounds to whole cents, halves away from zero, and returns dollars; it clears the residue that
// averaging and subtracting doubles leave.
double to_cents_dollars(double value) { return std::round(value * 100.0) / 100.0; }

// Keeps an amount that was not recorded as null, so it stays distinct from a recorded zero.
nlohmann::json optional_dollars(const Value& cents) {
    if (cents.is_null()) return nullptr;
    return dollars(cents.as_int());
}

// The monthly grid stores a month alone, and this turns it into a full date that compares with the
// others: "2024-02" becomes "2024-02-29".
std::string last_day_of(const std::string& month) {
    const int year = std::stoi(month.substr(0, 4));
    const int number = std::stoi(month.substr(5, 2));
    return month + "-" + std::to_string(dates::days_in_month(year, number));
}

// A snapshot joined with its account: the name serves as the label, and the date is weighed
// against the newest lender payment.
struct GenericBalance {
    std::int64_t account_id = 0;
    std::string account_name;
    std::string date;
    std::int64_t cents = 0;
};

// The newest balance of each active mortgage liability (or the selected one), picking positive
// balances first, then the latest date, then the latest entry.
std::optional<GenericBalance> latest_generic_balance(Db& db, std::optional<std::int64_t> selected) {
    // The inner SELECT reduces an account to its newest snapshot before the outer ORDER BY
    // compares accounts, so an old positive balance cannot stand in for a newer zero. A zero
    // balance still comes back when no account has a positive one. With `:selected` null the
    // account filter drops out.
    const auto row = db.query_one(R"sql(
        SELECT a.id AS account_id, a.name AS account_name, s.as_of_date AS as_of_date,
               s.balance_cents AS balance_cents
        FROM accounts AS a JOIN account_balance_snapshots AS s ON s.account_id = a.id
        WHERE a.active = 1 AND a.balance_side = 'liability'
          AND (a.kind = 'mortgage' OR a.legacy_snapshot_key = 'mortgage_debt_cents')
          AND (:selected IS NULL OR a.id = :selected)
          AND s.id = (SELECT newest.id FROM account_balance_snapshots AS newest
                      WHERE newest.account_id = a.id
                      ORDER BY newest.as_of_date DESC, newest.id DESC LIMIT 1)
        ORDER BY s.balance_cents > 0 DESC, s.as_of_date DESC, s.id DESC LIMIT 1)sql",
                                  {{":selected", selected}});
    if (!row) return std::nullopt;
    return GenericBalance{row->integer("account_id"), row->text("account_name"),
                          row->text("as_of_date"), row->integer("balance_cents")};
}

// The mortgage payments seen in the ledger, oldest first.
nlohmann::json observed_payments(Db& db) {
    nlohmann::json list = nlohmann::json::array();
    // The merchant condition is a piece of SQL and has to be joined into the text, while the
    // category is a value and is bound.
    const std::string sql = std::string(R"sql(
        SELECT t.posted_date, t.amount_cents, t.merchant, t.source
        FROM transactions AS t JOIN categories AS c ON c.id = t.category_id
        WHERE t.duplicate_of_id IS NULL AND t.excluded_from_reports = 0 AND t.amount_cents < 0
          AND c.name = :category AND )sql") +
                            std::string(MORTGAGE_PAYMENT_MERCHANT_SQL) +
                            " ORDER BY t.posted_date, t.id";
    for (const Row& row : db.query(sql, {{":category", MORTGAGE_CATEGORY}})) {
        // Payments are negative in the ledger; the sign flips here so that the calculator sees
        // positive amounts.
        list.push_back({{"postedDate", row.text("posted_date")},
                        {"amount", dollars(-row.integer("amount_cents"))},
                        {"merchant", row.text("merchant")},
                        {"source", row.text("source")}});
    }
    return list;
}

// The median of the three newest observed payments (the mean of two), else 0.
double observed_payment(const nlohmann::json& payments) {
    // Walks back from the end, which relies on the list being oldest first. The median ignores one
    // unusual payment: 2,100, 2,150 and 3,000 give 2,150. Two payments of 2,100 and 2,151 give
    // 2,125.50, and a single one is returned as it is.
    std::vector<double> newest;
    for (auto it = payments.rbegin(); it != payments.rend() && newest.size() < 3; ++it) {
        newest.push_back((*it)["amount"].get<double>());
    }
    if (newest.empty()) return 0;
    std::sort(newest.begin(), newest.end());
    if (newest.size() == 2) return to_cents_dollars((newest[0] + newest[1]) / 2.0);
    return newest[newest.size() / 2];
}

}  // namespace

// A stored zero is a number and is returned as 0; the fallback covers a missing or non-numeric
// value.
double _planning_number(Db& db, std::string_view key, double fallback) {
    const auto number = planning_number(db, key);
    if (!number) return fallback;
    return std::stod(number->to_string());
}

// A missing row, a null text and a text of blanks all lead to the fallback, so a cleared field
// acts like one that was never set.
std::string _planning_text(Db& db, std::string_view key, std::string_view fallback) {
    const auto text =
        db.scalar("SELECT value_text FROM planning_settings WHERE key = :key", {{":key", key}})
            .opt_text();
    if (!text) return std::string(fallback);
    std::string trimmed = text::trim(*text);
    return trimmed.empty() ? std::string(fallback) : trimmed;
}

bool has_saved_mortgage_scenario(Db& db) {
    // The scenario saved without an account is tried first, which spares the scan over the account
    // keys when it exists.
    if (planning_object(db, "planning_state:mortgage-scenario")) return true;
    // The 33 is the length of the prefix with its closing colon and must change with it. An exact
    // substr comparison is used because `_` would be a wildcard in LIKE. A matching key is not
    // enough by itself: its value still has to pass planning_object.
    for (const Row& row : db.query(R"sql(
            SELECT key FROM planning_settings
            WHERE substr(key, 1, 33) = 'planning_state:mortgage-scenario:' ORDER BY key)sql")) {
        if (planning_object(db, row.text("key"))) return true;
    }
    return false;
}

// Runs the loan month by month. 1,000 at 12% with a payment of 510 and no extra owes 10 interest
// and falls to 500, then owes 5 and reaches 0, so the answer is 2. A balance already at or below
// the paid-off threshold gives 0. That threshold also keeps a rounding residue from adding a
// month.
std::int64_t _mortgage_payoff_months(double balance, double annual_rate, double scheduled_payment,
                                     double extra) {
    std::int64_t months = 0;
    while (balance > PAID_OFF_DOLLARS && months < MAX_PAYOFF_MONTHS) {
        // Dividing by 1200 turns a yearly percentage into a monthly fraction: 100 for the percent
        // and 12 for the months.
        const double interest = balance * annual_rate / 1200.0;
        // The extra principal is left out of this test, so a scheduled payment that just covers
        // the interest counts as unpayable even when an extra is given.
        if (scheduled_payment <= interest) return MAX_PAYOFF_MONTHS;
        // The last payment is usually larger than what is owed; the floor stops the balance from
        // turning negative.
        balance = std::max(0.0, balance - (scheduled_payment - interest + extra));
        ++months;
    }
    return months;
}

// From "2023-11" to "2024-02" is 12 + 2 - 11 = 3. The first seven characters are read, so full
// dates work too and their day is ignored.
std::int64_t _month_difference(std::string_view start_month, std::string_view end_month) {
    const auto year = [](std::string_view m) { return std::stoi(std::string(m.substr(0, 4))); };
    const auto month = [](std::string_view m) { return std::stoi(std::string(m.substr(5, 2))); };
    return (year(end_month) - year(start_month)) * 12 + month(end_month) - month(start_month);
}

nlohmann::json mortgage_defaults(Db& db, std::optional<std::int64_t> account_id) {
    const std::vector<Row> accounts = db.query(R"sql(
        SELECT id, name, legacy_snapshot_key FROM accounts
        WHERE active = 1 AND balance_side = 'liability' AND kind = 'mortgage'
        ORDER BY display_order, name COLLATE NOCASE, id)sql");
    nlohmann::json mortgage_accounts = nlohmann::json::array();
    // Points into `accounts`, which therefore has to stay unchanged for the rest of the function.
    // It remains null for an id that is not in the list, and the call then proceeds as if no id
    // had been given.
    const Row* asked = nullptr;
    for (const Row& account : accounts) {
        mortgage_accounts.push_back(
            {{"id", account.integer("id")},
             {"name", account.text("name")},
             {"legacy_snapshot_key", account["legacy_snapshot_key"].is_null()
                                         ? nlohmann::json(nullptr)
                                         : nlohmann::json(account.text("legacy_snapshot_key"))}});
        if (account_id && account.integer("id") == *account_id) asked = &account;
    }
    std::optional<std::int64_t> selected;
    if (asked) selected = asked->integer("id");
    // A selected account that mirrors some other legacy column must not borrow the grid's debt.
    const bool legacy_allowed = !asked || (*asked)["legacy_snapshot_key"].is_null() ||
                                asked->text("legacy_snapshot_key") == "mortgage_debt_cents";

    // With a selected account the search is confined to it; otherwise the account found becomes
    // the selected one, so the payments and history read below describe the same mortgage as the
    // balance. If no snapshot exists, a requested account stays selected, and without a request
    // the first listed account is used.
    const auto generic = latest_generic_balance(db, selected);
    if (generic) {
        selected = generic->account_id;
    } else if (!selected && !accounts.empty()) {
        selected = accounts.front().integer("id");
    }

    nlohmann::json actual_payments = nlohmann::json::array();
    const std::vector<Row> payments = mortgage_actual_payments(db, selected);
    for (const Row& payment : payments) {
        actual_payments.push_back(
            {{"id", payment.integer("id")},
             {"accountId", payment.integer("account_id")},
             {"accountName", payment.text("account_name")},
             {"paymentDate", payment.text("payment_date")},
             {"beginningBalance", optional_dollars(payment["beginning_balance_cents"])},
             {"scheduledPi", optional_dollars(payment["scheduled_pi_cents"])},
             {"principal", dollars(payment.integer("principal_cents"))},
             {"interest", dollars(payment.integer("interest_cents"))},
             {"escrow", dollars(payment.integer("escrow_cents"))},
             {"extraPrincipal", dollars(payment.integer("extra_principal_cents"))},
             {"endingBalance", dollars(payment.integer("ending_balance_cents"))},
             {"source", payment.text("source")},
             {"notes", payment.text("notes")}});
    }
    // Taking the last element as the latest relies on mortgage_actual_payments returning the
    // oldest first.
    const Row* latest_payment = payments.empty() ? nullptr : &payments.back();

    const auto legacy = db.query_one(R"sql(
        SELECT month, mortgage_debt_cents FROM financial_snapshots
        WHERE mortgage_debt_cents IS NOT NULL ORDER BY month DESC LIMIT 1)sql");

    // The snapshot outranks the monthly grid, and a lender payment replaces either one unless the
    // snapshot is dated later. With all sources absent the balance stays 0.
    std::int64_t balance_cents = 0;
    if (generic) {
        balance_cents = generic->cents;
    } else if (legacy_allowed && legacy) {
        balance_cents = legacy->integer("mortgage_debt_cents");
    }
    // On equal dates the payment wins: a payment and a snapshot both dated 2024-05-01 give the
    // payment's ending balance. A payment also wins over the monthly grid whatever the grid's
    // month, because the comparison involves the snapshot alone.
    const bool payment_is_newest =
        latest_payment && (!generic || latest_payment->text("payment_date") >= generic->date);
    if (payment_is_newest) balance_cents = latest_payment->integer("ending_balance_cents");

    // Follows the same ranking as the balance above; changing one without the other would date a
    // balance by a different source.
    std::string as_of;
    nlohmann::json data_month = nullptr;
    if (payment_is_newest) {
        as_of = latest_payment->text("payment_date");
    } else if (generic) {
        as_of = generic->date;
    } else if (legacy_allowed && legacy) {
        as_of = last_day_of(legacy->text("month"));
    }
    // Without any source the calculator starts from today, and the data month stays null to show
    // that no mortgage data stands behind it.
    if (as_of.empty()) {
        as_of = clock::local_date(clock::now());
    } else {
        data_month = as_of.substr(0, 7);
    }

    nlohmann::json balance_history = nlohmann::json::array();
    if (selected) {
        for (const Row& row : db.query(R"sql(
                SELECT as_of_date, balance_cents, source FROM account_balance_snapshots
                WHERE account_id = :id ORDER BY as_of_date, id)sql",
                                       {{":id", *selected}})) {
            balance_history.push_back({{"asOf", row.text("as_of_date")},
                                       {"balance", dollars(row.integer("balance_cents"))},
                                       {"source", row.text("source")}});
        }
    }

    const nlohmann::json observed = observed_payments(db);
    const double observed_amount = observed_payment(observed);
    const double stored_payment = _planning_number(db, "mortgage_payment", 0);
    // A stored 0 counts as not set and gives way to the observed payment. The extra returned below
    // is what was observed beyond this amount: 2,000 stored and 2,150 observed give 150, while an
    // observed fallback gives 0.
    const double payment = stored_payment != 0 ? stored_payment : observed_amount;
    const double balance = dollars(balance_cents);
    // Keeps the original loan from being smaller than what is still owed: 300,000 stored against a
    // balance of 310,000 becomes 310,000.
    const double original =
        std::max(balance, _planning_number(db, "mortgage_original_balance", balance));
    std::string origination = _planning_text(db, "mortgage_origination_date", as_of);
    // Validity is tested before the text comparison, which orders well-formed dates alone. A loan
    // cannot start after the date of its balance, so a later date is pulled back to it.
    if (!dates::is_valid(origination) || origination > as_of) origination = as_of;

    std::string label = "Mortgage scenario";
    if (generic) {
        label = generic->account_name;
    } else if (asked) {
        label = asked->text("name");
    } else if (legacy) {
        label = "Current mortgage";
    }
    // The latest payment's account comes first here, then the snapshot's, then the selected
    // account; it stays null when none of them exists.
    nlohmann::json mortgage_account_id = nullptr;
    if (latest_payment) {
        mortgage_account_id = latest_payment->integer("account_id");
    } else if (generic) {
        mortgage_account_id = generic->account_id;
    } else if (selected) {
        mortgage_account_id = *selected;
    }

    return {{"label", label},
            {"mortgageAccountId", mortgage_account_id},
            {"mortgageAccounts", mortgage_accounts},
            {"actualPayments", actual_payments},
            {"balanceHistory", balance_history},
            {"observedPayments", observed},
            {"balance", balance},
            {"originalBalance", original},
            {"originationDate", origination},
            {"rate", _planning_number(db, "mortgage_rate", DEFAULT_MORTGAGE_RATE)},
            {"asOf", as_of},
            {"payment", payment},
            {"escrow", _planning_number(db, "mortgage_escrow", 0)},
            {"extra", to_cents_dollars(std::max(0.0, observed_amount - payment))},
            {"dataMonth", data_month}};
}

}  // namespace quorvanta::planning
