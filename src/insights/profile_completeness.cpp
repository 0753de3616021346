/*
 * Grades how well the planning inputs are backed by stored data and returns the result as a list
 * of cards. One pass over the accounts gathers the tallies that several cards share; the other
 * cards query the ledger, planning or overview sources as they are reached. A card is built with
 * its fixed wording, graded through an if chain that tries the strongest support first, then moved
 * into the list. Once the list is complete, the cards are tallied by basis, and readiness is
 * derived from that tally. The wording of a basis is therefore data as well as display text.
 */
#include "insights/profile_completeness.hpp"

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/text.hpp"
#include "insights/overview_sources.hpp"
#include "ledger/accounts/accounting.hpp"
#include "ledger/investments/investments.hpp"
#include "ledger/reconciliation/reconciliation.hpp"
#include "ledger/recurring/recurring.hpp"
#include "ledger/reserves/reserves.hpp"
#include "planning/mortgage_defaults.hpp"
#include "planning/planning_values.hpp"

namespace quorvanta::insights {

namespace {

// An absent number gives false, so a caller may dereference the optional in the branch this
// guards.
bool is_positive(const std::optional<Decimal>& number) {
    return number && !number->is_zero() && !number->is_negative();
}

// What the cards need from the accounts, in one pass over them.
struct AccountFacts {
    // Active accounts included in the position, in retirement or in both; an account in both
    // counts once.
    std::int64_t tracked = 0;
    std::int64_t tracked_with_balance = 0;
    // Stays empty until a tracked account with a dated balance is met.
    std::string latest_tracked_balance;
    std::int64_t reconciliation_enabled = 0;
    std::int64_t mortgages = 0;
    std::int64_t liabilities = 0;
    // Never exceeds the liabilities tally, because it is raised only inside the liability branch;
    // the debts card relies on this when it compares the two for equality.
    std::int64_t liabilities_with_context = 0;
};

// Inactive accounts are dropped first, so every tally describes active accounts only. The tallies
// overlap: an active mortgage on the liability side that is included in the position raises the
// tracked, mortgage and liability counts together.
AccountFacts account_facts(Db& db) {
    AccountFacts facts;
    for (const Row& account : ledger::all_accounts(db)) {
        if (account.integer("active") != 1) continue;
        const bool mortgage = account["kind"].as_text() == "mortgage";
        if (account.integer("include_in_position") == 1 ||
            account.integer("include_in_retirement") == 1) {
            ++facts.tracked;
            // An account without a balance date still counts as tracked, which is what lets the
            // balances card see a gap between the two tallies.
            if (const auto date = account["latest_balance_date"].opt_text()) {
                ++facts.tracked_with_balance;
                // Text comparison finds the later date because year-first dates sort
                // chronologically, and the initial empty string sorts before any of them:
                // "2024-02-29" then "2024-03-31" leaves "2024-03-31".
                facts.latest_tracked_balance = std::max(facts.latest_tracked_balance, *date);
            }
        }
        if (account.integer("reconciliation_enabled") == 1) ++facts.reconciliation_enabled;
        if (mortgage) ++facts.mortgages;
        if (account["balance_side"].as_text() == "liability") {
            ++facts.liabilities;
            // A mortgage counts as explained without notes. Other liabilities need planning notes
            // with something besides whitespace, so notes holding only blanks don't count.
            if (mortgage || !text::trim(account["planning_notes"].as_text()).empty()) {
                ++facts.liabilities_with_context;
            }
        }
    }
    return facts;
}

// Fills the fixed wording only. Basis, state and detail stay unset until grade() runs, so a card
// must be graded before it is pushed.
CompletenessCard card(std::string key, std::string label, std::string impact, std::string href,
                      std::string action) {
    return {.key = std::move(key),
            .label = std::move(label),
            .impact = std::move(impact),
            .href = std::move(href),
            .action = std::move(action)};
}

// The basis must be spelled as the tally at the end expects, since its lower-case form becomes the
// key in the counts; the state is a separate value and isn't consulted there.
void grade(CompletenessCard& card, std::string basis, std::string state, std::string detail) {
    card.basis = std::move(basis);
    card.state = std::move(state);
    card.detail = std::move(detail);
}

}  // namespace

// Cards are written in vector order, so the order of the push_back calls is the order a reader of
// the JSON gets.
nlohmann::json ProfileCompleteness::to_json() const {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& one : cards) list.push_back(one.to_json());
    return {
        {"cards", list}, {"counts", counts}, {"total", total}, {"decision_ready", decision_ready}};
}

ProfileCompleteness financial_profile_completeness(
    Db& db, std::optional<std::string> today, std::optional<std::int64_t> blocking_review_items) {
    // The given day is used as it stands, without validation; it feeds the blocking count and the
    // contribution year.
    const std::string day = today.value_or(clock::local_date(clock::now()));
    const AccountFacts accounts = account_facts(db);
    std::vector<CompletenessCard> cards;

    CompletenessCard balances =
        card("balances", "Account balances",
             "Starting assets, liabilities, financial position, and retirement projections.",
             "/accounts", "Review balances");
    // The first test matters when nothing is tracked: 0 of 0 would pass the equality, yet having
    // no tracked accounts has to grade as Missing. With 4 tracked and 3 dated, the card reads "3
    // of 4".
    if (accounts.tracked > 0 && accounts.tracked_with_balance == accounts.tracked) {
        grade(balances, "Verified", "ready",
              "All " + std::to_string(accounts.tracked) +
                  " tracked accounts have dated balances; latest evidence is " +
                  accounts.latest_tracked_balance + ".");
    } else {
        grade(balances, "Missing", "action",
              std::to_string(accounts.tracked_with_balance) + " of " +
                  std::to_string(accounts.tracked) +
                  " tracked accounts have dated balance evidence.");
    }
    // The card is moved from here on and must not be read again; the same holds for each card
    // below.
    cards.push_back(std::move(balances));

    CompletenessCard review =
        card("review", "Ledger review",
             "Which months are trusted enough to drive averages and AI analysis.", "/quality",
             "Open Review");
    // Presence is tested, not value, so a caller's count of 0 is accepted as zero blocking items
    // and the count is not computed again.
    const std::int64_t blocking =
        blocking_review_items ? *blocking_review_items : blocking_quality_item_count(db, day);
    if (blocking == 0) {
        grade(review, "Verified", "ready",
              "No blocking ledger, transfer, receipt, or account evidence remains.");
    } else {
        grade(review, "Attention", "attention",
              counted(blocking, "blocking review item") + " remain.");
    }
    cards.push_back(std::move(review));

    CompletenessCard statements =
        card("statements", "Statement coverage", "Import completeness and month-close confidence.",
             "/accounts?view=reconciliation#statement-reconciliation", "Add statement proof");
    const ledger::StatementProofSummary proof = ledger::statement_proof_summary(db);
    // Accounts that don't ask for reconciliation need no proof, so this case is settled before the
    // record count is looked at. Otherwise a single record is enough for Verified, however many
    // accounts are enabled; coverage per account is not measured on this card.
    if (accounts.reconciliation_enabled == 0) {
        grade(statements, "Verified", "ready", "Statement proof is not required for any account.");
    } else if (proof.count > 0) {
        grade(statements, "Verified", "ready",
              counted(proof.count, "statement reconciliation record") + "; latest period ends " +
                  proof.latest_period_end + ".");
    } else {
        grade(statements, "Missing", "action",
              std::to_string(accounts.reconciliation_enabled) +
                  " accounts require statements, but no proof is recorded.");
    }
    cards.push_back(std::move(statements));

    CompletenessCard recurring =
        card("recurring", "Recurring income and bills",
             "Expected pay, required bills, and whether an apparently strong month is complete.",
             "/accounts?view=reconciliation#recurring-commitments", "Confirm recurring activity");
    // Confirmed schedules are what counts: without an active one the card is Missing, whatever
    // patterns the ledger may show.
    if (const std::int64_t active = ledger::active_commitment_count(db); active > 0) {
        grade(recurring, "Verified", "ready",
              counted(active, "confirmed recurring commitment") +
                  " can be checked against the ledger.");
    } else {
        grade(recurring, "Missing", "action",
              "Ledger patterns can suggest repetition, but no schedule has been confirmed.");
    }
    cards.push_back(std::move(recurring));

    CompletenessCard contributions =
        card("retirement_contributions", "Retirement contributions",
             "Retirement accumulation, employer funding, and contribution-adjusted performance.",
             "/income-benefits", "Review income and benefits");
    // Takes the leading four digits, so "2024-05-17" gives 2024. std::stoi throws when the text
    // doesn't start with a number, so the day must be year-first.
    const int year = std::stoi(day.substr(0, 4));
    const ledger::ContributionFlowSummary flows = ledger::contribution_flows_in_year(db, year);
    const auto assumed = planning::planning_number(db, "annual_retirement_contribution");
    // The order sets precedence: annualized evidence wins over dated flows of the year, and both
    // win over the planning assumption. An assumption is therefore reported only while nothing
    // recorded supports it.
    if (const auto evidence = retirement_contribution_evidence(db)) {
        grade(contributions, "Verified", "ready",
              "$" + whole_dollars(evidence->annual_cents) + " annualized from " + evidence->source +
                  " through " + evidence->as_of + ".");
    } else if (flows.count > 0) {
        grade(contributions, "Verified", "ready",
              counted(flows.count, "dated contribution/withdrawal record") + " in " +
                  std::to_string(year) + "; latest is " + flows.latest_date + ".");
    } else if (is_positive(assumed)) {
        // A zero or negative assumption is treated like an absent one and falls through to
        // Missing.
        grade(contributions, "Assumption", "assumption",
              "The retirement model uses $" + whole_dollars(*assumed) +
                  " per year, but no structured payroll or retirement flow supports it yet.");
    } else {
        grade(contributions, "Missing", "action",
              "No annual contribution assumption or dated contribution evidence is recorded.");
    }
    cards.push_back(std::move(contributions));

    CompletenessCard mortgage =
        card("mortgage", "Mortgage payoff",
             "Payoff timing, extra principal, retirement spending, and post-payoff contributions.",
             "/mortgage#actual-payments", "Review mortgage evidence");
    // Without an active mortgage there is nothing to prove. Otherwise actual lender payments
    // outrank a saved scenario, which is only an assumption.
    if (accounts.mortgages == 0) {
        // The state is ready but the basis is left out of the tally below, so the counts then add
        // up to 8 while the total stays 9.
        grade(mortgage, "Not applicable", "ready", "No active mortgage account is configured.");
    } else if (const std::int64_t payments = mortgage_payment_record_count(db); payments > 0) {
        grade(mortgage, "Verified", "ready",
              counted(payments, "lender payment record") + " support the payoff model.");
    } else if (planning::has_saved_mortgage_scenario(db)) {
        grade(mortgage, "Assumption", "assumption",
              "A saved mortgage scenario exists, but no lender payment allocation has verified "
              "it.");
    } else {
        grade(mortgage, "Missing", "action",
              "A mortgage account exists without a saved scenario or actual lender payments.");
    }
    cards.push_back(std::move(mortgage));

    CompletenessCard debts =
        card("debts", "Debt context",
             "Whether debt should be modeled as scheduled, flexible, interest-bearing, or urgent.",
             "/accounts", "Review debt accounts");
    // With no liabilities the comparison is 0 == 0 and the card is Verified, so a profile without
    // debts isn't held back.
    if (accounts.liabilities_with_context == accounts.liabilities) {
        grade(debts, "Verified", "ready",
              "All " + std::to_string(accounts.liabilities) +
                  " active liabilities have payoff context.");
    } else {
        grade(debts, "Missing", "action",
              std::to_string(accounts.liabilities_with_context) + " of " +
                  std::to_string(accounts.liabilities) +
                  " liabilities explain their terms or flexibility.");
    }
    cards.push_back(std::move(debts));

    CompletenessCard social_security =
        card("social_security", "Social Security",
             "Portfolio withdrawals and the retirement income bridge.", "/retirement",
             "Review retirement income");
    const auto included = planning::planning_number(db, "include_social_security");
    const auto monthly = planning::planning_number(db, "social_security_monthly_fra");
    // Both are required: a nonzero include setting and a positive monthly amount. Even then the
    // best grade is Assumption, as the figure comes from planning values and not from ledger
    // evidence.
    if (included && !included->is_zero() && is_positive(monthly)) {
        grade(social_security, "Assumption", "assumption",
              "The retirement scenario includes $" + whole_dollars(*monthly) +
                  " monthly at full retirement age.");
    } else {
        grade(social_security, "Missing", "action",
              "No enabled personal benefit estimate is included in retirement planning.");
    }
    cards.push_back(std::move(social_security));

    CompletenessCard reserves =
        card("reserves", "Reserved cash",
             "Emergency runway and how much liquid cash is genuinely available.",
             "/accounts?view=reserves#emergency-planning", "Review reserves");
    std::int64_t funds = 0;
    for (const Row& fund : ledger::all_sinking_funds(db)) {
        funds += fund.integer("active") == 1 ? 1 : 0;
    }
    if (funds > 0) {
        grade(reserves, "Verified", "ready",
              std::to_string(funds) + " active sinking fund" + (funds == 1 ? "" : "s") +
                  " reduce unreserved emergency cash.");
    } else {
        // Optional is neither Missing nor Attention, so having no sinking funds doesn't affect
        // readiness.
        grade(reserves, "Optional", "optional",
              "No cash is earmarked for irregular obligations; this is valid if none is needed.");
    }
    cards.push_back(std::move(reserves));

    ProfileCompleteness result;
    // Seeding the keys makes each of them appear in the JSON even at zero. They must match the
    // lower-case basis names used above; a new basis would add its own key when counted.
    result.counts = {
        {"verified", 0}, {"assumption", 0}, {"missing", 0}, {"attention", 0}, {"optional", 0}};
    for (const auto& one : cards) {
        if (one.basis == "Not applicable") continue;
        // Turns "Verified" into "verified" and raises that entry.
        ++result.counts[text::ascii_lower(one.basis)];
    }
    // Assumption and Optional cards don't prevent readiness; one Missing or Attention card does.
    result.decision_ready = result.counts["missing"] == 0 && result.counts["attention"] == 0;
    // Moved only after the tally loop, which still reads the cards.
    result.cards = std::move(cards);
    return result;
}

}  // namespace quorvanta::insights
