/*
 * Turns form posts into portable profile exports and imports and into a queued or cancelled
 * restore. Each handler refuses a request that is not local, does its work, leaves a flash message
 * and redirects to the recovery page; a successful export answers with the file instead. Export,
 * import and queuing work inside recovery_failure, which gives back a message on failure. Export
 * and import keep the paths they create outside it, so that a failure can be tidied up. An
 * imported profile ends as a decrypted bundle that still has to be queued.
 */
#include "backup/restore/recovery_actions.hpp"

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>

#include "backup/backup_inspection.hpp"
#include "backup/bundle_format.hpp"
#include "backup/local_backups.hpp"
#include "backup/recovery/recovery_errors.hpp"
#include "backup/restore/portable_profile.hpp"
#include "backup/restore/queued_restore.hpp"
#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/posix_file.hpp"
#include "core/text.hpp"
#include "ledger/imports/imports_page.hpp"
#include "shell/route_helpers.hpp"
#include "shell/storage_security.hpp"
#include "web/app.hpp"

namespace quorvanta::backup {

namespace {

namespace fs = std::filesystem;
using web::RequestContext;
using web::Response;

// The sentences are shared by the handlers and the route options, so a refusal reads the same from
// either.
constexpr const char* EXPORT_REFUSAL =
    "A portable profile can be exported only from the owner's local computer.";
constexpr const char* IMPORT_REFUSAL =
    "A portable profile can be imported only from the owner's local computer.";
constexpr const char* QUEUE_REFUSAL =
    "A restore can be prepared only from the owner's local computer.";
constexpr const char* CANCEL_REFUSAL =
    "A queued restore can be changed only from the owner's local computer.";

// The query must already be encoded. The query backup=x and the fragment selected-backup give the
// page path followed by ?backup=x#selected-backup.
std::string recovery_address(std::string_view query = {}, std::string_view fragment = {}) {
    std::string address(RECOVERY_PAGE_PATH);
    if (!query.empty()) address += "?" + std::string(query);
    if (!fragment.empty()) address += "#" + std::string(fragment);
    return address;
}

// Throws, so a handler that calls it first has changed nothing when it refuses.
void require_local(const RequestContext& ctx, const char* refusal) {
    if (!ctx.access.is_local()) throw HttpError(403, refusal);
}

// "YYYY-MM-DD_HH-MM-SS-mmm" of the local time now.
std::string local_stamp() {
    const auto now = clock::now();
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    // Both parts come from one clock reading, so they belong together: 5045 ms gives second 5 and
    // the ending 045.
    const std::time_t seconds = static_cast<std::time_t>(millis / 1000);
    std::tm local{};
    localtime_r(&seconds, &local);
    // The stamp takes 23 characters and a terminator. Local time repeats when clocks go back, so
    // callers add random hex to the name.
    char stamp[40];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d_%02d-%02d-%02d-%03d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(millis % 1000));
    return stamp;
}

fs::path private_folder(RequestContext& ctx, const fs::path& folder) {
    return shell::ensure_private_directory(ctx.app().service<shell::PrivateStoragePlatform>(),
                                           folder);
}

// The exported file, deleted when its answer has been sent or abandoned.
struct ExportedFile {
    fs::path path;
    explicit ExportedFile(fs::path file) : path(std::move(file)) {}
    // A copy would delete the file on its own destruction, while the other object still needed it.
    ExportedFile(const ExportedFile&) = delete;
    ExportedFile& operator=(const ExportedFile&) = delete;
    // Uses error_code because a destructor must not throw; a file already gone is not an error.
    ~ExportedFile() {
        std::error_code ec;
        fs::remove(path, ec);
        if (ec) {
            std::cerr << "Could not remove temporary portable export " << path.string() << ": "
                      << ec.message() << std::endl;
        }
    }
};

Response send_and_delete(const fs::path& path) {
    // Copies of the stream closure share this owner, so the file is deleted when the last of them
    // goes, whether or not the body was sent.
    auto file = std::make_shared<ExportedFile>(path);
    Response response;
    response.set_header("Content-Type", "application/octet-stream");
    response.set_header("Content-Disposition",
                        "attachment; filename=\"" + path.filename().string() + "\"");
    response.stream = [file](const web::BodyWriter& write) {
        // file_digest serves as a block reader here; its digest is dropped.
        file_digest(file->path, [&](std::string_view block) { write(block); });
    };
    return response;
}

Response export_portable_profile(RequestContext& ctx) {
    require_local(ctx, EXPORT_REFUSAL);
    const std::string back = recovery_address({}, "portable-profile");
    const std::string password = ctx.form_value("migration_password").value_or("");
    if (password != ctx.form_value("migration_password_confirm").value_or("")) {
        ctx.flash("error", "The migration passwords do not match.");
        return ctx.redirect(back);
    }
    const Config& config = ctx.config();
    // Set inside the work and read after it: if it is still empty, no export was started and there
    // is nothing to remove.
    fs::path destination;
    const auto failure = recovery_failure([&] {
        const fs::path folder = private_folder(ctx, config.path("RESTORE_WORK_DIR") / "portable");
        destination = folder / ("quorvanta-profile_" + local_stamp() + "-" + crypto::random_hex(4) +
                                ".quorvanta");
        create_portable_profile(ctx.app().service<BundleServices>(), config.path("DATABASE"),
                                config.path("RECEIPT_DIR"), destination, password,
                                _scratch_root(config));
    });
    if (failure) {
        if (!destination.empty()) {
            std::error_code ec;
            fs::remove(destination, ec);
            if (ec) {
                std::cerr << "Could not remove temporary portable export " << destination.string()
                          << ": " << ec.message() << std::endl;
            }
        }
        ctx.flash("error", *failure);
        return ctx.redirect(back);
    }
    return send_and_delete(destination);
}

// Judges the name alone and ignores case: Profile.QUORVANTA passes, profile.quorvanta.zip does
// not.
bool has_portable_extension(const std::string& name) {
    const std::string lower = text::ascii_lower(name);
    return lower.ends_with(".quorvanta") || lower.ends_with(".tovrel");
}

// Moves (or, across file systems, copies in blocks) the streamed upload to `target`, mode 0600.
void save_upload(const web::UploadedFile& upload, const fs::path& target) {
    if (upload.saved_to) {
        std::error_code ec;
        // Only a move between file systems goes on to the copy; another error throws. A rename
        // keeps the upload's mode, so it is narrowed afterwards, while the copy is created with
        // 0600.
        fs::rename(*upload.saved_to, target, ec);
        if (!ec) {
            fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
            return;
        }
        if (ec != std::errc::cross_device_link) throw fs::filesystem_error("save upload", ec);
        posix_file::Fd out =
            posix_file::open_file(target, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
        file_digest(*upload.saved_to,
                    [&](std::string_view block) { posix_file::write_all(out, block, target); });
        out.close(target);
        return;
    }
    posix_file::Fd out =
        posix_file::open_file(target, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    posix_file::write_all(out, upload.content, target);
    out.close(target);
}

Response import_portable_profile(RequestContext& ctx) {
    require_local(ctx, IMPORT_REFUSAL);
    const std::string back = recovery_address({}, "portable-profile");
    const auto& files = ctx.files();
    const auto upload = files.find("portable_profile");
    // Browsers send a file field with an empty name when nothing was chosen.
    if (upload == files.end() || upload->second.filename.empty()) {
        ctx.flash("error", "Choose a Quorvanta portable profile.");
        return ctx.redirect(back);
    }
    // The client's name serves only these checks; the upload is stored under a random name.
    if (!has_portable_extension(ledger::safe_upload_filename(upload->second.filename))) {
        ctx.flash("error",
                  "Portable profile files use the .quorvanta extension (.tovrel files from before "
                  "the rename are also accepted).");
        return ctx.redirect(back);
    }
    const Config& config = ctx.config();
    const std::string password = ctx.form_value("migration_password").value_or("");
    // encrypted is set before the upload is saved, so a partly saved file is removed too.
    // decrypted is set after decryption returned, so it names a finished bundle.
    fs::path encrypted, decrypted;
    const auto failure = recovery_failure([&] {
        const fs::path work = private_folder(ctx, config.path("RESTORE_WORK_DIR") / "portable");
        const fs::path inbox = private_folder(ctx, backup_source_folder(config, BACKUP_SOURCES[4]));
        encrypted = work / ("upload-" + crypto::random_hex(12) + ".quorvanta");
        save_upload(upload->second, encrypted);
        const fs::path target =
            inbox / ("quorvanta_" + local_stamp() + "-" + crypto::random_hex(4) + ".zip");
        const BundleServices& services = ctx.app().service<BundleServices>();
        decrypt_portable_profile(services, encrypted, target, password, _scratch_root(config));
        decrypted = target;
        // Refuses an unfit profile at import, and its decrypted bundle is then removed below.
        // queue_restore runs the same check again, as the live data can change in between.
        validate_restore_profile(ctx.db(), *services.platform, decrypted, _scratch_root(config));
    });
    // The encrypted upload never outlives its request.
    if (!encrypted.empty()) best_effort_unlink(encrypted);
    if (failure) {
        if (!decrypted.empty()) best_effort_unlink(decrypted);
        ctx.flash("error", *failure);
        return ctx.redirect(back);
    }
    ctx.flash("success",
              "Portable profile decrypted and passed its integrity and isolated-start checks. "
              "Review it below before queuing a restore.");
    // The selector joins the source portable and the new file name with a colon, and is encoded
    // because it goes into a query.
    return ctx.redirect(
        recovery_address("backup=" + web::url_encode("portable:" + decrypted.filename().string()),
                         "selected-backup"));
}

Response queue_recovery(RequestContext& ctx) {
    require_local(ctx, QUEUE_REFUSAL);
    const std::string selector = ctx.form_value("backup").value_or("");
    // Keeps the chosen backup in the address, so a refused form returns to the same selection.
    const auto refuse = [&](const char* sentence) {
        ctx.flash("error", sentence);
        return ctx.redirect(
            recovery_address("backup=" + web::url_encode(selector), "selected-backup"));
    };
    // Outer blanks are forgiven but case is not: RESTORE with a trailing space passes, restore
    // does not.
    if (text::trim(ctx.form_value("confirmation").value_or("")) != "RESTORE") {
        return refuse("Type RESTORE exactly to confirm the recovery request.");
    }
    if (ctx.form_value("acknowledge").value_or("") != "yes") {
        return refuse("Confirm that current data will be replaced at the next restart.");
    }
    // Still null after a failure, so only the success branch reads it.
    nlohmann::json inspection;
    const auto failure = recovery_failure([&] {
        inspection =
            queue_restore(ctx.db(), ctx.config(), ctx.app().service<BundleServices>(), selector);
    });
    if (failure) {
        ctx.flash("error", *failure);
    } else {
        ctx.flash("success", inspection.value("filename", "") +
                                 " passed its restore drill and is queued. Restart Quorvanta to "
                                 "apply it.");
    }
    return ctx.redirect(recovery_address());
}

// Runs without recovery_failure, so an exception leaves the handler. The result only picks the
// sentence: the drain is ended even when no request existed.
Response cancel_recovery(RequestContext& ctx) {
    require_local(ctx, CANCEL_REFUSAL);
    const bool existed = cancel_queued_restore(ctx.config());
    ctx.flash("success", existed ? "The queued restore was cancelled. No data was changed."
                                 : "No restore was queued.");
    return ctx.redirect(recovery_address());
}

}  // namespace

void register_recovery_actions(web::Blueprint& ledger) {
    ledger.post("/settings/recovery/portable/export", "export_portable_profile",
                export_portable_profile,
                {.local_only = true,
                 .local_only_refusal = EXPORT_REFUSAL,
                 .lease = "portable profile export"});
    // The body is streamed and bounded by the named setting; save_upload accepts the upload as a
    // saved file or as bytes in memory.
    ledger.post("/settings/recovery/portable/import", "import_portable_profile",
                import_portable_profile,
                {.local_only = true,
                 .local_only_refusal = IMPORT_REFUSAL,
                 .body_limit_setting = "PORTABLE_PROFILE_MAX_BYTES",
                 .stream_body = true});
    ledger.post("/settings/recovery/queue", "queue_recovery", queue_recovery,
                {.local_only = true,
                 .local_only_refusal = QUEUE_REFUSAL,
                 .lease = "queue profile restore"});
    // A queued restore has begun a drain, and this request has to get through it; without the pass
    // the restore could not be cancelled here.
    ledger.post("/settings/recovery/cancel", "cancel_recovery", cancel_recovery,
                {.local_only = true,
                 .local_only_refusal = CANCEL_REFUSAL,
                 .lease = "cancel profile restore",
                 .drain_pass = web::DrainPass::restore_only});
}

}  // namespace quorvanta::backup
