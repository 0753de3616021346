/*
 * Handles the requests that start, store, delete and show assistant answers. The yearly analysis
 * saves the chosen settings, reserves the shared AI work slot, builds the context, runs the
 * engine, then stores the report with an audit entry and redirects to it. The Ask page uses the
 * same slot and engines but renders the answer directly and stores nothing. Failures caught on
 * either path become a sentence on a rendered page, with status 429 when the slot was taken.
 * Database changes become lasting only at the explicit commits, so each handler must commit or
 * roll back before it returns.
 */
#include "insights/assistant/assistant_pages.hpp"

#include <nlohmann/json.hpp>

#include "core/errors.hpp"
#include "core/text.hpp"
#include "insights/assistant/assistant_prompts.hpp"
#include "insights/assistant/financial_context.hpp"
#include "insights/assistant/insight_context.hpp"
#include "insights/assistant/saved_analyses.hpp"
#include "insights/insight_cards/financial_insights.hpp"
#include "insights/insight_cards/insights_page.hpp"
#include "ledger/reserves/reserves.hpp"
#include "shell/ai_work.hpp"
#include "shell/audit.hpp"
#include "shell/markdown.hpp"
#include "shell/route_helpers.hpp"
#include "shell/storage_security.hpp"

namespace quorvanta::insights {

namespace {

using ojson = nlohmann::ordered_json;
using web::RequestContext;
using web::Response;

// Compared with text::length of the trimmed question, so surrounding blanks do not count towards
// it.
constexpr std::size_t MAX_QUESTION_LENGTH = 1000;

// A page the AI slot was busy for: 429 with the retry hint.
Response busy(Response response) {
    response.status = 429;
    response.set_header("Retry-After", "15");
    response.set_header("Cache-Control", "no-store");
    return response;
}

// Renders the insights page again with the sentence in it instead of redirecting. Provider
// readiness is not checked for this page. Only a busy slot changes the status; both branches
// forbid caching, because the page belongs to one failed attempt.
Response insights_failure(RequestContext& ctx, const std::string& sentence, bool slot_busy) {
    Response response = _render_insights_page(ctx, sentence, /*check_provider_readiness=*/false);
    if (slot_busy) return busy(std::move(response));
    response.set_header("Cache-Control", "no-store");
    return response;
}

// A missing value gives nullopt, and blanks around a number are dropped before it is parsed.
std::optional<std::int64_t> whole_number_value(RequestContext& ctx, const std::string& name) {
    const std::optional<std::string> raw = ctx.value(name);
    if (!raw) return std::nullopt;
    return parse_whole_number(text::trim(*raw));
}

// The answer as the pages show it: the narrative as safe Markdown beside its parts.
nlohmann::json answer_view(const ojson& answer) {
    // The answer must already hold "answer" as a string, and "evidence" and "limitations": reading
    // a const JSON object with [] does not create a missing key. The round trip through text turns
    // the ordered JSON into the plain type used by the page views.
    nlohmann::json view = nlohmann::json::parse(answer.dump());
    view["answer_html"] = render_safe_markdown(answer["answer"].get<std::string>());
    view["has_evidence"] = !answer["evidence"].empty();
    view["has_limitations"] = !answer["limitations"].empty();
    return view;
}

Response analyze_insights(RequestContext& ctx) {
    Db& db = ctx.db();
    try {
        // Absent form fields fall back to "auto", "opus" and an empty Ollama model. A refused
        // setting ends the request here, before the slot is reserved or an engine runs.
        save_insight_analysis_settings(db, ctx.form_value("provider").value_or("auto"),
                                       ctx.form_value("claude_model").value_or("opus"),
                                       ctx.form_value("ollama_model").value_or(""));
        // The choice stays saved whatever the analysis does.
        db.commit();
    } catch (const ValidationError& e) {
        db.rollback();
        return insights_failure(ctx, e.what(), false);
    }

    const auto year_value = ctx.value("year");
    const int year = selected_report_year(year_value ? std::optional<std::string_view>(*year_value)
                                                     : std::nullopt);
    // Declared outside the try block because saving the report needs all three after the slot has
    // been given back.
    std::shared_ptr<const FinancialAssistant> engine;
    ojson answer;
    ojson context;
    try {
        // The lease lives as long as this try block, so it covers reading the ledger as well as
        // the engine run. It is destroyed on leaving the block, also by an exception, so the slot
        // is no longer held when a failure page is rendered or the report is saved.
        const shell::AIWorkLease lease =
            shell::reserve_ai_work(ctx.app().service<shell::AIWorkSlot>());
        const AnnualReport report = annual_report(db, year);
        const ledger::EmergencyFundSummary emergency = ledger::emergency_fund_summary(db);
        const FinancialInsights insights = build_financial_insights(db, report, emergency);
        context = enrich_insight_context(build_financial_context(db, DEEP_DIVE_TRANSACTION_LIMIT),
                                         year, insights, &report);
        // The flag tells the builder that this request already holds the slot, which is reserved
        // just above.
        engine = build_insight_assistant(db, ctx.config(), assistant_support(ctx.app()),
                                         /*ai_slot_reserved=*/true);
        answer = engine->answer(deep_dive_question(year), context);
    } catch (const AIWorkBusy& e) {
        // Only this case passes true, which gives the page status 429 and a retry hint of 15
        // seconds.
        return insights_failure(ctx, e.what(), true);
    } catch (const FinancialAssistantError& e) {
        return insights_failure(ctx, e.what(), false);
    } catch (const ValidationError& e) {
        return insights_failure(ctx, e.what(), false);
    }

    const InsightAnalysisSettings settings =
        insight_analysis_settings(db, ctx.config(), nullptr, /*check_readiness=*/false);
    // The engine's own name for itself comes first, for example "ollama_local". Only when it is
    // empty do the settings fill in: the effective provider, or else the configured one. The model
    // follows the same pattern and ends with the Claude model.
    std::string provider = engine->engine();
    if (provider.empty()) provider = settings.effective_provider.value_or(settings.provider);
    std::string model = engine->model();
    if (model.empty()) model = settings.effective_model;
    if (model.empty()) model = settings.claude_model;

    std::int64_t id = 0;
    try {
        // The context is stored along with the answer. The report and its audit entry share one
        // commit, so neither is kept without the other; a ValidationError rolls both back.
        id = save_insight_analysis_result(db, year, provider, model, answer, context);
        record_audit(db, "insight_analysis", id, "created", std::nullopt,
                     nlohmann::json{{"year", year}, {"provider", provider}, {"model", model}});
        db.commit();
    } catch (const ValidationError& e) {
        db.rollback();
        return insights_failure(ctx, e.what(), false);
    }
    ctx.flash("success", "Financial insight report saved locally.");
    // Redirecting after the POST means that reloading the resulting page does not run the analysis
    // again. The new id selects the report to show.
    return ctx.redirect(ctx.url_for(
        "ledger.insights", {{"year", year}, {"analysis_id", id}, {"_anchor", "saved-insight"}}));
}

Response delete_insight_analysis(RequestContext& ctx) {
    Db& db = ctx.db();
    const auto year_value = ctx.value("year");
    const int year = selected_report_year(year_value ? std::optional<std::string_view>(*year_value)
                                                     : std::nullopt);
    // The deletion hands back the removed record, which is still needed below for the audit entry
    // and the redirect. An empty result means there was nothing to delete, so no audit entry is
    // written.
    const std::optional<SavedAnalysis> deleted =
        delete_insight_analysis_result(db, ctx.view_arg_int("analysis_id"));
    if (!deleted) {
        db.rollback();
        ctx.flash("error", "That saved insight report no longer exists.");
        return ctx.redirect(ctx.url_for("ledger.insights", {{"year", year}}));
    }
    record_audit(db, "insight_analysis", deleted->id, "deleted", deleted->to_json());
    db.commit();
    ctx.flash("success", "Saved financial insight report deleted.");
    // The year comes from the deleted report and not from the request, so the user lands on the
    // page that listed it even if the form carried another year.
    return ctx.redirect(ctx.url_for("ledger.insights", {{"year", deleted->year}}));
}

// GET shows the empty form and POST answers on the same page. The typed question goes back into
// the view in every case, so it is not lost after an error.
Response ask_quorvanta(RequestContext& ctx) {
    Db& db = ctx.db();
    const bool posted = ctx.method() == "POST";
    std::string question;
    std::optional<std::string> error;
    std::optional<ojson> answer;
    bool slot_busy = false;
    if (posted) {
        question = text::trim(ctx.form_value("question").value_or(""));
        if (question.empty()) {
            error = "Enter a question about this ledger.";
        } else if (text::length(question) > MAX_QUESTION_LENGTH) {
            error = "Keep the question under 1,000 characters.";
        } else {
            try {
                const shell::AIWorkLease lease =
                    shell::reserve_ai_work(ctx.app().service<shell::AIWorkSlot>());
                // The first lookup asks for the engine injected for questions, which is used
                // directly if present. Otherwise the builder gets the support without that flag,
                // and so the engine settings of the insights page.
                const AssistantSupport asked = assistant_support(ctx.app(), true);
                const std::shared_ptr<const FinancialAssistant> engine =
                    asked.injected
                        ? asked.injected
                        : build_insight_assistant(db, ctx.config(), assistant_support(ctx.app()),
                                                  /*ai_slot_reserved=*/true);
                answer = engine->answer(question, build_financial_context(db));
            } catch (const AIWorkBusy& e) {
                error = e.what();
                slot_busy = true;
            } catch (const FinancialAssistantError& e) {
                error = e.what();
            }
        }
    }
    // Readiness is checked only when the form is opened. After a POST the engine has been tried or
    // the input refused, so the page is rendered without that check.
    const InsightAnalysisSettings settings = insight_analysis_settings(
        db, ctx.config(), &ctx.app().service<shell::AIWorkSlot>(), /*check_readiness=*/!posted);
    nlohmann::json view = {{"page_title", "Ask Quorvanta"},
                           {"question", question},
                           {"answer", answer ? answer_view(*answer) : nlohmann::json()},
                           {"error", error ? nlohmann::json(*error) : nlohmann::json()},
                           {"ask_analysis", settings.to_json()}};
    Response response = ctx.render("ask.html", view);
    if (slot_busy) return busy(std::move(response));
    response.set_header("Cache-Control", "no-store");
    return response;
}

}  // namespace

// The result holds pointers to the application's services and configuration, so it must not
// outlive `app`.
AssistantSupport assistant_support(web::App& app, bool for_question) {
    const InjectedAssistants& injected = app.service<InjectedAssistants>();
    return {.ai_slot = &app.service<shell::AIWorkSlot>(),
            .injected = for_question ? injected.question : injected.insight,
            .folders = {.platform = &app.service<shell::PrivateStoragePlatform>(),
                        .config = &app.config()}};
}

void add_saved_analyses(RequestContext& ctx, int year, nlohmann::json& view) {
    Db& db = ctx.db();
    // The id is optional: without analysis_id in the request, nullopt is passed and the loader
    // decides what to return for the year.
    const auto [answer, record] =
        load_insight_analysis_result(db, year, whole_number_value(ctx, "analysis_id"));
    view["analysis"] = answer ? answer_view(*answer) : nlohmann::json();
    view["analysis_record"] = record ? record->to_json() : nlohmann::json();
    nlohmann::json history = nlohmann::json::array();
    for (const SavedAnalysis& saved : insight_analysis_history(db, year)) {
        nlohmann::json entry = saved.to_json();
        // Marks the history entry that is on display. With entries 7 and 5 and record 5 loaded, 7
        // gets false and 5 gets true; with no record loaded every entry gets false.
        entry["shown"] = record && record->id == saved.id;
        history.push_back(std::move(entry));
    }
    view["has_analysis_history"] = !history.empty();
    view["analysis_history"] = history;
}

// The name in the delete route must stay "analysis_id", because the handler reads the argument by
// that name.
void register_assistant_pages(web::Blueprint& ledger) {
    ledger.post("/insights/analyze", "analyze_insights", analyze_insights);
    ledger.post("/insights/analyses/<int:analysis_id>/delete", "delete_insight_analysis",
                delete_insight_analysis);
    ledger.route({"GET", "POST"}, "/ask", "ask_quorvanta", ask_quorvanta);
}

}  // namespace quorvanta::insights
