/*
 * Serves the inbox as a page and as a bare count, takes the two form posts that dismiss and
 * restore, and hands the recurring review a lookup into the current issues. Page and count read
 * the kept inbox for the local date, while the posts run the inbox's writing functions inside a
 * `commit_or_flash` callback. The page works on JSON copies of the cards and adds the flags and
 * formatted values its template needs. The two functions at the end connect all this to the
 * application.
 */
#include "insights/quality/quality_page.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/text.hpp"
#include "insights/profile_completeness.hpp"
#include "insights/quality/quality_inbox.hpp"
#include "ledger/categories/categories.hpp"
#include "ledger/recurring/recurring_reviews.hpp"
#include "shell/filters.hpp"

namespace quorvanta::insights::quality {

namespace {

using web::RequestContext;
using web::Response;

/// Cards written into one page; the rest are counted, so a neglected ledger with thousands of
/// open checks still gives a page a browser can show.
constexpr std::size_t CARDS_PER_PAGE = 200;

std::string trimmed_field(RequestContext& ctx, const std::string& name) {
    return text::trim(ctx.form_value(name).value_or(""));
}

// The evidence as name and shown-value pairs, and the severity as flags for the template.
void decorate(nlohmann::json& issue) {
    nlohmann::json facts = nlohmann::json::array();
    for (const auto& [name, value] : issue["evidence"].items()) {
        facts.push_back({{"name", name}, {"value", filters::quality_evidence_value(value, name)}});
    }
    issue["evidence_rows"] = facts;
    // Sets just the flag that applies, such as `severity_review`; the other two are absent, not
    // false.
    issue["severity_" + issue["severity"].get<std::string>()] = true;
    // Null cents become an empty text here, since reading them as an integer would throw.
    issue["amount"] = issue["amount_cents"].is_null()
                          ? std::string()
                          : filters::money(issue["amount_cents"].get<std::int64_t>());
    for (auto& action : issue["actions"]) {
        action["is_primary"] = action["style"] == "primary";
        action["is_import"] = action.contains("fingerprint");
    }
}

Response quality_inbox_page(RequestContext& ctx) {
    Db& db = ctx.db();
    // Exactly "yes" switches dismissed issues on; any other value counts as off.
    const bool include_dismissed = ctx.arg("dismissed").value_or("") == "yes";
    const std::string kind = text::trim(ctx.arg("kind").value_or(""));
    const std::string today = clock::local_date(clock::now());
    const auto kept = kept_quality_inbox(db, today, include_dismissed);
    // The reference is valid only as long as `kept` holds the shared inbox, so `kept` has to live
    // to the end of the function.
    const QualityInbox& inbox = *kept;
    nlohmann::json view_inbox = {{"total", inbox.total},
                                 {"dismissed_count", inbox.dismissed_count},
                                 {"counts", inbox.counts},
                                 {"kinds", inbox.kinds},
                                 {"include_dismissed", inbox.include_dismissed}};
    nlohmann::json shown = nlohmann::json::array();
    std::size_t matching = 0;
    for (const QualityCard& card : inbox.issues) {
        // An empty kind lets each card pass, and a kind that no card lists leaves the page without
        // cards.
        if (!kind.empty() &&
            std::find(card.kinds.begin(), card.kinds.end(), kind) == card.kinds.end()) {
            continue;
        }
        // Counting goes on past the limit so that the rest can be reported: 250 matching cards
        // give 200 shown and an `unshown_count` of 50.
        if (++matching > CARDS_PER_PAGE) continue;
        nlohmann::json view = card.to_json();
        decorate(view);
        for (auto& sub : view["subissues"]) decorate(sub);
        // A card built from a single issue still lists that issue as its one subissue, so the
        // template is told of subissues only from two upwards.
        view["has_subissues"] = card.subissues.size() > 1;
        shown.push_back(std::move(view));
    }
    // Copied, not moved, because the size of `shown` is still needed for the counts below.
    view_inbox["issues"] = shown;
    nlohmann::json kinds = nlohmann::json::array();
    // These counts come from the whole inbox, not from the filtered cards, so choosing one kind
    // doesn't make the others vanish from the list.
    for (const auto& [name, count] : inbox.kinds) {
        kinds.push_back({{"kind", name}, {"count", count}, {"selected", name == kind}});
    }
    nlohmann::json categories = nlohmann::json::array();
    for (const Row& row : ledger::active_category_rows(db, true)) {
        categories.push_back(row.text("name"));
    }
    nlohmann::json view = {
        {"page_title", "Quality"},
        {"inbox", view_inbox},
        {"kind_list", kinds},
        {"has_issues", !shown.empty()},
        {"unshown_count", matching - shown.size()},
        {"has_unshown", matching > shown.size()},
        {"has_dismissed", inbox.dismissed_count > 0},
        {"selected_kind", kind},
        {"profile_completeness",
         financial_profile_completeness(db, today, inbox.counts.at("blocking")).to_json()},
        {"quality_categories", categories}};
    return ctx.render("quality.html", view);
}

Response quality_count(RequestContext& ctx) {
    // Uses the same kept inbox as the page without dismissed issues, so the count and the page's
    // total agree.
    Response response =
        ctx.json({{"count", kept_quality_inbox(ctx.db(), clock::local_date(clock::now()))->total}});
    // Keeps browsers from storing the answer, which would otherwise show an old count after a
    // decision.
    response.set_header("Cache-Control", "no-store");
    return response;
}

Response dismiss_issue(RequestContext& ctx) {
    return ctx.commit_or_flash(ctx.url_for("ledger.quality_inbox"), [&](Db& db) {
        // Key and fingerprint are trimmed here because they are compared exactly; the reason is
        // passed as it came, since `dismiss_quality_issue` trims and cuts it.
        dismiss_quality_issue(db, trimmed_field(ctx, "issue_key"),
                              trimmed_field(ctx, "fingerprint"),
                              ctx.form_value("reason").value_or(""));
        return std::string(
            "Advisory dismissed for its current evidence. A material change will reopen it.");
    });
}

Response restore_issue(RequestContext& ctx) {
    // "yes" is the value `quality_inbox_page` looks for, so this address lists the remaining
    // dismissed issues too.
    return ctx.commit_or_flash(ctx.url_for("ledger.quality_inbox", {{"dismissed", "yes"}}),
                               [&](Db& db) {
                                   restore_quality_issue(db, trimmed_field(ctx, "issue_key"));
                                   return std::string("Review item restored.");
                               });
}

// Rebuilds the recurring occurrence from the issue's evidence, so the fact names used here must
// match those the recurring check writes. A key or fingerprint that is no longer current gives no
// result.
std::optional<ledger::RecurringIssue> recurring_issue(Db& db, std::string_view key,
                                                      std::string_view fingerprint) {
    const auto issue = find_quality_issue(db, key, fingerprint);
    if (!issue) return std::nullopt;
    ledger::RecurringIssue found;
    found.kind = issue->kind;
    // A fact that is absent reads as a null value, which suits the two candidate fields: they are
    // optional.
    const auto fact = [&](const char* name) -> Value {
        const auto at = issue->evidence.find(name);
        return at == issue->evidence.end() ? Value() : at->second;
    };
    found.commitment_id = fact("commitment_id").as_int();
    found.expected_date = fact("expected_date").as_text();
    found.candidate_transaction_id = fact("candidate_transaction_id").opt_int();
    found.candidate_amount_cents = fact("candidate_amount_cents").opt_int();
    return found;
}

}  // namespace

void register_quality_page(web::Blueprint& ledger) {
    // The second argument names the route; the redirects above look this one up as
    // "ledger.quality_inbox", so the two must change together.
    ledger.get("/quality", "quality_inbox", quality_inbox_page, {.nav = {"Quality", 80}});
    ledger.get("/quality/count", "quality_count", quality_count);
    ledger.post("/quality/dismiss", "dismiss_quality_issue", dismiss_issue);
    ledger.post("/quality/restore", "restore_quality_issue", restore_issue);
}

// Fills the function slot through which ledger code reaches `recurring_issue`, which is private to
// this source.
void provide_recurring_issue_lookup(web::App& app) {
    app.service<ledger::RecurringIssueLookup>().find = recurring_issue;
}

}  // namespace quorvanta::insights::quality
