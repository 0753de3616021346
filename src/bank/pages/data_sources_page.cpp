/*
 * Renders a page of totals for the two kinds of bank source and the review queue. The handler
 * collects the counts, adds flags that tell whether each source has any connection, and passes
 * everything to the template.
 */
#include "bank/pages/data_sources_page.hpp"

#include <nlohmann/json.hpp>

#include "bank/browser/browser_connections.hpp"
#include "bank/pages/simplefin_overview.hpp"
#include "ledger/imports/review_queue.hpp"
#include "web/app.hpp"

namespace quorvanta::bank {

namespace {

using nlohmann::json;

web::Response data_sources(web::RequestContext& ctx) {
    Db& db = ctx.db();
    const json simplefin = simplefin_source_counts(db);
    const BrowserConnectionCounts counts = browser_connection_counts(db);
    const json browser = {
        {"total", counts.total}, {"ready", counts.ready}, {"errors", counts.errors}};
    // The pending reviews are fetched as a list and only its size is kept, so no row content
    // reaches the template.
    const auto pending = static_cast<std::int64_t>(ledger::pending_import_reviews(db).size());
    return ctx.render("data_sources.html",
                      {{"page_title", "Data sources"},
                       {"simplefin", simplefin},
                       {"browser", browser},
                       {"pending_reviews", pending},
                       {"has_simplefin", simplefin["connections"].get<std::int64_t>() > 0},
                       {"has_browser", browser["total"].get<std::int64_t>() > 0}});
}

}  // namespace

// The handler is registered without a bank_sync_policy(), unlike the routes that change data.
void register_data_sources_page(web::Blueprint& ledger) {
    ledger.get("/data-sources", "data_sources", data_sources, {.nav = {"Data sources", 140}});
}

}  // namespace quorvanta::bank
