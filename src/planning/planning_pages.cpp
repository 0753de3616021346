#include "planning/planning_pages.hpp"

#include <nlohmann/json.hpp>

#include "planning/decision_lab.hpp"
#include "planning/retirement_defaults.hpp"
#include "shell/filters.hpp"
#include "web/app.hpp"

namespace quorvanta::planning {

namespace {

using nlohmann::json;
using web::RequestContext;
using web::Response;

// A text member for the page's own wording; null (shown as nothing) when it is missing or empty.
json text_member(const json& record, const char* name) {
    const auto found = record.find(name);
    if (found == record.end() || !found->is_string() || found->get<std::string>().empty()) {
        return nullptr;
    }
    return *found;
}

// The retirement calculator starts from the ledger's retirement defaults; the owner's saved
// scenario is applied by the page's script, field by field, as the decision lab applies it.
Response retirement(RequestContext& ctx) {
    const json defaults = retirement_defaults(ctx.db());
    return ctx.render(
        "retirement.html",
        {{"page_title", "Retirement"},
         {"defaults", defaults},
         {"defaults_json", filters::json_island(defaults)},
         {"data_month", text_member(defaults, "dataMonth")},
         {"spending_source", text_member(defaults, "retirementSpendingSource")},
         {"contribution_source", text_member(defaults, "retirementContributionSource")}});
}

Response decision_lab(RequestContext& ctx) {
    const json defaults = decision_lab_defaults(ctx.db());
    const json& emergency = defaults["emergency"];
    return ctx.render("decision_lab.html",
                      {{"page_title", "Decision lab"},
                       {"defaults", defaults},
                       {"defaults_json", filters::json_island(defaults)},
                       {"debts", defaults["debts"]},
                       {"has_emergency_basis", emergency.value("basisMonths", 0) > 0},
                       {"basis_months", emergency.value("basisMonths", 0)}});
}

// The home-buying calculator starts from its own values; the server passes none.
Response home_buying(RequestContext& ctx) {
    return ctx.render("home_buying.html", {{"page_title", "Home buying"}});
}

}  // namespace

void register_planning_pages(web::Blueprint& ledger) {
    // The site navigation lists the main pages only; the calculators link to one another.
    ledger.get("/retirement", "retirement", retirement);
    ledger.get("/home-buying", "home_buying", home_buying);
    ledger.get("/decision-lab", "decision_lab", decision_lab);
}

}  // namespace quorvanta::planning
