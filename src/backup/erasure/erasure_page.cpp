/*
 * Connects two forms of the settings page to the erasure queue: one handler queues a request, the
 * other withdraws it, and both flash a sentence and redirect back to the erase section. No profile
 * data is deleted here. Both routes are restricted to the local computer and name a lease for
 * their work.
 */
#include "backup/erasure/erasure_page.hpp"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "backup/erasure/profile_erasure.hpp"
#include "shell/profile/profile.hpp"
#include "web/app.hpp"

namespace quorvanta::backup {

namespace {

using web::RequestContext;
using web::Response;

constexpr std::string_view QUEUED =
    "Profile erasure is queued. Close Quorvanta and restart it to erase the listed local data "
    "before the database opens again.";

std::string settings_fragment(const RequestContext& ctx) {
    return ctx.url_for("ledger.settings", {{"_anchor", "erase-profile"}});
}

// Runs one request-file change and flashes its outcome; a refusal or a file-system failure is
// the owner's to read, and nothing else is caught.
template <class Work>
Response flash_outcome(RequestContext& ctx, Work&& work) {
    try {
        // work() returns the success sentence, so it is flashed only after the change has gone
        // through; an exception skips it.
        ctx.flash("success", work());
    } catch (const ProfileErasureError& e) {
        ctx.flash("error", e.what());
    } catch (const std::filesystem::filesystem_error& e) {
        ctx.flash("error", e.what());
    } catch (const std::system_error& e) {
        ctx.flash("error", e.what());
    }
    return ctx.redirect(settings_fragment(ctx));
}

Response erase_profile(RequestContext& ctx) {
    // The expected household name and the profile key come from the stored profile, not from the
    // form, so the typed name is compared with what is on record.
    const HouseholdProfile profile =
        household_profile(ctx.db(), ctx.config().list("TAILSCALE_ALLOWED_USERS"));
    // A missing field becomes an empty text, which can never equal ERASE, so an incomplete form is
    // refused.
    const std::string household = ctx.form_value("household_confirmation").value_or("");
    const std::string erase = ctx.form_value("erase_confirmation").value_or("");
    // Only the exact value "yes" includes the backups; an unchecked box sends no field and so
    // keeps them.
    const bool include_backups = ctx.form_value("include_backups").value_or("") == "yes";
    return flash_outcome(ctx, [&] {
        queue_profile_erasure(ctx.config(), profile.household_name, household, erase,
                              include_backups, profile.profile_key);
        return std::string(QUEUED);
    });
}

Response cancel_erase_profile(RequestContext& ctx) {
    return flash_outcome(ctx, [&] {
        // Cancelling with nothing queued is not an error; only the sentence differs.
        return std::string(cancel_profile_erasure(ctx.config())
                               ? "Queued profile erasure cancelled."
                               : "No profile erasure was queued.");
    });
}

}  // namespace

void add_erasure_settings(RequestContext& ctx, nlohmann::json& view) {
    view["profile_erasure_pending"] = profile_erasure_pending(ctx.config());
}

void register_erasure_actions(web::Blueprint& ledger) {
    ledger.post(
        "/settings/erase-profile", "erase_profile", erase_profile,
        {.local_only = true,
         .local_only_refusal = "A profile can be erased only from the owner's local computer.",
         .lease = "queue whole-profile erasure"});
    // Unlike the queueing route, this one is marked as allowed during an erasure, because a queued
    // request is exactly what it has to withdraw.
    ledger.post("/settings/erase-profile/cancel", "cancel_erase_profile", cancel_erase_profile,
                {.local_only = true,
                 .local_only_refusal =
                     "Profile erasure can be cancelled only from the owner's local computer.",
                 .lease = "cancel whole-profile erasure",
                 .allowed_during_erasure = true});
}

}  // namespace quorvanta::backup
