/*
 * Gathers retirement, mortgage, emergency-fund and debt figures from the database into one JSON
 * record. Fresh defaults come first and saved scenario fields are laid over them, so the monthly
 * amount and the mortgage group read resolved values rather than fresh ones. The mortgage defaults
 * have to be computed before their saved envelope is looked up, because the account id in them
 * forms the lookup key. Missing members travel as JSON null, and ledger amounts in cents become
 * dollars as they enter the record.
 */
#include "planning/decision_lab.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "ledger/accounts/accounting.hpp"
#include "ledger/reserves/reserves.hpp"
#include "planning/mortgage_defaults.hpp"
#include "planning/planning_state.hpp"
#include "planning/retirement_defaults.hpp"

namespace quorvanta::planning {

namespace {

using nlohmann::json;

// Dollars a month, used when the resolved mortgage has no positive extra payment.
constexpr double FALLBACK_MONTHLY_AVAILABLE = 500;

// A record's member as a number: numbers as they are, text that reads as a number too (the
// owner's saved fields may be text); anything else is 0.
double number_of(const json& record, const char* name) {
    const auto found = record.find(name);
    if (found == record.end()) return 0;
    if (found->is_number()) return found->get<double>();
    if (found->is_string()) {
        const std::string text = text::trim(found->get<std::string>());
        char* end = nullptr;
        const double value = std::strtod(text.c_str(), &end);
        // The number must use up the whole trimmed text: " 250 " gives 250, while "250 a month"
        // falls through to 0. The finite test also turns away "inf" and "nan", which strtod
        // accepts.
        if (!text.empty() && end == text.c_str() + text.size() && std::isfinite(value))
            return value;
    }
    return 0;
}

// A missing member becomes null instead of an error, so the record keeps its full set of keys.
json member(const json& record, const char* name) {
    const auto found = record.find(name);
    return found == record.end() ? json() : *found;
}

double to_cents_rounded(double dollars) { return std::round(dollars * 100) / 100; }

double dollars_of(Int128 cents) { return static_cast<double>(cents) / 100; }

// Active liability accounts other than mortgages with their newest balance, accounts whose
// name mentions a parent first (money owed to family), then in the owner's account order.
json debts(Db& db) {
    std::vector<Row> accounts;
    for (Row& account : ledger::all_accounts(db)) {
        if (account.integer("active") != 1) continue;
        if (account.text("balance_side") != "liability" || account.text("kind") == "mortgage") {
            continue;
        }
        accounts.push_back(std::move(account));
    }
    // Gives 0 for a match and 1 otherwise, so that matches sort to the front in ascending order.
    const auto parent_first = [](const Row& row) {
        return text::ascii_lower(row.text("name")).find("parent") != std::string::npos ? 0 : 1;
    };
    // The first account after this sort also becomes the preselected debt. Accounts equal in all
    // three keys keep the order in which all_accounts returned them.
    std::stable_sort(accounts.begin(), accounts.end(), [&](const Row& a, const Row& b) {
        if (parent_first(a) != parent_first(b)) return parent_first(a) < parent_first(b);
        if (a.integer("display_order") != b.integer("display_order")) {
            return a.integer("display_order") < b.integer("display_order");
        }
        return text::ascii_lower(a.text("name")) < text::ascii_lower(b.text("name"));
    });
    json out = json::array();
    for (const Row& account : accounts) {
        const Value& balance = account["latest_balance_cents"];
        // An account without any recorded balance is still listed, with a balance of 0.
        out.push_back({{"id", account.integer("id")},
                       {"name", account.text("name")},
                       {"balance", balance.is_null() ? 0.0 : dollars_of(balance.as_int())},
                       {"balanceDate", account["latest_balance_date"].as_text()},
                       {"notes", account.text("planning_notes")}});
    }
    return out;
}

}  // namespace

std::optional<nlohmann::json> _planning_envelope(Db& db, std::string_view key) {
    return saved_planning_object(db, key);
}

nlohmann::json _resolve_saved_scenario(const nlohmann::json& defaults,
                                       const std::optional<nlohmann::json>& envelope) {
    if (!envelope || !envelope->is_object()) return defaults;
    const auto scenario = envelope->find("scenario");
    if (scenario == envelope->end() || !scenario->is_object()) return defaults;

    json fields = json::array();
    const auto listed = envelope->find("overrideFields");
    if (listed != envelope->end() && listed->is_array()) {
        // An empty list counts as an explicit answer: nothing is overridden and the fresh defaults
        // stand.
        fields = *listed;
    } else {
        // Comparing with the defaults saved beside the scenario separates the owner's edits from
        // values merely carried along. With a saved default rate of 6 and a fresh one of 7, a
        // scenario rate of 6 is no edit and resolves to 7, while 5.5 is an edit and stays 5.5.
        const auto saved = envelope->find("defaults");
        const bool has_saved = saved != envelope->end() && saved->is_object();
        for (const auto& [name, value] : scenario->items()) {
            json baseline = has_saved && saved->contains(name) ? saved->at(name)
                            : defaults.contains(name)          ? defaults.at(name)
                                                               : json();
            // JSON numbers compare by value, so 6 equals 6.0, but the text "6" differs from the
            // number 6 and counts as an edit.
            if (value != baseline) fields.push_back(name);
        }
    }

    json resolved = defaults;
    for (const json& field : fields) {
        if (!field.is_string()) continue;
        const std::string name = field.get<std::string>();
        // Names unknown to the fresh defaults are dropped, so an old envelope cannot add members
        // to the result.
        if (!scenario->contains(name) || !defaults.contains(name)) continue;
        resolved[name] = scenario->at(name);
    }
    return resolved;
}

nlohmann::json decision_lab_defaults(Db& db) {
    const json retirement = _resolve_saved_scenario(retirement_defaults(db),
                                                    _planning_envelope(db, "retirement-scenario"));

    const json fresh_mortgage = mortgage_defaults(db, std::nullopt);
    std::optional<json> mortgage_envelope;
    const json account_id = member(fresh_mortgage, "mortgageAccountId");
    // An envelope saved for this very account comes first, for example under
    // "mortgage-scenario:12" for account 12. The general key is read only when there is no integer
    // id or no such envelope; the two are never merged.
    if (account_id.is_number_integer()) {
        mortgage_envelope = _planning_envelope(
            db, "mortgage-scenario:" + std::to_string(account_id.get<std::int64_t>()));
    }
    if (!mortgage_envelope) mortgage_envelope = _planning_envelope(db, "mortgage-scenario");
    const json mortgage = _resolve_saved_scenario(fresh_mortgage, mortgage_envelope);

    const ledger::EmergencyFundSummary emergency = ledger::emergency_fund_summary(db);
    json debt_list = debts(db);
    // The id is copied out here because debt_list is moved into the record below.
    const json selected = debt_list.empty() ? json() : debt_list.front()["id"];

    // Read through number_of since a saved override may be text. An extra of "250" gives 250 a
    // month; zero, negative or unreadable values give the fallback of 500.
    const double extra = number_of(mortgage, "extra");
    const double monthly_available =
        to_cents_rounded(extra > 0 ? extra : FALLBACK_MONTHLY_AVAILABLE);
    // The whole monthly amount starts on the mortgage while its balance is positive; otherwise all
    // four shares start at 0. Members copied with member keep their stored JSON type, and
    // currentExtra shows the resolved extra itself, not the fallback.
    return {
        {"monthlyAvailable", monthly_available},
        {"rothMonthly", 0},
        {"mortgageMonthly", number_of(mortgage, "balance") > 0 ? monthly_available : 0.0},
        {"hysaMonthly", 0},
        {"debtMonthly", 0},
        {"horizonYears", 5},
        {"hysaRate", member(retirement, "hysaAnnualReturn")},
        {"debtRate", 0},
        {"currentAge", member(retirement, "currentAge")},
        {"retirementAge", member(retirement, "retirementAge")},
        {"retirementReturn", member(retirement, "annualReturn")},
        {"annualRetirementContribution", member(retirement, "annualContribution")},
        {"retirementContributionSource", member(retirement, "retirementContributionSource")},
        {"mortgage",
         {{"accountId", member(mortgage, "mortgageAccountId")},
          {"balance", member(mortgage, "balance")},
          {"rate", member(mortgage, "rate")},
          {"payment", member(mortgage, "payment")},
          {"escrow", member(mortgage, "escrow")},
          {"currentExtra", member(mortgage, "extra")},
          {"dataMonth", member(mortgage, "dataMonth")}}},
        {"hysa",
         {{"balance", member(retirement, "hysaBalance")},
          {"dataMonth", member(retirement, "hysaDataMonth")},
          {"yieldMonths", member(retirement, "hysaYieldMonths")}}},
        {"emergency",
         {{"unreserved", dollars_of(emergency.unreserved_cents)},
          {"monthlyEssential", dollars_of(emergency.monthly_essential_cents)},
          {"runwayMonths", emergency.runway_months ? json(*emergency.runway_months) : json()},
          {"basisMonths", emergency.basis_months}}},
        {"debts", std::move(debt_list)},
        {"selectedDebtId", selected},
    };
}

}  // namespace quorvanta::planning
