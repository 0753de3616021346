/*
 * Serves the settings page and the two forms that save from it. The GET handler gathers the
 * profile, the preferences and other areas' sections into one JSON view and renders it. Each POST
 * handler gives commit_or_flash a callback that reads the form, saves through the profile
 * functions and returns the success message. Only the household form is restricted to local
 * access, because it changes who may sign in remotely.
 */
#include "shell/profile/profile_page.hpp"

#include "core/errors.hpp"
#include "shell/profile/profile.hpp"
#include "shell/profile/profile_security.hpp"
#include "shell/route_helpers.hpp"
#include "web/app.hpp"

namespace quorvanta::shell {

namespace {

using web::RequestContext;
using web::Response;

constexpr std::string_view LOCAL_ONLY =
    "Household identity and remote access can be changed only from the owner's local computer.";

Response settings(RequestContext& ctx) {
    const auto profile = household_profile(ctx.db(), ctx.config().list("TAILSCALE_ALLOWED_USERS"));
    std::string stored;
    // One login per line, a form that normalize_tailscale_users splits again when the text is
    // posted back.
    for (const auto& login : profile.allowed_tailscale_users) {
        if (!stored.empty()) stored += "\n";
        stored += login;
    }
    const Config& config = ctx.config();
    nlohmann::json view = {
        {"page_title", "Settings"},
        {"household", profile.to_json()},
        {"preferences",
         profile_preferences(ctx.db(), config.flag("BACKUP_STATUS_DEFAULT_ENABLED")).to_json()},
        {"stored_logins_text", stored},
        {"has_configured_logins", !profile.configured_tailscale_users.empty()},
        {"is_local", ctx.access.is_local()}};
    // Sections run in the order they were added and share one view, so a section that sets an
    // existing key replaces its value.
    for (const SettingsSection& add : ctx.app().service<SettingsSections>().sections) {
        add(ctx, view);
    }
    return ctx.render("settings.html", view);
}

// A refused form goes back to the getting-started page when it came from there.
Response save_household_settings(RequestContext& ctx) {
    const std::string return_to = ctx.form_value("return_to").value_or("");
    const std::string household =
        ctx.url_for("ledger.settings", {{"_anchor", "household-profile"}});
    const std::string safe = safe_return_to(return_to);
    // The posted return_to is only compared by prefix here; the failure target is always a URL
    // built by url_for. The endpoint test comes first, so url_for is asked for the getting-started
    // page only when that is registered.
    std::string back_on_failure = household;
    if (ctx.app().router().has_endpoint("ledger.getting_started") &&
        return_to.rfind(ctx.url_for("ledger.getting_started"), 0) == 0) {
        back_on_failure = ctx.url_for("ledger.getting_started", {{"_anchor", "profile"}});
    }
    return ctx.commit_or_flash(safe.empty() ? household : safe, back_on_failure, [&](Db& db) {
        // The whole text field goes in as one value and is split inside: "ann@x", a line break and
        // "bob@x" become two logins. An empty field gives an empty list, which clears the stored
        // allow-list.
        const auto logins =
            normalize_tailscale_users({ctx.form_value("allowed_tailscale_users").value_or("")});
        save_household_profile(db, ctx.form_value("household_name").value_or(""),
                               ctx.form_value("owner_name").value_or(""), logins);
        return std::string("Household identity and remote access saved.");
    });
}

Response save_settings(RequestContext& ctx) {
    return ctx.commit_or_flash(ctx.url_for("ledger.settings"), [&](Db& db) {
        std::map<std::string, bool> values;
        for (const auto name : BOOLEAN_PREFERENCES) {
            const std::string key(name);
            // Browsers leave an unticked checkbox out of the form, so a missing field means off.
            // Every preference is therefore written on each save.
            values[key] = ctx.form_value(key).value_or("") == "on";
        }
        save_profile_preferences(db, values);
        return std::string("Profile preferences saved.");
    });
}

}  // namespace

// The endpoint names are the ones the handlers pass to url_for after "ledger.", so a rename must
// change both places. The household form has its own path, which lets the local-only rule apply to
// it alone.
void register_profile_pages(web::Blueprint& ledger) {
    ledger.get("/settings", "settings", settings, {.nav = {"Settings", 150}});
    ledger.post("/settings", "save_settings", save_settings);
    ledger.post("/settings/household", "save_household_settings", save_household_settings,
                {.local_only = true, .local_only_refusal = std::string(LOCAL_ONLY)});
}

}  // namespace quorvanta::shell
