#pragma once
/// The assistant's page actions: the yearly deep dive and the deletion of a saved report on the
/// insights page, and the Ask page.

#include <nlohmann/json_fwd.hpp>

#include "insights/assistant/insight_analysis_settings.hpp"
#include "web/app.hpp"

namespace quorvanta::insights {

/// The engines' support from the application: its AI work slot, run folders and an injected
/// engine (`question` for the Ask page when `for_question`, else `insight`).
AssistantSupport assistant_support(web::App& app, bool for_question = false);

/// The saved report, its metadata and the year's history for the insights page.
void add_saved_analyses(web::RequestContext& ctx, int year, nlohmann::json& view);

/// POST /insights/analyze, POST /insights/analyses/<analysis_id>/delete, GET and POST /ask.
void register_assistant_pages(web::Blueprint& ledger);

}  // namespace quorvanta::insights
