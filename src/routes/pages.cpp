/*
 * Collects the pages of the insights, shell and ledger modules on one shared blueprint. Each
 * module's register function adds its own pages to it, and the blueprint goes to the app only
 * after the last of them has run. Two more blueprints are then registered under their own names.
 */
#include "shell/pages.hpp"

#include "insights/dashboard_page.hpp"
#include "ledger/accounts_page.hpp"
#include "ledger/imports_page.hpp"
#include "ledger/reconciliation_page.hpp"
#include "ledger/recurring_page.hpp"
#include "ledger/transactions_page.hpp"
#include "ledger/transfers_page.hpp"
#include "shell/profile_page.hpp"

namespace quorvanta::shell {

void register_pages(web::App& app) {
    web::Blueprint ledger("ledger");
    insights::register_dashboard_page(ledger);
    register_profile_pages(ledger);
    ledger::register_accounts_page(ledger);
    ledger::register_transactions_page(ledger);
    ledger::register_transfers_page(ledger);
    ledger::register_reconciliation_page(ledger);
    ledger::register_recurring_page(ledger);
    ledger::register_imports_page(ledger);
    app.register_blueprint(ledger);

    web::Blueprint planning_state("planning_state", "/api/planning-state");
    app.register_blueprint(planning_state);

    web::Blueprint statement_imports("statement_imports");
    app.register_blueprint(statement_imports);
}

}  // namespace quorvanta::shell
