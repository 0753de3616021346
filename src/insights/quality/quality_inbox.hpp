#pragma once
/*
** The quality inbox: every open review state of the profile derived afresh from the tables that
** own it, grouped into cards, with the owner's dismissals of advisory issues applied. The only
** thing kept here is a dismissal (`quality_dismissals`), and it silences its issue only while
** the evidence fingerprint stays the one dismissed.
*/

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/db.hpp"
#include "insights/quality/quality_issue.hpp"

namespace quorvanta::insights::quality {

/// One card: the fields of its group's first issue and the group itself.
struct QualityCard {
    QualityIssue issue;
    std::vector<QualityIssue> subissues;
    std::vector<std::string> kinds;                          ///< distinct, sorted
    std::vector<IssueAction> actions;                        ///< each path once, in order
    std::vector<std::pair<std::string, std::string>> links;  ///< href and label, distinct

    nlohmann::json to_json() const;
};

struct QualityInbox {
    std::vector<QualityCard> issues;
    std::vector<QualityIssue> raw_issues;        ///< every issue, dismissed ones included
    std::int64_t total = 0;                      ///< cards not dismissed
    std::int64_t dismissed_count = 0;            ///< issues dismissed
    std::map<std::string, std::int64_t> counts;  ///< blocking, review, advisory
    std::map<std::string, std::int64_t> kinds;   ///< cards listing each kind
    bool include_dismissed = false;

    nlohmann::json to_json() const;
};

/*
** Builds the inbox as of `today` (YYYY-MM-DD; default the local date). Dismissed issues are shown
** only when `include_dismissed`; the totals never count them. Only reads.
*/
QualityInbox build_quality_inbox(Db& db, std::optional<std::string_view> today = std::nullopt,
                                 bool include_dismissed = false);

/// The same inbox, kept while the database stays as it was (see Db::remembered).
std::shared_ptr<const QualityInbox> kept_quality_inbox(Db& db, std::string_view today,
                                                       bool include_dismissed = false);

/// The current issue (dismissed or not) whose key and fingerprint both equal the arguments.
std::optional<QualityIssue> find_quality_issue(Db& db, std::string_view issue_key,
                                               std::string_view fingerprint);

/*
** Dismisses one advisory issue for its current evidence: inserts the dismissal or replaces the
** fingerprint, reason (trimmed, cut to 500 characters) and time of the key's row, and audits
** `quality_issue` / `dismissed`. Throws ValidationError "That review item changed. Refresh and
** review its current evidence." (no such current issue) or "This item must be resolved in its
** source record and cannot be dismissed." (blocking or not dismissible). Never commits.
*/
void dismiss_quality_issue(Db& db, std::string_view issue_key, std::string_view fingerprint,
                           std::string_view reason);

/// Deletes the dismissal of a key and audits `quality_issue` / `restored`; false (changing
/// nothing) when there is none. Never commits.
bool restore_quality_issue(Db& db, std::string_view issue_key);

}  // namespace quorvanta::insights::quality
