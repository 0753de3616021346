/*
 * Shows the owner the saved backups, hands out one bundle as a ZIP attachment and makes a new
 * bundle on request. A bundle is named by its selector, "source:filename": the listing puts it in
 * the rows, the browser sends it back as the `backup` argument, and inspection or download
 * resolves it anew on the server. Showing and creating run their risky step through
 * recovery_failure, which turns a runtime error into a sentence to display but lets an HttpError
 * through. The handlers share no state of their own; the outcome of a new backup reaches the owner
 * as a flash after a redirect.
 */
#include "backup/recovery/recovery_page.hpp"

#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "backup/backup_inspection.hpp"
#include "backup/local_backup.hpp"
#include "backup/local_backups.hpp"
#include "backup/recovery/recovery_errors.hpp"
#include "backup/restore/queued_restore.hpp"
#include "backup/restore/recovery_actions.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"
#include "shell/filters.hpp"
#include "shell/route_helpers.hpp"
#include "web/app.hpp"
#include "web/file_answer.hpp"

namespace quorvanta::backup {

namespace {

using web::RequestContext;
using web::Response;

constexpr const char* PORTABLE_DOWNLOAD_REFUSAL =
    "A decrypted portable profile can be downloaded only from the owner's local computer.";
// Every bundle is a plaintext copy of the whole profile, so it leaves only through the owner's
// own computer, like the decrypted portable profile.
constexpr const char* BACKUP_DOWNLOAD_REFUSAL =
    "A backup can be downloaded only from the owner's local computer.";
// Used twice, by the handler's own check and by the route's local-only option, so both refusals
// read the same.
constexpr const char* BACKUP_NOW_REFUSAL =
    "A backup can be created only from the owner's local computer.";
constexpr const char* NO_LONGER_AVAILABLE =
    "This backup is no longer available. Refresh Backup & recovery and choose a saved backup.";

std::string display_folder(const Config& config, const char* key) {
    return backup_display_path(config.path(key).string());
}

/*
** The backups, the selected backup's inspection (verified in full, never smoke-tested: a
** failure is shown beside the list), the restore state and the recovery folders.
*/
Response recovery(RequestContext& ctx) {
    const Config& config = ctx.config();
    // A missing or blank argument becomes the empty string, which means that nothing is selected
    // and skips the inspection.
    const std::string selector = text::trim(ctx.arg("backup").value_or(""));
    nlohmann::json inspection = nullptr;
    std::string inspection_error;
    if (!selector.empty()) {
        const auto failure = recovery_failure([&] {
            inspection = inspect_backup(config, ctx.app().service<BundleServices>(), selector,
                                        /*smoke_test=*/false);
        });
        if (failure) {
            inspection = nullptr;
            inspection_error = *failure;
        }
    }
    // Still null when nothing was selected or the inspection failed, so these extra fields exist
    // only beside a real result.
    if (inspection.is_object()) {
        inspection["size_text"] = filters::file_size(inspection.value("size_bytes", 0));
        // Matches backup_download_path, which refuses the `queued` source; a link offered for such
        // a bundle would end in the 404 answer.
        inspection["downloadable"] = inspection.value("source", "") != "queued";
    }
    nlohmann::json backups = nlohmann::json::array();
    for (nlohmann::json row : list_local_backups(config)) {
        row["size_text"] = filters::file_size(row.value("size_bytes", 0));
        // Compared with the trimmed selector. A selected `queued` bundle marks no row, because the
        // listing leaves that source out.
        row["selected"] = row.value("selector", "") == selector;
        backups.push_back(std::move(row));
    }
    const std::string raw_return_to = ctx.arg("return_to").value_or("");
    // A return path that fails the check is dropped rather than reported, and `has_return_to` is
    // then false.
    const std::string return_to =
        is_safe_return_path(raw_return_to) ? raw_return_to : std::string();
    nlohmann::json state = restore_state(config);
    // Read before `state` is moved into the view below; afterwards the value would be gone.
    const bool restore_pending = state.value("pending", false);
    nlohmann::json view = {{"page_title", "Backup & recovery"},
                           {"backups", backups},
                           {"has_backups", !backups.empty()},
                           {"has_selection", !selector.empty()},
                           {"inspection", inspection},
                           {"inspection_error", inspection_error},
                           {"inspection_failed", !inspection_error.empty()},
                           {"recovery", std::move(state)},
                           {"restore_pending", restore_pending},
                           {"local_owner", ctx.access.is_local()},
                           {"recovery_return_to", return_to},
                           {"has_return_to", !return_to.empty()},
                           {"backup_folder", display_folder(config, "BACKUP_VERIFIED_LOCAL_DIR")},
                           {"restore_inbox", display_folder(config, "BACKUP_RESTORE_INBOX_DIR")}};
    return ctx.render("recovery.html", view);
}

// A listed bundle as an attachment, with conditional and range requests and never cached.
Response download_backup(RequestContext& ctx) {
    const std::string selector = text::trim(ctx.arg("backup").value_or(""));
    // Checked before the selector is resolved, so a caller elsewhere gets the same refusal whether
    // or not the bundle exists. The prefix only picks the sentence.
    if (!ctx.access.is_local()) {
        throw HttpError(403, selector.starts_with("portable:") ? PORTABLE_DOWNLOAD_REFUSAL
                                                               : BACKUP_DOWNLOAD_REFUSAL);
    }
    Response response;
    try {
        // Resolving can also delete: a portable bundle older than a day is removed here and the
        // request ends in the 404 below.
        const std::filesystem::path path = backup_download_path(ctx.config(), selector);
        response =
            web::file_answer(ctx.request(), path, path.filename().string(), "application/zip");
    } catch (const std::runtime_error&) {
        // Missing, expired, unlisted or unreadable: one answer, whatever the cause.
        throw HttpError(404, NO_LONGER_AVAILABLE);
    }
    // The body is a plaintext copy of the profile, so no cache on the way may keep it.
    response.set_header("Cache-Control", "no-store");
    return response;
}

/*
** Makes a verified local backup under the request's write lease and flashes its outcome; a
** refused maintenance lease answers 503 with its sentence.
*/
Response create_backup_now(RequestContext& ctx) {
    if (!ctx.access.is_local()) throw HttpError(403, BACKUP_NOW_REFUSAL);
    const std::string back = safe_return_url(ctx.form_value("return_to"), RECOVERY_PAGE_PATH);
    nlohmann::json created;
    const auto failure = recovery_failure([&] {
        try {
            // A request that already has the write lease says so here, since the lease it holds
            // covers the backup as well.
            created = create_local_backup(ctx.config(), ctx.app().service<BundleServices>(),
                                          /*maintenance_already_held=*/ctx.write_lease != nullptr);
        } catch (const MaintenanceBusy& busy) {
            // Another maintenance operation holds the profile: not a failure of the backup.
            throw HttpError(503, busy.what());
        }
    });
    if (failure) {
        std::cerr << "Verified local backup failed: " << *failure << std::endl;
        ctx.flash("error", "Backup was not created: " + *failure);
    } else {
        // `created` is an object only on this branch; after a failure it is still null, and
        // calling value() on null throws.
        ctx.flash("success", "Created and verified " + created.value("filename", "") + " (" +
                                 filters::file_size(created.value("size_bytes", 0)) +
                                 "). Click its name below to download it.");
    }
    return ctx.redirect(back);
}

}  // namespace

// Only the POST carries the local-only option. The page itself opens for other callers too, with
// `local_owner` false in its view, and the download makes its own check so that it can choose
// between two sentences.
void register_recovery_page(web::Blueprint& ledger) {
    ledger.get("/settings/recovery", "recovery", recovery);
    ledger.get("/settings/recovery/backups/download", "download_backup", download_backup);
    ledger.post("/settings/recovery/backups", "create_backup_now", create_backup_now,
                {.local_only = true, .local_only_refusal = BACKUP_NOW_REFUSAL});
}

}  // namespace quorvanta::backup
