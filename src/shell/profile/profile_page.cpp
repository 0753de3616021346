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
    for (const auto& login : profile.allowed_tailscale_users) {
        if (!stored.empty()) stored += "\n";
        stored += login;
    }
    nlohmann::json view = {{"page_title", "Settings"},
                           {"profile", profile.to_json()},
                           {"stored_logins_text", stored},
                           {"has_configured_logins", !profile.configured_tailscale_users.empty()},
                           {"is_local", ctx.access.value("kind", "") == "local"}};
    return ctx.render("settings.html", view);
}

Response save_household_settings(RequestContext& ctx) {
    if (ctx.access.value("kind", "") != "local") throw HttpError(403, std::string(LOCAL_ONLY));
    const std::string return_to = ctx.form_value("return_to").value_or("");
    try {
        const auto logins = normalize_tailscale_users({ctx.form_value("allowed_tailscale_users").value_or("")});
        save_household_profile(ctx.db(), ctx.form_value("household_name").value_or(""),
                               ctx.form_value("owner_name").value_or(""), logins);
        ctx.db().commit();
        ctx.flash("success", "Household identity and remote access saved.");
        const std::string safe = safe_return_to(return_to);
        if (!safe.empty()) return ctx.redirect(safe);
    } catch (const ValidationError& e) {
        ctx.db().rollback();
        ctx.flash("error", e.what());
        if (ctx.app().router().has_endpoint("ledger.getting_started")) {
            const std::string getting_started = ctx.url_for("ledger.getting_started");
            if (return_to.rfind(getting_started, 0) == 0) {
                return ctx.redirect(ctx.url_for("ledger.getting_started", {{"_anchor", "profile"}}));
            }
        }
    }
    return ctx.redirect(ctx.url_for("ledger.settings", {{"_anchor", "household-profile"}}));
}

Response save_settings(RequestContext& ctx) {
    std::map<std::string, bool> values;
    for (const auto name : BOOLEAN_PREFERENCES) {
        const std::string key(name);
        values[key] = ctx.form_value(key).value_or("") == "on";
    }
    save_profile_preferences(ctx.db(), values);
    ctx.db().commit();
    ctx.flash("success", "Profile preferences saved.");
    return ctx.redirect(ctx.url_for("ledger.settings"));
}

}  // namespace

void register_profile_pages(web::Blueprint& ledger) {
    ledger.get("/settings", "settings", settings);
    ledger.post("/settings", "save_settings", save_settings);
    ledger.post("/settings/household", "save_household_settings", save_household_settings);
}

}  // namespace quorvanta::shell
