#pragma once
/*
** Saved deep-dive reports (`insight_analysis_runs`): immutable rows holding the normalised answer
** and the SHA-256 digest of the snapshot it answered (never the snapshot), created by a
** successful deep dive and deleted by the owner.
*/

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/db.hpp"

namespace quorvanta::insights {

/// The recent-transaction limit of the deep dive's snapshot.
inline constexpr std::int64_t DEEP_DIVE_TRANSACTION_LIMIT = 75;

/// A saved report's metadata.
struct SavedAnalysis {
    std::int64_t id = 0;
    int year = 0;
    std::string provider;
    std::string provider_label;
    std::string model;
    std::string context_digest;
    std::int64_t reconciled_months = 0;
    std::string created_at;

    nlohmann::json to_json() const;
};

/// The lowercase hexadecimal SHA-256 of `context` as canonical JSON (sorted keys, compact, ASCII).
std::string insight_context_digest(const nlohmann::ordered_json& context);

/*
** Saves a report of `year` and returns its id: `analysis` normalised again, the digest of
** `context` and its closed-month count. Throws ValidationError "Choose a valid insight year."
** for a year outside 2000 to 2100 and FinancialAssistantError for an answer that is not one.
** Never commits.
*/
std::int64_t save_insight_analysis_result(Db& db, int year, std::string_view provider,
                                          std::string_view model,
                                          const nlohmann::ordered_json& analysis,
                                          const nlohmann::ordered_json& context);

/// The metadata of the year's reports, newest first; `limit` is clamped to 1 to 200.
std::vector<SavedAnalysis> insight_analysis_history(Db& db, int year, std::int64_t limit = 50);

/*
** The report `analysis_id` of `year`, else the year's newest, as (answer, metadata); the answer
** is none when the stored one cannot be read; both are none when the year has no report.
*/
std::pair<std::optional<nlohmann::ordered_json>, std::optional<SavedAnalysis>>
load_insight_analysis_result(Db& db, int year,
                             std::optional<std::int64_t> analysis_id = std::nullopt);

/// Deletes a report and returns its metadata, or none when there is no such report. Never commits.
std::optional<SavedAnalysis> delete_insight_analysis_result(Db& db, std::int64_t analysis_id);

}  // namespace quorvanta::insights
