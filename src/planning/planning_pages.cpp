#include "planning/planning_pages.hpp"

#include <nlohmann/json.hpp>

#include "shell/filters.hpp"
#include "web/app.hpp"

namespace quorvanta::planning {

namespace {

using web::RequestContext;
using web::Response;

// The home-buying calculator starts from its own values; the server passes none.
Response home_buying(RequestContext& ctx) {
    return ctx.render("home_buying.html", {{"page_title", "Home buying"}});
}

}  // namespace

void register_planning_pages(web::Blueprint& ledger) {
    ledger.get("/home-buying", "home_buying", home_buying, {.nav = {"Home buying", 110}});
}

}  // namespace quorvanta::planning
