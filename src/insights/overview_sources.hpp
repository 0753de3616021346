#pragma once
/*
** What the setup and completeness cards read from insight features built elsewhere: the AI
** provider's readiness, the quality inbox, payroll and retirement-statement contributions, and
** the lender's mortgage payments. Each answers "nothing yet" until its feature is built; the
** cards read them only through these functions.
*/

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/config.hpp"
#include "core/db.hpp"

namespace quorvanta::shell {
class AIWorkSlot;
}

namespace quorvanta::insights {

/// The AI provider that would answer questions, as the setup cards name it, and whether it is
/// ready.
struct AiProviderReadiness {
    std::string effective_label{};
    bool effective_ready = false;
};

/*
** The effective assistant provider and its readiness, checked in the AI work slot `ai_slot` when
** it is free (never waited for); without the slot, or while it is busy, the status is deferred.
*/
AiProviderReadiness ai_provider_readiness(Db& db, const Config& config,
                                          shell::AIWorkSlot* ai_slot = nullptr);

/// Blocking cards of the quality inbox on `today` (YYYY-MM-DD), dismissals applied.
std::int64_t blocking_quality_item_count(Db& db, std::string_view today);

/// Annualised retirement contributions that payroll or a retirement statement shows.
struct ContributionEvidence {
    std::int64_t annual_cents = 0;
    std::string source;  ///< what the figure comes from, as the card names it
    std::string as_of;   ///< YYYY-MM-DD
};

/// The contribution evidence of the newest paychecks or reconciled statement; none without.
std::optional<ContributionEvidence> retirement_contribution_evidence(Db& db);

/// Lender payment records of the mortgage accounts.
std::int64_t mortgage_payment_record_count(Db& db);

}  // namespace quorvanta::insights
