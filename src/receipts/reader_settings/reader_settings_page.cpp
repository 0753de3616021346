/*
 * Handles the settings page's receipt reader and receipt people: one function fills the view, two
 * handlers save the posted forms. It also gathers from the application's services what the reader
 * factory needs. Saving and showing the reader both go through receipt_analysis_settings, so the
 * confirmation message and the page report the effective reader rather than just the posted
 * choice.
 */
#include "receipts/reader_settings/reader_settings_page.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/errors.hpp"
#include "core/text.hpp"
#include "receipts/analysis/draft_enrichment.hpp"
#include "receipts/receipt_person_defaults.hpp"
#include "shell/ai_work.hpp"
#include "shell/storage_security.hpp"

namespace quorvanta::receipts {

namespace {

using web::RequestContext;
using web::Response;

constexpr const char* REMOTE_REFUSAL =
    "External receipt processing can be enabled only from the owner's local computer.";

Response save_receipt_analysis(RequestContext& ctx) {
    const std::string provider =
        text::trim(ctx.form_value("receipt_analysis_provider").value_or(""));
    // Turning on an outside reader is the owner's decision at the owner's own computer; nothing
    // is read or written for anyone else.
    if (is_external_provider(provider) && !ctx.access.is_local()) {
        throw HttpError(403, REMOTE_REFUSAL);
    }
    const std::string back = ctx.url_for("ledger.settings", {{"_anchor", "receipt-analysis"}});
    // The callback returns an empty message because the success text depends on settings that are
    // read again only after the commit.
    const bool saved = ctx.try_commit_or_flash([&](Db& db) {
        const bool consent =
            ctx.form_value("confirm_external_receipt_processing").value_or("") == "yes";
        // Kept in a named variable because the string_view passed below refers to its text. A
        // missing field is passed on as no value, which stays distinct from a blank one.
        const std::optional<std::string> codex_model = ctx.form_value("receipt_codex_model");
        save_receipt_analysis_settings(
            db, provider, ctx.form_value("receipt_ollama_model").value_or(""),
            codex_model ? std::optional<std::string_view>(*codex_model) : std::nullopt, consent);
        return std::string();
    });
    // After a failed save no success message is added; the user is still sent back to the same
    // section.
    if (saved) {
        const ReceiptAnalysisSettings settings = receipt_analysis_settings(
            ctx.db(), ctx.config(), &ctx.app().service<shell::AIWorkSlot>());
        ctx.flash("success",
                  "Receipt reader saved. Quorvanta will use " + settings.effective_label + ".");
    }
    return ctx.redirect(back);
}

Response save_receipt_people(RequestContext& ctx) {
    return ctx.commit_or_flash(
        ctx.url_for("ledger.settings", {{"_anchor", "receipt-people"}}), [&](Db& db) {
            save_receipt_person_category_defaults(db, ctx.form_values("receipt_person_alias"),
                                                  ctx.form_values("receipt_person_category"));
            return std::string("Receipt person defaults saved.");
        });
}

}  // namespace

// The slot, platform and configuration are borrowed pointers, so the result must not outlive the
// application. The injected reader is shared, and is null when none was supplied.
ReaderSupport reader_support(web::App& app) {
    return {.ai_slot = &app.service<shell::AIWorkSlot>(),
            .injected = app.service<InjectedReceiptAnalyzer>().reader,
            .folders = {.platform = &app.service<shell::PrivateStoragePlatform>(),
                        .config = &app.config()}};
}

void add_receipt_settings(RequestContext& ctx, nlohmann::json& view) {
    Db& db = ctx.db();
    view["receipt_analysis"] =
        receipt_analysis_settings(db, ctx.config(), &ctx.app().service<shell::AIWorkSlot>())
            .to_json();
    nlohmann::json people = nlohmann::json::array();
    for (const ReceiptPerson& person : receipt_person_category_defaults(db)) {
        people.push_back({{"alias", person.alias}, {"category", person.category}});
    }
    // The stored people and a few blank rows to add more, never more rows than may be saved.
    nlohmann::json rows = people;
    // Four stored people give seven rows, if the maximum allows that many. At the maximum no blank
    // row is added.
    while (rows.size() < std::min<std::size_t>(people.size() + 3, MAX_RECEIPT_PEOPLE)) {
        rows.push_back({{"alias", ""}, {"category", ""}});
    }
    // The first list holds stored people only; the second also has the blank rows meant for the
    // form.
    view["receipt_people"] = people;
    view["receipt_people_rows"] = rows;
    view["receipt_categories"] = _active_receipt_categories(db);
}

void register_reader_settings_page(web::Blueprint& ledger) {
    ledger.post("/settings/receipt-analysis", "save_receipt_analysis", save_receipt_analysis);
    ledger.post("/settings/receipt-people", "save_receipt_people", save_receipt_people);
}

}  // namespace quorvanta::receipts
