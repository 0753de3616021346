/*
 * Forwards a few questions to the assistant, quality and planning code and narrows the answers to
 * small local types. Callers thus depend on these types and not on the fuller results behind them.
 */
#include "insights/overview_sources.hpp"

#include "insights/assistant/insight_analysis_settings.hpp"
#include "insights/quality/quality_inbox.hpp"
#include "planning/evidence/contribution_evidence.hpp"
#include "planning/evidence/mortgage_actuals.hpp"

namespace quorvanta::insights {

AiProviderReadiness ai_provider_readiness(Db& db, const Config& config,
                                          shell::AIWorkSlot* ai_slot) {
    const InsightAnalysisSettings settings = insight_analysis_settings(db, config, ai_slot);
    return {.effective_label = settings.effective_label,
            .effective_ready = settings.effective_ready};
}

std::int64_t blocking_quality_item_count(Db& db, std::string_view today) {
    // at() throws if the inbox has no "blocking" count, so a missing count is not mistaken for
    // zero.
    return quality::kept_quality_inbox(db, today)->counts.at("blocking");
}

std::optional<ContributionEvidence> retirement_contribution_evidence(Db& db) {
    const auto evidence = planning::annual_retirement_contribution_evidence(db);
    // Absence is passed on as nullopt, which stays distinct from evidence of zero cents.
    if (!evidence) return std::nullopt;
    return ContributionEvidence{evidence->annual_cents, evidence->source, evidence->as_of};
}

std::int64_t mortgage_payment_record_count(Db& db) {
    return planning::mortgage_actual_payment_count(db);
}

}  // namespace quorvanta::insights
