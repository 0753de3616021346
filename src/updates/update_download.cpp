/*
 * Fetches the accepted release, proves it is the announced one, unpacks it and records it as
 * pending. An installation marked as packaged takes its own route; otherwise the whole sequence
 * runs under the update mutex and an UpdateLock. Each refusal is an UpdateError, whose sentence is
 * put in the status file before it goes on to the caller. pending.json is written only after the
 * archive has been staged, so an interrupted run does not announce a half-unpacked tree.
 */
#include "updates/update_download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/posix_file.hpp"
#include "updates/packaged/packaged_updates.hpp"
#include "updates/release_archive.hpp"
#include "updates/release_check.hpp"
#include "updates/release_version.hpp"
#include "updates/update_error.hpp"
#include "updates/update_state.hpp"

namespace quorvanta::updates {

namespace {

namespace fs = std::filesystem;

// The archive written to downloads/{asset name} through an owner-only temporary sibling.
fs::path save_download(const Config& config, const std::string& asset_name,
                       const std::string& bytes) {
    const fs::path folder = data_path(config, "downloads");
    make_private_folder(folder);
    const fs::path target = folder / asset_name;
    // The process and thread numbers keep two writers of the same asset from sharing one temporary
    // file.
    std::ostringstream temporary;
    temporary << "." << asset_name << "." << ::getpid() << "." << std::this_thread::get_id()
              << ".tmp";
    posix_file::replace_file(target, bytes, {.temporary_name = temporary.str()});
    ::chmod(target.c_str(), 0600);
    return target;
}

nlohmann::json download_and_stage(const Config& config) {
    const nlohmann::json status = check_for_update(config);
    if (status.value("state", "") == "up_to_date") return status;
    const nlohmann::json available = status.value("available", nlohmann::json());
    // A missing `available` reads as null and is refused here, before anything is downloaded.
    if (!available.is_object() || !available.value("version", nlohmann::json()).is_string()) {
        throw UpdateError("No trusted Quorvanta update is available.");
    }
    const std::string version_text = available["version"].get<std::string>();
    const ReleaseVersion version = parse_version(version_text);
    // With 1.4.0 blocked, 1.3.9 and 1.4.0 are refused and 1.4.1 goes ahead. Without a blocked
    // version the test is skipped.
    const nlohmann::json blocked = status.value("blocked_version", nlohmann::json());
    if (blocked.is_string() && !blocked.get<std::string>().empty() &&
        version <= parse_version(blocked.get<std::string>())) {
        throw UpdateError("Quorvanta " + version_text +
                          " previously failed its startup health check. A newer release is "
                          "required before automatic updates resume.");
    }

    const std::string token = github_token(config);
    // With a token the asset is requested through its API address, without one through its web
    // address.
    const std::string address = available.value(token.empty() ? "asset_url" : "asset_api_url", "");
    const auto limit = static_cast<std::size_t>(config.integer("UPDATE_MAX_DOWNLOAD_BYTES"));
    const FetchedBody fetched =
        request_bytes(config, address, github_headers(config, "application/octet-stream", token),
                      limit, Redirects::asset_hosts);
    // request_bytes has checked every hop against GitHub's asset hosts already; the first
    // address is GitHub's own web or API host.
    if (static_cast<std::int64_t>(fetched.body.size()) != available.value("asset_size", -1)) {
        throw UpdateError("The downloaded update size does not match the GitHub release.");
    }
    const std::string sha256 = crypto::sha256_hex(fetched.body);
    if (sha256 != available.value("sha256", "")) {
        throw UpdateError("The downloaded update does not match GitHub's SHA-256 digest.");
    }

    const std::string asset_name = available.value("asset_name", "");
    const fs::path archive = save_download(config, asset_name, fetched.body);
    // For version 1.4.0 and a digest starting 0a1b2c3d4e5f the folder is "1.4.0-0a1b2c3d4e5f", so
    // a different archive under the same version normally gets another folder.
    const std::string stage = version.text() + "-" + sha256.substr(0, 12);
    // Unpacks the bytes in memory that were just hashed, not the saved file, so a change to that
    // file cannot reach the staged tree.
    stage_archive(fetched.body,
                  {.version = version,
                   .public_key = config.path("UPDATE_PUBLIC_KEY_PATH"),
                   .max_unpacked_bytes =
                       static_cast<std::uintmax_t>(config.integer("UPDATE_MAX_UNPACKED_BYTES"))},
                  data_path(config, "staged"), stage);
    const nlohmann::json pending = {{"schema", UPDATE_SCHEMA},
                                    {"version", version.text()},
                                    {"tag", available.value("tag", "")},
                                    {"sha256", sha256},
                                    {"stage", stage},
                                    {"staged_at", utc_now()}};
    // This file makes the update count as staged, so it comes after the unpacking has succeeded.
    atomic_json(data_path(config, "pending.json"), pending);
    std::error_code ec;
    // The error is ignored on purpose: a leftover archive does not undo an update that is already
    // staged.
    fs::remove(archive, ec);
    return write_status(config,
                        {{"state", "staged"},
                         {"message", "Quorvanta " + version_text +
                                         " is verified and ready. It will install the next time "
                                         "the application starts."},
                         {"available_version", version_text},
                         {"staged", pending}});
}

}  // namespace

nlohmann::json download_and_stage_update(const Config& config) {
    // Decided before the mutex and the lock are taken. The packaged error type is turned into
    // UpdateError so that callers catch a single type; its sentence is not written to the status
    // here.
    if (config.flag("PACKAGED_INSTALL")) {
        try {
            return packaged::download_and_stage_update(config);
        } catch (const PackagedUpdateError& error) {
            throw UpdateError(error.what());
        }
    }
    // The mutex comes first and the UpdateLock second, and both are still held while a refusal is
    // recorded below. The lock is taken outside the try, so failing to get it writes no error
    // status from here.
    std::lock_guard<std::mutex> guard(update_mutex());
    const UpdateLock lock(config);
    try {
        // Only an UpdateError is recorded below; other exceptions pass through unrecorded, and
        // run_checker_round writes its own sentence for them.
        return download_and_stage(config);
    } catch (const UpdateError& error) {
        write_status(
            config,
            {{"state", "error"}, {"message", error.what()}, {"last_checked_at", utc_now()}});
        throw;
    }
}

}  // namespace quorvanta::updates
