/*
 * Connects the update check and the download to POST routes of the ledger blueprint and puts the
 * stored status into the settings view. Both actions share run_step and differ only in the
 * function they hand it. Its handled outcomes become a flash and a redirect, so reloading the
 * settings page does not send the form again.
 */
#include "updates/updates_page.hpp"

#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <system_error>

#include "updates/release_check.hpp"
#include "updates/update_download.hpp"
#include "updates/update_error.hpp"
#include "web/app.hpp"

namespace quorvanta::updates {

namespace {

constexpr const char* LOCAL_ONLY =
    "Software updates can be managed only from the owner's local computer.";

// Runs one update step, flashes its outcome and goes back to the settings page's section.
web::Response run_step(web::RequestContext& ctx,
                       const std::function<nlohmann::json(const Config&)>& step) {
    // std::filesystem errors derive from std::system_error, so the second handler covers them too.
    // Any other exception passes through to App::handle_streamed and becomes a 500 page.
    try {
        const nlohmann::json status = step(ctx.config());
        ctx.flash("success", status.value("message", ""));
    } catch (const UpdateError& error) {
        ctx.flash("error", error.what());
    } catch (const std::system_error& error) {
        // The updates folder could not be written (a full disk): the owner sees it as an error.
        std::cerr << "software update: " << error.what() << "\n";
        ctx.flash("error",
                  "Quorvanta could not write its updates folder. Free some disk space "
                  "and try again.");
    }
    return ctx.redirect(ctx.url_for("ledger.settings", {{"_anchor", "software-updates"}}));
}

web::Response check_software_update(web::RequestContext& ctx) {
    return run_step(ctx, check_for_update);
}

web::Response download_software_update(web::RequestContext& ctx) {
    return run_step(ctx, download_and_stage_update);
}

}  // namespace

void add_update_settings(web::RequestContext& ctx, nlohmann::json& view) {
    view["software_update"] = public_update_status(ctx.config());
}

void register_updates_page(web::Blueprint& ledger) {
    // The policy is attached to each route separately, so a further update action has to state
    // `local_only` itself.
    ledger.post("/settings/updates/check", "check_software_update", check_software_update,
                {.local_only = true, .local_only_refusal = LOCAL_ONLY});
    ledger.post("/settings/updates/download", "download_software_update", download_software_update,
                {.local_only = true, .local_only_refusal = LOCAL_ONLY});
}

}  // namespace quorvanta::updates
