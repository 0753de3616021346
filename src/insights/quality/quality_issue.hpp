#pragma once
/// One problem of the quality inbox, the buttons that decide it, the evidence fingerprint that
/// a dismissal holds on to, and the link texts the checks share.

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/db.hpp"

namespace quorvanta::insights::quality {

/// The facts an issue rests on: whole numbers, texts and empty values, by name.
using Evidence = std::map<std::string, Value>;

/// A button that posts a decision straight from the inbox.
struct IssueAction {
    std::string label;
    std::string path;                                           ///< the form's target
    std::string style;                                          ///< `primary` or `ghost`
    std::optional<std::string> fingerprint{};                   ///< import decisions
    std::vector<std::pair<std::string, std::string>> fields{};  ///< every other decision
};

/// The inline category editor's values of an uncategorised transaction.
struct IssueEditor {
    std::int64_t transaction_id = 0;
    std::string posted_date;
    std::string merchant;
    std::string amount;     ///< the magnitude in dollars with two decimals
    std::string direction;  ///< `income` for a positive amount, else `expense`
    std::string category;
    std::string account;
    std::string status;
    std::string reporting_kind;
    bool retirement_excluded = false;
    std::string notes;
};

struct QualityIssue {
    std::string key;
    std::string kind;      ///< ledger, imports, receipts, accounts, recurring, investments, prices
    std::string severity;  ///< blocking, review or advisory
    std::string title;
    std::string detail;
    Evidence evidence;
    std::string fingerprint;  ///< of `evidence`
    std::string href;
    std::string action;
    std::string source;
    std::optional<std::int64_t> amount_cents;
    std::string occurred_at;  ///< YYYY-MM-DD, YYYY-MM or empty
    bool dismissible = false;
    std::vector<IssueAction> actions;
    std::string group_key;  ///< its own key unless the check groups it
    std::optional<IssueEditor> editor;
    std::optional<std::pair<std::int64_t, std::string>> recurring_resolution;  ///< id, date
    bool dismissed = false;
    std::string dismissed_at;
    std::string dismissal_reason;

    nlohmann::json to_json() const;
};

/*
** The evidence fingerprint: the lowercase hexadecimal SHA-256 of the evidence as compact
** canonical JSON with short escapes (keys by code point, no blanks, \uXXXX for the rest of
** what is not printable ASCII). A dismissal holds only while this text stays byte for byte the
** same, so its form must never change.
*/
std::string _fingerprint(const Evidence& evidence);

/// Sets the fingerprint from the evidence and the group key (its own key when empty).
void finish_issue(QualityIssue& issue);

/*
** `/transactions` with `month` and `q` form-encoded ("+" for a blank, "%XX" for every byte but
** letters, digits and "_.-~"); empty parameters are left out, and no "?" without any.
*/
std::string _url(std::string_view month, std::string_view query);

/// Severity rank: blocking 0, review 1, advisory 2.
int severity_rank(std::string_view severity);

}  // namespace quorvanta::insights::quality
