#include "insights/dashboard_page.hpp"

#include "web/app.hpp"

namespace quorvanta::insights {

namespace {

// The overview: for now the household's entry point to the pages that exist; the health and
// readiness cards join it as their features arrive.
web::Response dashboard(web::RequestContext& ctx) {
    return ctx.render("dashboard.html", {{"page_title", "Overview"}});
}

}  // namespace

void register_dashboard_page(web::Blueprint& ledger) {
    ledger.get("/", "dashboard", dashboard, {.nav = {"Overview", 10}});
}

}  // namespace quorvanta::insights
