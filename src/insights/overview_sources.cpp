#include "insights/overview_sources.hpp"

namespace quorvanta::insights {

AiProviderReadiness ai_provider_readiness(Db&, const Config&) {
    return {.effective_label = "No AI provider configured", .effective_ready = false};
}

std::int64_t blocking_quality_item_count(Db&, std::string_view) { return 0; }

std::optional<ContributionEvidence> retirement_contribution_evidence(Db&) { return std::nullopt; }

std::int64_t mortgage_payment_record_count(Db&) { return 0; }

}  // namespace quorvanta::insights
