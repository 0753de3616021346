/*
 * Puts the pages of all areas on three blueprints and hands each one to the app once it is filled.
 * The first blueprint is shared by many areas, while the planning state API and the statement
 * imports have their own. Along the way the code also fills the list of settings sections and
 * installs a hook that adds the quick-entry choices to a page's values.
 */
#include "app/pages.hpp"

#include <nlohmann/json.hpp>

#include "backup/diagnostics/support_diagnostics_page.hpp"
#include "backup/erasure/erasure_page.hpp"
#include "backup/recovery/recovery_page.hpp"
#include "backup/restore/recovery_actions.hpp"
#include "bank/pages/bank_sync_page.hpp"
#include "insights/assistant/assistant_pages.hpp"
#include "insights/dashboard_page.hpp"
#include "insights/insight_cards/insights_page.hpp"
#include "insights/quality/quality_page.hpp"
#include "ledger/accounts/accounting.hpp"
#include "ledger/accounts/accounts_page.hpp"
#include "ledger/categories/categories.hpp"
#include "ledger/categories/categories_page.hpp"
#include "ledger/imports/imports_page.hpp"
#include "ledger/investments/investments_page.hpp"
#include "ledger/reconciliation/reconciliation_page.hpp"
#include "ledger/recurring/recurring_page.hpp"
#include "ledger/reserves/reserves_page.hpp"
#include "ledger/reserves/snapshot_grid_page.hpp"
#include "ledger/statements/statement_imports_page.hpp"
#include "ledger/transactions/transactions_page.hpp"
#include "ledger/transfers/transfers_page.hpp"
#include "planning/evidence/income_benefits_page.hpp"
#include "planning/evidence/mortgage_page.hpp"
#include "planning/planning_pages.hpp"
#include "planning/planning_state_page.hpp"
#include "receipts/analysis/analysis_page.hpp"
#include "receipts/capture/web_capture_page.hpp"
#include "receipts/deletion/receipt_deletion_page.hpp"
#include "receipts/pages/receipt_review_page.hpp"
#include "receipts/prices/prices_page.hpp"
#include "receipts/products/products_page.hpp"
#include "receipts/reader_settings/reader_settings_page.hpp"
#include "receipts/receipt_items_page.hpp"
#include "receipts/receipts_page.hpp"
#include "receipts/sharing/cartwhistle_page.hpp"
#include "receipts/splits/splits_page.hpp"
#include "shell/profile/profile_page.hpp"
#include "updates/updates_page.hpp"

namespace quorvanta::app {

namespace {

// The choices of the quick-entry form that every page carries.
void entry_choices(web::RequestContext& ctx, nlohmann::json& view) {
    // Assigning by key replaces a value already stored under that name, so a page should not use
    // `entry_categories` or `entry_accounts` for values of its own.
    view["entry_categories"] = ledger::ordered_category_names(ctx.db());
    view["entry_accounts"] = ledger::active_account_names(ctx.db());
}

}  // namespace

void register_pages(web::App& app) {
    // Hands over the function itself, to be called with a request's context and view. The names
    // are therefore read from the database at that time, not during registration.
    app.context_processor(entry_choices);
    // From here on `ledger` is both a namespace and this variable. Name lookup in front of `::`
    // passes over variables, so in `ledger::register_accounts_page(ledger)` the left side is still
    // the namespace and the argument is the blueprint.
    web::Blueprint ledger("ledger");
    insights::register_dashboard_page(ledger);
    shell::register_profile_pages(ledger);
    backup::register_erasure_actions(ledger);
    backup::register_support_diagnostics(ledger);
    ledger::register_accounts_page(ledger);
    ledger::register_transactions_page(ledger);
    ledger::register_transfers_page(ledger);
    ledger::register_reconciliation_page(ledger);
    ledger::register_recurring_page(ledger);
    ledger::register_imports_page(ledger);
    bank::register_bank_pages(ledger);
    ledger::register_categories_page(ledger);
    ledger::register_investments_page(ledger);
    ledger::register_reserves_page(ledger);
    ledger::register_snapshot_grid_page(ledger);
    planning::register_income_benefits_page(ledger);
    planning::register_mortgage_page(ledger);
    // A feature can need two entries: updates has its page here and its settings section in the
    // list below.
    updates::register_updates_page(ledger);
    receipts::register_receipts_page(ledger);
    receipts::register_web_capture_page(ledger);
    receipts::register_receipt_deletion_page(ledger);
    receipts::register_receipt_items_page(ledger);
    receipts::register_receipt_review_page(ledger);
    receipts::register_splits_page(ledger);
    receipts::register_analysis_page(ledger);
    receipts::register_products_page(ledger);
    receipts::register_reader_settings_page(ledger);
    // Sections are appended, so the list keeps the order of these lines, and a second call of this
    // function would add them all again.
    app.service<shell::SettingsSections>().sections.push_back(receipts::add_receipt_settings);
    app.service<shell::SettingsSections>().sections.push_back(backup::add_erasure_settings);
    app.service<shell::SettingsSections>().sections.push_back(insights::add_readiness_settings);
    app.service<shell::SettingsSections>().sections.push_back(updates::add_update_settings);
    app.service<shell::SettingsSections>().sections.push_back(receipts::add_sharing_settings);
    planning::register_planning_pages(ledger);
    receipts::register_prices_page(ledger);
    receipts::register_cartwhistle_page(ledger);
    insights::register_insights_page(ledger);
    insights::register_assistant_pages(ledger);
    insights::quality::register_quality_page(ledger);
    backup::register_recovery_page(ledger);
    backup::register_recovery_actions(ledger);
    // Comes after the last page of this blueprint, so a new page for it belongs above this line.
    // The blueprint is a local variable and ends with this function.
    app.register_blueprint(ledger);
    // Takes the app instead of a blueprint, so it does not depend on which blueprint holds the
    // quality page.
    insights::quality::provide_recurring_issue_lookup(app);

    // The only one of the three that is given a path as well as a name.
    web::Blueprint planning_state("planning_state", "/api/planning-state");
    planning::register_planning_state_api(planning_state);
    app.register_blueprint(planning_state);

    // The page comes from the `ledger` namespace but has a blueprint of its own, so the area of a
    // page does not tell which blueprint it is on.
    web::Blueprint statement_imports("statement_imports");
    ledger::register_statement_imports_page(statement_imports);
    app.register_blueprint(statement_imports);
}

}  // namespace quorvanta::app
