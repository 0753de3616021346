/*
 * Writes an issue as JSON for the page and condenses its evidence into a fingerprint. Both use the
 * same conversion of evidence values, so changing that conversion also changes the fingerprints
 * and thereby ends the dismissals stored with the old ones. A check fills in an issue and then
 * calls `finish_issue`, which derives the remaining fields from the key and the evidence. The link
 * and severity helpers stand apart and hold no state.
 */
#include "insights/quality/quality_issue.hpp"

#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "core/json_text.hpp"
#include "core/text.hpp"
#include "core/url.hpp"

namespace quorvanta::insights::quality {

namespace {

// Whole numbers stay numbers, texts stay texts and an empty value is null; anything else is
// written as the text of its value.
nlohmann::json evidence_value(const Value& value) {
    if (value.is_null()) return nullptr;
    if (value.is_int()) return value.as_int();
    // As text, a fraction enters the fingerprint in this one spelling and doesn't depend on how
    // the JSON library prints floating-point numbers.
    if (value.is_real()) return text::shortest_number_text(value.as_double());
    return value.as_text();
}

nlohmann::json action_json(const IssueAction& action) {
    nlohmann::json view = {{"label", action.label}, {"path", action.path}, {"style", action.style}};
    // An action is written with either a fingerprint or fields, not both. The page tells import
    // decisions from the others by the presence of the "fingerprint" key, so it must stay absent
    // here otherwise.
    if (action.fingerprint) {
        view["fingerprint"] = *action.fingerprint;
    } else {
        nlohmann::json fields = nlohmann::json::array();
        for (const auto& [name, value] : action.fields) {
            fields.push_back({{"name", name}, {"value", value}});
        }
        view["fields"] = fields;
    }
    return view;
}

}  // namespace

nlohmann::json QualityIssue::to_json() const {
    nlohmann::json facts = nlohmann::json::object();
    for (const auto& [name, value] : evidence) facts[name] = evidence_value(value);
    nlohmann::json buttons = nlohmann::json::array();
    for (const auto& button : actions) buttons.push_back(action_json(button));
    nlohmann::json view = {{"key", key},
                           {"kind", kind},
                           {"severity", severity},
                           {"title", title},
                           {"detail", detail},
                           {"evidence", facts},
                           {"fingerprint", fingerprint},
                           {"href", href},
                           {"action", action},
                           {"source", source},
                           {"amount_cents", amount_cents ? nlohmann::json(*amount_cents) : nullptr},
                           {"occurred_at", occurred_at},
                           {"dismissible", dismissible},
                           {"actions", buttons},
                           {"group_key", group_key},
                           {"editor", nullptr},
                           {"recurring_resolution", nullptr},
                           {"dismissed", dismissed},
                           {"dismissed_at", dismissed_at},
                           {"dismissal_reason", dismissal_reason}};
    // The view already holds null under this name and the next one, so both keys exist for each
    // issue and are replaced only when there is a value.
    if (editor) {
        view["editor"] = {{"transaction_id", editor->transaction_id},
                          {"posted_date", editor->posted_date},
                          {"merchant", editor->merchant},
                          {"amount", editor->amount},
                          {"direction", editor->direction},
                          {"category", editor->category},
                          {"account", editor->account},
                          {"status", editor->status},
                          {"reporting_kind", editor->reporting_kind},
                          {"retirement_excluded", editor->retirement_excluded},
                          {"notes", editor->notes}};
    }
    if (recurring_resolution) {
        view["recurring_resolution"] = {{"commitment_id", recurring_resolution->first},
                                        {"expected_date", recurring_resolution->second}};
    }
    return view;
}

// Type and presence count as well as content: the number 5 and the text "5" give different
// fingerprints, and so do a fact that is null and one that is left out.
std::string _fingerprint(const Evidence& evidence) {
    nlohmann::json facts = nlohmann::json::object();
    for (const auto& [name, value] : evidence) facts[name] = evidence_value(value);
    return crypto::sha256_hex(json_text::canonical_short_escapes(facts));
}

// Call it after the key and the evidence are complete; evidence altered later would leave a
// fingerprint that no longer describes it. A group key set by the check is kept.
void finish_issue(QualityIssue& issue) {
    issue.fingerprint = _fingerprint(issue.evidence);
    if (issue.group_key.empty()) issue.group_key = issue.key;
}

// Month "2024-05" with query "corner shop" gives "/transactions?month=2024-05&q=corner+shop"; with
// both empty the result is the bare path.
std::string _url(std::string_view month, std::string_view query) {
    std::vector<std::pair<std::string, std::string>> parameters;
    if (!month.empty()) parameters.emplace_back("month", std::string(month));
    if (!query.empty()) parameters.emplace_back("q", std::string(query));
    if (parameters.empty()) return "/transactions";
    return "/transactions?" + url::form_encode(parameters);
}

// Lower ranks sort first. A text that is none of the three ranks with advisory, hence last.
int severity_rank(std::string_view severity) {
    if (severity == "blocking") return 0;
    if (severity == "review") return 1;
    return 2;
}

}  // namespace quorvanta::insights::quality
