/*
 * Gathers the issues of all checks, marks those with a stored dismissal that still fits, and folds
 * them by group key into sorted, counted cards. The marks must be set before the grouping, which
 * skips marked issues and copies the rest into groups. Dismissing builds the inbox again to
 * confirm that the given key and fingerprint are current, then writes the dismissal row that later
 * builds read; restoring deletes that row. Both leave the commit to their caller.
 */
#include "insights/quality/quality_inbox.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/row_json.hpp"
#include "core/text.hpp"
#include "insights/quality/account_checks.hpp"
#include "insights/quality/ledger_checks.hpp"
#include "insights/quality/receipt_checks.hpp"
#include "shell/audit.hpp"

namespace quorvanta::insights::quality {

namespace {

constexpr std::string_view CHANGED =
    "That review item changed. Refresh and review its current evidence.";
constexpr std::string_view NOT_DISMISSIBLE =
    "This item must be resolved in its source record and cannot be dismissed.";
constexpr std::size_t REASON_LIMIT = 500;

// Every issue in the order of the checks.
std::vector<QualityIssue> raw_issues(Db& db, std::string_view today) {
    // The calls fix the order of `raw_issues`. Cards are sorted afterwards by severity, date and
    // key, so their order doesn't follow from it.
    std::vector<QualityIssue> issues;
    add_transaction_issues(db, today, issues);
    add_import_review_issues(db, issues);
    add_receipt_issues(db, issues);
    add_transfer_issues(db, today, issues);
    add_statement_issues(db, today, issues);
    add_recurring_issues(db, today, issues);
    add_investment_issues(db, issues);
    add_price_issues(db, issues);
    return issues;
}

struct Dismissal {
    std::string fingerprint;
    std::string reason;
    std::string dismissed_at;
};

std::map<std::string, Dismissal, std::less<>> dismissals(Db& db) {
    std::map<std::string, Dismissal, std::less<>> found;
    for (const Row& row :
         db.query("SELECT issue_key, fingerprint, reason, dismissed_at FROM quality_dismissals")) {
        found.emplace(row.text("issue_key"), Dismissal{row.text("fingerprint"), row.text("reason"),
                                                       row.text("dismissed_at")});
    }
    return found;
}

// Keys compare as text, so among issues of equal severity one ending in ":10" comes before one
// ending in ":9". The order is stable between builds but not numeric.
bool before_in_group(const QualityIssue& a, const QualityIssue& b) {
    const int ra = severity_rank(a.severity);
    const int rb = severity_rank(b.severity);
    if (ra != rb) return ra < rb;
    return a.key < b.key;
}

// Needs a non-empty group, because it takes the front element; the builder creates a group only
// together with its first issue. The group comes by value since it is sorted here and ends up as
// the card's `subissues`.
QualityCard card_of(std::vector<QualityIssue> group) {
    std::stable_sort(group.begin(), group.end(), before_in_group);
    QualityCard card;
    // After the sort the front issue is the most severe one, so a group of one review and one
    // blocking issue makes a blocking card with the blocking issue's key, link, amount and date.
    card.issue = group.front();
    std::set<std::string> kinds;
    std::set<std::string> paths;
    std::set<std::pair<std::string, std::string>> links;
    for (const auto& issue : group) {
        kinds.insert(issue.kind);
        for (const auto& action : issue.actions) {
            // The path alone decides whether a button is a repeat. Of two with the same path, the
            // one from the issue sorted first is kept; the subissues still hold both.
            if (paths.insert(action.path).second) card.actions.push_back(action);
        }
        // Address and label count together, so one address with two different labels gives two
        // links.
        if (links.insert({issue.href, issue.action}).second) {
            card.links.emplace_back(issue.href, issue.action);
        }
    }
    card.kinds.assign(kinds.begin(), kinds.end());
    if (group.size() > 1) {
        // The first issue supplies the title, so the suffix counts the remaining ones: a group of
        // two adds " + 1 related check", a group of three " + 2 related checks".
        const std::size_t others = group.size() - 1;
        card.issue.title +=
            " + " + std::to_string(others) + (others == 1 ? " related check" : " related checks");
        card.issue.detail =
            "These checks refer to the same transaction or proposed match. Review them together "
            "so one purchase is not mistaken for several problems.";
        std::vector<std::string> sources;
        for (const auto& issue : group) {
            if (std::find(sources.begin(), sources.end(), issue.source) == sources.end()) {
                sources.push_back(issue.source);
            }
        }
        card.issue.source.clear();
        for (const auto& source : sources) {
            if (!card.issue.source.empty()) card.issue.source += " · ";
            card.issue.source += source;
        }
        // A dismissal is stored for one key and one fingerprint, which cannot stand for a whole
        // group. The subissues keep their own flags, so an advisory one among them can still be
        // dismissed by itself.
        card.issue.dismissible = false;
        // One open issue keeps the whole card open: with a dismissed and an open issue in the
        // group the card still counts in the totals.
        card.issue.dismissed = std::all_of(group.begin(), group.end(),
                                           [](const QualityIssue& i) { return i.dismissed; });
    }
    // This has to come last, because the loops above read `group` and the move empties it.
    card.subissues = std::move(group);
    return card;
}

// Within a severity the oldest comes first. Dates compare as text, which is chronological for
// YYYY-MM-DD; an empty date sorts before all others, and "2024-05" before "2024-05-01".
bool before_in_inbox(const QualityCard& a, const QualityCard& b) {
    const int ra = severity_rank(a.issue.severity);
    const int rb = severity_rank(b.issue.severity);
    if (ra != rb) return ra < rb;
    if (a.issue.occurred_at != b.issue.occurred_at)
        return a.issue.occurred_at < b.issue.occurred_at;
    return a.issue.key < b.issue.key;
}

// Goes through a throwaway issue because the button's JSON form is private to quality_issue.cpp;
// card buttons and issue buttons thus have the same shape.
nlohmann::json action_list(const std::vector<IssueAction>& actions) {
    QualityIssue holder;
    holder.actions = actions;
    return holder.to_json()["actions"];
}

}  // namespace

nlohmann::json QualityCard::to_json() const {
    nlohmann::json view = issue.to_json();
    view["subissues"] = nlohmann::json::array();
    for (const auto& sub : subissues) view["subissues"].push_back(sub.to_json());
    view["kinds"] = kinds;
    // Replaces the first issue's own buttons, written by `issue.to_json()`, with the merged list
    // of the group.
    view["actions"] = action_list(actions);
    view["links"] = nlohmann::json::array();
    for (const auto& [href, label] : links) {
        view["links"].push_back({{"href", href}, {"label", label}});
    }
    return view;
}

nlohmann::json QualityInbox::to_json() const {
    nlohmann::json cards = nlohmann::json::array();
    for (const auto& card : issues) cards.push_back(card.to_json());
    nlohmann::json raw = nlohmann::json::array();
    for (const auto& issue : raw_issues) raw.push_back(issue.to_json());
    return {{"issues", cards},
            {"raw_issues", raw},
            {"total", total},
            {"dismissed_count", dismissed_count},
            {"counts", counts},
            {"kinds", kinds},
            {"include_dismissed", include_dismissed}};
}

QualityInbox build_quality_inbox(Db& db, std::optional<std::string_view> today,
                                 bool include_dismissed) {
    const std::string day = today ? std::string(*today) : clock::local_date(clock::now());
    QualityInbox inbox;
    inbox.include_dismissed = include_dismissed;
    inbox.raw_issues = raw_issues(db, day);
    const auto stored = dismissals(db);
    for (auto& issue : inbox.raw_issues) {
        const auto found = stored.find(issue.key);
        // The key alone isn't enough: a row whose fingerprint differs stays in the table without
        // effect, and would apply again if the evidence returned to the dismissed state.
        if (found != stored.end() && found->second.fingerprint == issue.fingerprint) {
            issue.dismissed = true;
            issue.dismissed_at = found->second.dismissed_at;
            issue.dismissal_reason = found->second.reason;
            // Counts single issues and does so before any filtering, so the number is the same
            // with and without `include_dismissed`.
            ++inbox.dismissed_count;
        }
    }
    // Groups keep the order in which their first issue appeared.
    std::vector<std::string> order;
    std::map<std::string, std::vector<QualityIssue>> groups;
    // Copies instead of moving, since `raw_issues` must stay complete for the JSON view and for
    // `find_quality_issue`.
    for (const auto& issue : inbox.raw_issues) {
        if (issue.dismissed && !include_dismissed) continue;
        auto [place, added] = groups.try_emplace(issue.group_key);
        if (added) order.push_back(issue.group_key);
        place->second.push_back(issue);
    }
    for (const auto& key : order) inbox.issues.push_back(card_of(std::move(groups[key])));
    std::stable_sort(inbox.issues.begin(), inbox.issues.end(), before_in_inbox);
    // The zeros make each severity present even without a card; the page reads "blocking" with
    // `at`, which throws on a missing key.
    inbox.counts = {{"blocking", 0}, {"review", 0}, {"advisory", 0}};
    for (const auto& card : inbox.issues) {
        // Runs before the dismissed check, so dismissed cards on show are in the kind counts
        // though not in the total. A card with two kinds counts once under each, and the kind
        // counts can add up to more than the cards.
        for (const auto& kind : card.kinds) ++inbox.kinds[kind];
        if (card.issue.dismissed) continue;
        ++inbox.total;
        ++inbox.counts[card.issue.severity];
    }
    return inbox;
}

std::shared_ptr<const QualityInbox> kept_quality_inbox(Db& db, std::string_view today,
                                                       bool include_dismissed) {
    // Both arguments are part of the key because both change the result; a new day therefore gets
    // an inbox of its own.
    const std::string key =
        "quality inbox " + std::string(today) + (include_dismissed ? " with dismissed" : "");
    return db.remembered_as<QualityInbox>(
        key, [&] { return build_quality_inbox(db, today, include_dismissed); });
}

std::optional<QualityIssue> find_quality_issue(Db& db, std::string_view issue_key,
                                               std::string_view fingerprint) {
    QualityInbox inbox = build_quality_inbox(db, std::nullopt, true);
    for (auto& issue : inbox.raw_issues) {
        // The inbox belongs to this call and is dropped on return, so the match can be moved out
        // of it.
        if (issue.key == issue_key && issue.fingerprint == fingerprint) return std::move(issue);
    }
    return std::nullopt;
}

void dismiss_quality_issue(Db& db, std::string_view issue_key, std::string_view fingerprint,
                           std::string_view reason) {
    const auto issue = find_quality_issue(db, issue_key, fingerprint);
    if (!issue) throw ValidationError(std::string(CHANGED));
    // Severity is tested on its own as well, so a blocking issue is refused even if a check marks
    // it dismissible.
    if (!issue->dismissible || issue->severity == "blocking") {
        throw ValidationError(std::string(NOT_DISMISSIBLE));
    }
    const std::string note = text::cut(text::trim(reason), REASON_LIMIT);
    // There is one row per key, so dismissing again after the evidence changed overwrites the old
    // fingerprint instead of adding a second row.
    db.execute(R"sql(
        INSERT INTO quality_dismissals (issue_key, fingerprint, reason, dismissed_at)
        VALUES (:key, :fingerprint, :reason, :now)
        ON CONFLICT (issue_key) DO UPDATE SET fingerprint = excluded.fingerprint,
            reason = excluded.reason, dismissed_at = excluded.dismissed_at)sql",
               {{":key", issue->key},
                {":fingerprint", issue->fingerprint},
                {":reason", note},
                {":now", clock::sql_timestamp(clock::now())}});
    record_audit(db, "quality_issue", issue->key, "dismissed", std::nullopt,
                 nlohmann::json{{"fingerprint", issue->fingerprint}, {"reason", note}},
                 issue->title);
}

bool restore_quality_issue(Db& db, std::string_view issue_key) {
    // The row is read before the delete because the audit entry records its contents. No
    // fingerprint is compared, so a dismissal that no longer matches its issue can be removed too.
    const auto row = db.query_one("SELECT * FROM quality_dismissals WHERE issue_key = :key",
                                  {{":key", issue_key}});
    if (!row) return false;
    db.execute("DELETE FROM quality_dismissals WHERE issue_key = :key", {{":key", issue_key}});
    record_audit(db, "quality_issue", issue_key, "restored", row_json(*row));
    return true;
}

}  // namespace quorvanta::insights::quality
