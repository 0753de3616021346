/*
 * Builds the bank-sync page and registers the bank routes. The handler settles stale runs, merges
 * the bridge and browser parts into one JSON view, and then edits that view in place before it is
 * rendered. Ledger accounts are read once and serve both the mapping choices of each provider
 * account and the page itself.
 */
#include "bank/pages/bank_sync_page.hpp"

#include <nlohmann/json.hpp>
#include <string>

#include "bank/browser/browser_runs.hpp"
#include "bank/pages/bank_page_support.hpp"
#include "bank/pages/bank_sync_endpoints.hpp"
#include "bank/pages/browser_sync_actions.hpp"
#include "bank/pages/browser_sync_view.hpp"
#include "bank/pages/data_sources_page.hpp"
#include "bank/pages/simplefin_actions.hpp"
#include "bank/pages/simplefin_overview.hpp"
#include "core/clock.hpp"
#include "ledger/accounts/accounting.hpp"
#include "shell/route_helpers.hpp"
#include "web/app.hpp"

namespace quorvanta::bank {

namespace {

using nlohmann::json;

// The active ledger accounts (id, name) in display order, then name ignoring case.
json ledger_account_choices(Db& db) {
    json accounts = json::array();
    for (const Row& row : ledger::all_accounts(db)) {
        if (row.integer("active") == 0) continue;
        accounts.push_back({{"id", row.integer("id")}, {"name", row.text("name")}});
    }
    return accounts;
}

// The mapping form's choices of one provider account, the current one selected.
void add_mapping_choices(json& account, const json& ledger_accounts) {
    const bool mapped = !account["ledger_account_id"].is_null();
    // Zero is only a filler for an unmapped account; the test of mapped below keeps it from
    // selecting anything.
    const std::int64_t current = mapped ? account["ledger_account_id"].get<std::int64_t>() : 0;
    json choices = json::array();
    // The values are text: empty for no sync, "new", or an id in decimal. An account mapped to
    // ledger account 7 leaves these first two unselected and selects the entry whose value is "7".
    choices.push_back({{"value", ""}, {"label", "Do not sync"}, {"selected", !mapped}});
    choices.push_back(
        {{"value", "new"}, {"label", "Create a new Quorvanta account"}, {"selected", false}});
    for (const auto& ledger_account : ledger_accounts) {
        const std::int64_t id = ledger_account["id"];
        choices.push_back({{"value", std::to_string(id)},
                           {"label", ledger_account["name"]},
                           {"selected", mapped && id == current}});
    }
    account["choices"] = std::move(choices);
    // Gives the template a yes-or-no member in place of a text to compare.
    account["compare_mode"] = account["sync_mode"] == "compare";
}

web::Response bank_sync(web::RequestContext& ctx) {
    Db& db = ctx.db();
    // Runs whose worker died are finished before anything is shown, and that is kept.
    recover_stale_runs(db);
    db.commit();
    json view = simplefin_page_view(db);
    // Members of the browser part replace bridge members of the same name, and the assignments
    // further down replace either.
    view.update(browser_sync_view(db, ctx.config(), clock::now()));
    const json ledger_accounts = ledger_account_choices(db);
    // Taken by reference, so the changes land in the view. If the member is absent, indexing
    // creates a null, which loops zero times and counts as empty in the flags below.
    for (auto& account : view["simplefin_accounts"]) {
        add_mapping_choices(account, ledger_accounts);
        blank_to_null(account, {"last_error"});
    }
    for (auto& connection : view["simplefin_connections"]) {
        blank_to_null(connection, {"last_error", "syncing_institution_names"});
    }
    for (auto& run : view["simplefin_runs"]) blank_to_null(run, {"last_error"});
    view["page_title"] = "Bank sync";
    view["ledger_accounts"] = ledger_accounts;
    // An absent argument is handled as empty text, and the next flag tells the template whether an
    // address is left to pass on.
    view["bank_sync_return_to"] = safe_return_to(ctx.arg("return_to").value_or(""));
    view["has_return_to"] = !view["bank_sync_return_to"].get<std::string>().empty();
    // These flags must be set before the view is moved into the render call.
    view["has_simplefin_connections"] = !view["simplefin_connections"].empty();
    view["has_simplefin_runs"] = !view["simplefin_runs"].empty();
    return ctx.render("bank_sync.html", std::move(view));
}

}  // namespace

void register_bank_pages(web::Blueprint& ledger) {
    register_data_sources_page(ledger);
    ledger.get("/bank-sync", "bank_sync", bank_sync, bank_sync_policy());
    register_simplefin_actions(ledger);
    register_browser_sync_actions(ledger);
    register_bank_sync_endpoints(ledger);
}

}  // namespace quorvanta::bank
