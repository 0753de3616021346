#pragma once
/// The insights page: the year's insight cards with their arithmetic and diagnostics.

#include <optional>
#include <string>

#include "web/app.hpp"

namespace quorvanta::insights {

/*
** Renders the insights page of the request's year, with `analysis_error` shown above the cards
** and the AI provider's readiness checked unless `check_provider_readiness` is off.
*/
web::Response _render_insights_page(web::RequestContext& ctx,
                                    std::optional<std::string> analysis_error = std::nullopt,
                                    bool check_provider_readiness = true);

/// GET /insights.
void register_insights_page(web::Blueprint& ledger);

}  // namespace quorvanta::insights
