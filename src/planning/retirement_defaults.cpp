/*
 * Gathers account balances, ledger spending, mortgage figures and stored planning numbers into one
 * JSON record. The savings account is looked up first because its id is then left out of the
 * retirement balances. The balances come before the dates because their newest month becomes the
 * valuation month, from which the claim year and the payoff count are worked out. Mortgage and
 * spending then meet to decide whether the loan payments leave retirement spending at once, step
 * down later or stay in it. Balance and spending sums stay in integer cents until they are
 * reported, while the mortgage figures are dollars in doubles.
 */
#include "planning/retirement_defaults.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/rounding.hpp"
#include "planning/evidence/contribution_evidence.hpp"
#include "planning/hysa_history.hpp"
#include "planning/mortgage_defaults.hpp"
#include "planning/planning_values.hpp"
#include "planning/trailing_spending.hpp"

namespace quorvanta::planning {

namespace {

/// Post-payoff spending when the ledger has no closed month to go by: $40,000 a year.
constexpr std::int64_t FALLBACK_RETIREMENT_SPENDING_CENTS = 4000000;
// A hundred years of months: unless the loan is already paid off, a payoff count that reaches this
// rules out redirecting its payment.
constexpr std::int64_t MAX_PAYOFF_MONTHS = 1200;
constexpr int SOCIAL_SECURITY_CLAIM_AGE = 67;

double dollars(Int128 cents) { return static_cast<double>(cents) / 100.0; }

/// Cents as whole dollars, halves to the even neighbour.
std::int64_t whole_dollars(Int128 cents) {
    // For example, 4050 cents are 40.5 dollars and give 40, while 4150 cents give 42.
    return static_cast<std::int64_t>(divide_half_even(cents, 100));
}

// Rounds dollars to the cent with halves away from zero, unlike the half-even rounding of the
// integer amounts: 1234.567 becomes 1234.57.
double to_cents_dollars(double value) { return std::round(value * 100.0) / 100.0; }

/// A stored planning number rounded to a whole number, halves to the even neighbour.
std::int64_t whole_planning_number(Db& db, std::string_view key, std::int64_t fallback) {
    const auto number = planning_number(db, key);
    if (!number) return fallback;
    // Going through millionths lets the half-even step work on integers: 66.5 becomes 66500000 and
    // rounds to 66, while 67.5 rounds to 68. When no scaled value comes back, the fallback applies
    // as it does for a missing number.
    const auto micro = number->scaled_whole(1000000);
    if (!micro) return fallback;
    return static_cast<std::int64_t>(divide_half_even(*micro, 1000000));
}

/// The share of scheduled Social Security benefits the trust fund pays in a claim year, in
/// percent to one decimal: all of it before 2032, then falling from 78 to 62 by 2100.
double social_security_funding_percent(std::int64_t claim_year) {
    if (claim_year < 2032) return 100.0;
    // The clamp holds the share at its 2100 level from then on. For 2040, 8 years in, (53040 -
    // 1280) / 68 is about 761.2, so 761 tenths or 76.1 percent.
    const std::int64_t years = std::min<std::int64_t>(claim_year, 2100) - 2032;
    // 78 - years * 16 / 68, in tenths, rounded once.
    const Int128 tenths = divide_half_even(Int128(78 * 68 * 10) - Int128(years) * 160, 68);
    return static_cast<double>(tenths) / 10.0;
}

// Sums in cents. With dated balances, starting counts accounts of every kind, so it can differ
// from the sum of the three kinds split out here. data_month stays none when neither source has a
// balance.
struct Balances {
    Int128 starting = 0, taxable = 0, roth_ira = 0, roth_401k = 0;
    std::optional<std::string> data_month;
    nlohmann::json accounts = nlohmann::json::array();
};

// Takes each account at its own newest date, so accounts last updated in different months still
// add up. Without a savings account id the exclusion in the query is off and no account is dropped
// by it.
Balances retirement_balances(Db& db, std::optional<std::int64_t> hysa_account) {
    Balances out;
    std::string latest;
    for (const Row& row : db.query(R"sql(
            SELECT a.id, a.name, a.kind, s.as_of_date, s.balance_cents
            FROM accounts AS a JOIN account_balance_snapshots AS s ON s.account_id = a.id
            WHERE a.active = 1 AND a.balance_side = 'asset' AND a.include_in_retirement = 1
              AND (:hysa IS NULL OR a.id <> :hysa)
              AND s.as_of_date = (SELECT MAX(newest.as_of_date) FROM account_balance_snapshots
                                  AS newest WHERE newest.account_id = a.id)
            ORDER BY a.display_order, a.name COLLATE NOCASE, a.id)sql",
                                   {{":hysa", hysa_account}})) {
        const std::int64_t cents = row.integer("balance_cents");
        const std::string kind = row.text("kind");
        out.starting += cents;
        if (kind == "brokerage") out.taxable += cents;
        if (kind == "roth_ira") out.roth_ira += cents;
        if (kind == "roth_401k") out.roth_401k += cents;
        // The greatest text is the newest date only while dates are stored year first, which the
        // month cut below relies on too.
        latest = std::max(latest, row.text("as_of_date"));
        out.accounts.push_back({{"id", row.integer("id")},
                                {"name", row.text("name")},
                                {"kind", kind},
                                {"balance", dollars(cents)},
                                {"asOf", row.text("as_of_date")}});
    }
    // One listed account is enough to pass over the legacy grid, even at a balance of 0. The month
    // reported is the newest among the accounts, so some balances may be older than it: 2025-03-31
    // and 2025-05-31 give 2025-05.
    if (!out.accounts.empty()) {
        out.data_month = latest.substr(0, 7);
        return out;
    }
    // Without dated balances, the legacy grid's newest month that holds all three columns.
    if (const auto legacy = db.query_one(R"sql(
            SELECT month, merrill_taxable_cents, roth_ira_cents, roth_401k_cents
            FROM financial_snapshots
            WHERE merrill_taxable_cents IS NOT NULL AND roth_ira_cents IS NOT NULL
              AND roth_401k_cents IS NOT NULL
            ORDER BY month DESC LIMIT 1)sql")) {
        out.taxable = legacy->integer("merrill_taxable_cents");
        out.roth_ira = legacy->integer("roth_ira_cents");
        out.roth_401k = legacy->integer("roth_401k_cents");
        // The total here is just these three columns, and the account list stays empty because the
        // grid has no account rows to show.
        out.starting = out.taxable + out.roth_ira + out.roth_401k;
        out.data_month = legacy->text("month");
    }
    return out;
}

struct Liabilities {
    Int128 total = 0;
    nlohmann::json list = nlohmann::json::array();
};

// Uses the newest snapshot of each account, the higher id deciding between two on one date, so a
// debt counts once. The test for a positive balance applies to that newest snapshot, so a debt
// since paid off drops out instead of showing an older balance. Mortgages are left out because
// their figures are handled separately.
Liabilities other_liabilities(Db& db) {
    Liabilities out;
    for (const Row& row : db.query(R"sql(
            SELECT a.id, a.name, a.kind, a.planning_notes, s.as_of_date, s.balance_cents
            FROM accounts AS a JOIN account_balance_snapshots AS s ON s.account_id = a.id
            WHERE a.active = 1 AND a.balance_side = 'liability' AND a.kind <> 'mortgage'
              AND s.id = (SELECT newest.id FROM account_balance_snapshots AS newest
                          WHERE newest.account_id = a.id
                          ORDER BY newest.as_of_date DESC, newest.id DESC LIMIT 1)
              AND s.balance_cents > 0
            ORDER BY a.display_order, a.name COLLATE NOCASE, a.id)sql")) {
        out.total += row.integer("balance_cents");
        out.list.push_back({{"id", row.integer("id")},
                            {"name", row.text("name")},
                            {"kind", row.text("kind")},
                            {"balance", dollars(row.integer("balance_cents"))},
                            {"asOf", row.text("as_of_date")},
                            {"notes", row.text("planning_notes")}});
    }
    return out;
}

struct MortgageCounts {
    std::int64_t active = 0;     ///< newest balance above 0
    std::int64_t evidenced = 0;  ///< any balance at all
};

// An account without snapshots gives NULL in the first comparison, which SUM skips, so it counts
// in neither number. COALESCE turns the NULL sum over no accounts into 0.
MortgageCounts mortgage_counts(Db& db) {
    const auto row = db.query_one(R"sql(
        SELECT COALESCE(SUM((SELECT s.balance_cents FROM account_balance_snapshots AS s
                             WHERE s.account_id = a.id
                             ORDER BY s.as_of_date DESC, s.id DESC LIMIT 1) > 0), 0),
               COALESCE(SUM(EXISTS (SELECT 1 FROM account_balance_snapshots AS s
                                    WHERE s.account_id = a.id)), 0)
        FROM accounts AS a WHERE a.active = 1 AND a.kind = 'mortgage')sql");
    // An aggregate query without GROUP BY returns one row even when no account matches, so the row
    // can be read without a test.
    return {(*row)[0].as_int(), (*row)[1].as_int()};
}

}  // namespace

nlohmann::json retirement_defaults(Db& db) {
    const auto evidence = annual_retirement_contribution_evidence(db);
    const HysaHistory hysa = _hysa_retirement_history(db);
    const Balances balances = retirement_balances(db, hysa.account_id);

    const std::string today = clock::local_date(clock::now());
    // Without any balance the valuation falls in the current month, but dataMonth in the record
    // stays null, so the reader can tell the two cases apart.
    const std::string valuation_month = balances.data_month.value_or(today.substr(0, 7));
    const std::int64_t valuation_year = std::stoi(valuation_month.substr(0, 4));

    const TrailingSpending spending = _trailing_complete_month_spending(db);
    // A closed month with no spending is not enough: without a positive yearly amount the fixed
    // fallback stands.
    const bool spending_basis = spending.active_months > 0 && spending.annual_spending > 0;

    const std::int64_t current_age = whole_planning_number(db, "current_age", 30);
    const std::int64_t retirement_age = whole_planning_number(db, "retirement_age", 65);

    // Someone aged 40 in a valuation year of 2025 claims in 2025 + 67 - 40 = 2052. Past 67 the
    // claim year lies before the valuation year: at 70 it is 2022, which the funding share counts
    // as fully paid.
    const std::int64_t claim_year = valuation_year + SOCIAL_SECURITY_CLAIM_AGE - current_age;
    const auto social_security = planning_number(db, "include_social_security");
    // The stored number acts as a flag: a value other than zero switches the benefit on, and a
    // missing or unreadable one leaves it off.
    const bool include_social_security = social_security && !social_security->is_zero();

    // The mortgage: what paying it off frees, and whether it is clear enough to plan with.
    const nlohmann::json mortgage = mortgage_defaults(db);
    const MortgageCounts counts = mortgage_counts(db);
    // Two loans with a balance set both flags. One such loan beside a second active mortgage
    // account with a zero balance on record sets only the mixed one. With no balance outstanding
    // neither is set, however many accounts have a history.
    const bool multiple_active = counts.active > 1;
    const bool mixed_history = counts.active >= 1 && counts.evidenced > 1;
    // These five members must be numbers, since reading a null as a double throws.
    const double balance = mortgage["balance"].get<double>();
    const double rate = mortgage["rate"].get<double>();
    const double payment = mortgage["payment"].get<double>();
    const double escrow = mortgage["escrow"].get<double>();
    const double extra = mortgage["extra"].get<double>();
    // Looks at the last entry only, so the list must run from oldest to newest for a zero there to
    // mean that the loan has ended. An empty list proves nothing and gives false.
    const auto ends_at_zero = [](const nlohmann::json& list, const char* member) {
        return !list.empty() && list.back()[member].get<double>() == 0;
    };
    // A zero balance could also mean that nothing was recorded, so it counts as paid off only with
    // a mortgage account and a history that ends at exactly 0.
    const bool structured_paid_off = counts.active == 0 &&
                                     !mortgage["mortgageAccountId"].is_null() && balance == 0 &&
                                     (ends_at_zero(mortgage["balanceHistory"], "balance") ||
                                      ends_at_zero(mortgage["actualPayments"], "endingBalance"));

    // Escrow does not reduce the loan, so it is taken out first. With a payment of 2000, escrow of
    // 500 and 200 extra, principal and interest are 1500 and the monthly amount freed is 1700.
    const double scheduled_pi = std::max(0.0, payment - escrow);
    const double monthly_redirect = to_cents_dollars(std::max(0.0, payment - escrow + extra));
    const std::int64_t payoff_from_data =
        _mortgage_payoff_months(balance, rate, scheduled_pi, extra);
    const std::string mortgage_month = mortgage["dataMonth"].is_null()
                                           ? valuation_month
                                           : mortgage["dataMonth"].get<std::string>();
    // The gap between the two data months moves the payoff count onto the valuation month, and the
    // floor of 0 covers a payoff that falls before it.
    const std::int64_t payoff_months = std::max<std::int64_t>(
        0, _month_difference(valuation_month, mortgage_month) + payoff_from_data);
    // Kept as a fraction so the comparison with the retirement age is not rounded: age 40 with 150
    // months left gives 52.5.
    const double payoff_age =
        static_cast<double>(current_age) + static_cast<double>(payoff_months) / 12.0;
    // The loan must be unambiguous and either paid off or shrinking. The rate is a yearly
    // percentage, so dividing by 1200 gives a month of interest: 240000 at 6 percent costs 1200,
    // and a scheduled payment of exactly 1200 fails because it never lowers the balance. The extra
    // payment does not count in that comparison.
    const bool valid_for_redirect =
        !multiple_active && !mixed_history &&
        (structured_paid_off || (balance > 0 && scheduled_pi > balance * rate / 1200.0 &&
                                 payoff_from_data < MAX_PAYOFF_MONTHS));

    // Spending after the payoff: the retirement-eligible spending, without the mortgage payments
    // once the loan is paid off before retirement (the escrow stays: taxes and insurance).
    const std::int64_t yearly_escrow_cents = std::llround(escrow * 1200.0);
    std::int64_t post_payoff_cents = FALLBACK_RETIREMENT_SPENDING_CENTS;
    bool mortgage_removed = false;
    std::int64_t step_down_cents = 0;
    if (spending_basis) {
        post_payoff_cents = spending.annual_retirement_spending;
        if (valid_for_redirect && payoff_age <= static_cast<double>(retirement_age)) {
            // With 60000 dollars of eligible spending, 24000 of it mortgage payments, and 6000 of
            // yearly escrow, 42000 remain. The floor keeps the result from going negative when the
            // payments exceed the spending.
            post_payoff_cents = std::max<std::int64_t>(
                0, spending.annual_retirement_spending -
                       spending.annual_retirement_mortgage_payment_spending + yearly_escrow_cents);
            mortgage_removed = true;
        }
    }
    // A loan that outlasts the start of retirement stays in the spending, and its later drop is
    // reported separately: 24000 of payments less 6000 of escrow step down by 18000. The two age
    // tests exclude each other, so the payments are never taken off twice.
    if (valid_for_redirect && payoff_age > static_cast<double>(retirement_age)) {
        step_down_cents = std::max<std::int64_t>(
            0, spending.annual_retirement_mortgage_payment_spending - yearly_escrow_cents);
    }
    // The label follows the same branches as the amount, so another way of working out the amount
    // needs its own text here.
    std::string spending_source = "editable fallback";
    if (mortgage_removed) {
        spending_source =
            "retirement-eligible closed ledger months excluding mortgage payments, plus current "
            "escrow";
    } else if (spending_basis) {
        spending_source = "closed ledger months";
    }

    const Liabilities liabilities = other_liabilities(db);

    std::int64_t annual_contribution = 0;
    std::string contribution_source = "editable planning assumption";
    // Evidence takes precedence over the stored assumption. It comes in cents and is rounded to
    // dollars, while the stored number is used as whole dollars already.
    if (evidence) {
        annual_contribution = whole_dollars(evidence->annual_cents);
        contribution_source = evidence->source + " through " + evidence->as_of;
    } else {
        annual_contribution = whole_planning_number(db, "annual_retirement_contribution", 0);
    }

    const nlohmann::json data_month =
        balances.data_month ? nlohmann::json(*balances.data_month) : nlohmann::json(nullptr);
    // Keeps an unknown yield visible as null, while hysaAnnualReturn turns the same missing value
    // into 0 so that it is always a number.
    const auto optional_number = [](const std::optional<double>& value) {
        return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
    };
    // The library makes an object of this list only because each entry is a pair that starts with
    // a string; one entry of another shape would turn the whole record into an array. This JSON
    // type sorts members by name, so the grouping does not reach the output. Rates are
    // percentages, so 0.1 means a tenth of a percent.
    nlohmann::json out = {
        // Ages
        {"currentAge", current_age},
        {"retirementAge", retirement_age},
        {"retirementEndAge", 95},
        // Balances
        {"startingBalance", dollars(balances.starting)},
        {"taxableBalance", dollars(balances.taxable)},
        {"rothIraBalance", dollars(balances.roth_ira)},
        {"roth401kBalance", dollars(balances.roth_401k)},
        {"retirementAccounts", balances.accounts},
        {"nonMortgageDebtBalance", dollars(liabilities.total)},
        {"retirementLiabilities", liabilities.list},
        // High-yield savings
        {"includeHysa", false},
        {"hysaBalance", hysa.current_balance},
        {"hysaAnnualReturn", hysa.estimated_apy_percent.value_or(0.0)},
        {"hysaDataMonth",
         hysa.data_month ? nlohmann::json(*hysa.data_month) : nlohmann::json(nullptr)},
        {"hysaEstimatedApy", optional_number(hysa.estimated_apy_percent)},
        {"hysaObservedInterest", hysa.observed_interest},
        {"hysaYieldMonths", hysa.yield_months},
        {"hysaHistory", hysa.history},
        // Contributions
        {"annualContribution", annual_contribution},
        {"retirementContributionSource", contribution_source},
        {"retirementContributionEvidence",
         evidence ? evidence->to_json() : nlohmann::json(nullptr)},
        // Fixed assumptions
        {"annualReturn", 7},
        {"retirementAnnualReturn", 5},
        {"annualFees", 0.1},
        {"inflation", 3},
        {"bridgeReturn", 0},
        {"effectiveTaxRate", 0},
        {"taxAssumptionReviewed", false},
        {"stressAnnualReturn", 4},
        {"stressInflation", 4},
        {"confidenceSpendingBufferPercent", 20},
        {"confidenceMinimumTaxRate", 15},
        {"additionalHealthcareSpending", 0},
        {"healthcarePlanningReviewed", false},
        {"withdrawalRate", 4},
        // Spending
        {"baseAnnualRetirementSpending", whole_dollars(post_payoff_cents)},
        {"annualRetirementSpending", whole_dollars(post_payoff_cents)},
        {"observedAnnualSpending", whole_dollars(spending.annual_spending)},
        {"observedAnnualSpendingCents", spending.annual_spending},
        {"observedAnnualNonMortgageSpending", whole_dollars(spending.annual_non_mortgage_spending)},
        {"observedAnnualMortgageSpending", whole_dollars(spending.annual_mortgage_spending)},
        {"observedAnnualMortgagePaymentSpending",
         whole_dollars(spending.annual_mortgage_payment_spending)},
        {"retirementEligibleAnnualMortgagePaymentSpending",
         whole_dollars(spending.annual_retirement_mortgage_payment_spending)},
        {"retirementEligibleAnnualMortgagePaymentSpendingCents",
         spending.annual_retirement_mortgage_payment_spending},
        {"observedAnnualPostPayoffSpending", whole_dollars(post_payoff_cents)},
        {"observedAnnualPostPayoffSpendingCents", post_payoff_cents},
        {"retirementEligibleAnnualSpending", whole_dollars(spending.annual_retirement_spending)},
        {"retirementEligibleAnnualSpendingCents", spending.annual_retirement_spending},
        {"retirementExcludedAnnualSpending",
         whole_dollars(spending.annual_retirement_excluded_spending)},
        {"retirementExcludedAnnualSpendingCents", spending.annual_retirement_excluded_spending},
        {"retirementSpendingCategories", spending.categories_json()},
        {"spendingDataMonths", spending.active_months},
        {"retirementSpendingSource", spending_source},
        // Mortgage interplay
        {"mortgageRemovedFromRetirementSpending", mortgage_removed},
        {"multipleActiveMortgages", multiple_active},
        {"mixedMortgageHistory", mixed_history},
        {"structuredPaidOffMortgage", structured_paid_off},
        {"mortgageSpendingStepDownAnnual", whole_dollars(step_down_cents)},
        {"mortgageSpendingStepDownAnnualCents", step_down_cents},
        {"redirectMortgage", valid_for_redirect},
        {"mortgageRedirectAge", payoff_age},
        {"mortgageRedirectAfterMonths", payoff_months},
        {"mortgagePayoffMonths", payoff_months},
        {"mortgageMonthlyRedirect", monthly_redirect},
        {"mortgageDefaults", mortgage},
        {"mortgagePayoffMonthsFromMortgageData", payoff_from_data},
        // Social Security
        {"includeSocialSecurity", include_social_security},
        {"socialSecurityClaimAge", SOCIAL_SECURITY_CLAIM_AGE},
        {"socialSecurityClaimYear", claim_year},
        {"socialSecurityMonthlyFRA", whole_planning_number(db, "social_security_monthly_fra", 0)},
        {"socialSecurityEstimateSource", "planning"},
        {"socialSecurityEstimateAsOf", ""},
        {"socialSecurityFundingPercent", social_security_funding_percent(claim_year)},
        // Data months
        {"dataMonth", data_month},
        {"investmentDataMonths",
         {{"merrill_taxable_cents", data_month},
          {"roth_ira_cents", data_month},
          {"roth_401k_cents", data_month}}},
        {"valuationYear", valuation_year},
        {"valuationMonth", std::stoi(valuation_month.substr(5, 2))}};
    return out;
}

}  // namespace quorvanta::planning
