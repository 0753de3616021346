/*
 * Takes an update of the packaged edition from the check to the start of its installer. The check
 * keeps the raw manifest and signature in the status, staging decodes them, fetches the installer
 * and writes the files followed by a record, and the launch acts on that record, possibly in a
 * later process. Each stage runs validated_manifest over the raw bytes again rather than relying
 * on the stage before. Staging holds a process-wide mutex throughout, while a plain check and the
 * launch do not take it.
 */
#include "updates/packaged/packaged_updates.hpp"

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
#include "updates/packaged/packaged_manifest.hpp"
#include "updates/release_archive.hpp"
#include "updates/release_version.hpp"
#include "updates/update_error.hpp"
#include "updates/update_state.hpp"

namespace quorvanta::updates::packaged {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The record lies directly in the data folder, the manifest and signature in its downloads folder
// next to the installer. Staging and launch share these names, so a change here orphans whatever
// is already staged.
constexpr const char* PENDING_RECORD = "pending-installer.json";
constexpr const char* PENDING_MANIFEST = "pending-manifest.json";
constexpr const char* PENDING_SIGNATURE = "pending-manifest.sig";

std::mutex& download_mutex() {
    // One download of this edition per process: the mutex lives as long as the process does.
    static std::mutex mutex;
    return mutex;
}

// One setting bounds both the size a manifest may declare and the bytes the installer download may
// read.
std::int64_t max_installer_bytes(const Config& config) {
    return config.integer("PACKAGED_INSTALLER_MAX_DOWNLOAD_BYTES");
}

// Keeps the sentence but changes the type, because callers such as public_update_status catch
// PackagedUpdateError.
json read_state(const fs::path& path) {
    try {
        return read_json(path, PACKAGED_STATE_LIMIT);
    } catch (const UpdateError& error) {
        throw PackagedUpdateError(error.what());
    }
}

// Writes `bytes` to `folder/name` through an owner-only sibling renamed into place.
void write_private(const fs::path& folder, const std::string& name, std::string_view bytes) {
    // The folder has to exist first, since the temporary sibling is created inside it.
    make_private_folder(folder);
    std::ostringstream temporary;
    // Process and thread id keep two simultaneous writers of the same file from sharing one
    // temporary sibling.
    temporary << "." << name << "." << ::getpid() << "." << std::this_thread::get_id() << ".tmp";
    posix_file::replace_file(folder / name, bytes, {.temporary_name = temporary.str()});
    ::chmod((folder / name).c_str(), 0600);
}

// Parsed versions are compared, because as text 1.10.0 would sort before 1.9.0. An equal version
// is not newer, and an unreadable one throws UpdateError.
bool newer_than_running(const Config& config, const std::string& version) {
    return parse_version(version) > parse_version(config.str("APPLICATION_VERSION"));
}

// The explicit nulls replace the version and manifest that an earlier check may have left in the
// merged status.
json up_to_date() {
    return {{"state", "up_to_date"},
            {"message", "Quorvanta is up to date."},
            {"available_version", nullptr},
            {"available", nullptr},
            {"last_checked_at", utc_now()}};
}

std::string read_whole(const fs::path& path) {
    std::error_code ec;
    // symlink_status looks at the entry itself, so a link is refused like a missing file. These
    // cases share the signature sentence because without the exact bytes there is nothing to
    // verify.
    if (!fs::is_regular_file(fs::symlink_status(path, ec))) {
        throw PackagedUpdateError("The Windows update manifest signature is invalid.");
    }
    try {
        return read_state_bytes(path, PACKAGED_STATE_LIMIT);
    } catch (const UpdateError&) {
        throw PackagedUpdateError("The Windows update manifest signature is invalid.");
    }
}

json check(const Config& config, const Channel& channel) {
    const std::string manifest = channel_download(config, channel.manifest_url, MANIFEST_LIMIT);
    const std::string signature = channel_download(config, channel.signature_url, SIGNATURE_LIMIT);
    const ReleaseManifest release = validated_manifest(
        manifest, signature, config.path("UPDATE_PUBLIC_KEY_PATH"), max_installer_bytes(config));
    // The comparison comes after validation, so a version is believed only once its manifest has
    // passed the signature check.
    if (!newer_than_running(config, release.version)) return write_status(config, up_to_date());
    // Both byte strings are stored as hexadecimal because JSON text cannot hold arbitrary bytes.
    // The parsed object alone would not do for a later check: writing it out again may change
    // spacing or member order, and the signature covers the exact bytes.
    return write_status(config, {{"state", "available"},
                                 {"message", "Quorvanta " + release.version + " is available."},
                                 {"available_version", release.version},
                                 {"published_at", release.object["published_at"]},
                                 {"available",
                                  {{"manifest", release.object},
                                   {"manifest_raw", crypto::hex(manifest)},
                                   {"signature", crypto::hex(signature)}}},
                                 {"last_checked_at", utc_now()}});
}

// The bytes of lowercase hexadecimal text, or false.
bool from_hex(const json& value, std::string& out) {
    if (!value.is_string()) return false;
    const std::string text = value.get<std::string>();
    if (text.size() % 2 != 0) return false;
    out.clear();
    for (std::size_t i = 0; i < text.size(); i += 2) {
        // Each digit shifts the earlier one up by four bits: for "7b", 7 becomes 112, and adding
        // 11 gives 123, the character "{".
        int byte = 0;
        for (char c : text.substr(i, 2)) {
            byte <<= 4;
            if (c >= '0' && c <= '9') {
                byte |= c - '0';
            } else if (c >= 'a' && c <= 'f') {
                byte |= c - 'a' + 10;
            } else {
                return false;
            }
        }
        out.push_back(static_cast<char>(byte));
    }
    return true;
}

}  // namespace

json check_for_update(const Config& config) {
    const Channel channel = trusted_channel(config);
    try {
        return check(config, channel);
    } catch (const PackagedUpdateError& error) {
        // Only the state, message and time are given, so values merged in by an earlier check are
        // not reset here. The original exception then goes on to the caller.
        write_status(
            config,
            {{"state", "error"}, {"message", error.what()}, {"last_checked_at", utc_now()}});
        throw;
    }
}

json download_and_stage_update(const Config& config) {
    // Taken before the check, so a second caller waits for the whole staging and then runs a check
    // of its own.
    std::lock_guard<std::mutex> guard(download_mutex());
    const json status = check_for_update(config);
    if (status.value("state", "") == "up_to_date") return status;
    const json available = status.value("available", json());
    if (!available.is_object()) {
        throw PackagedUpdateError("No trusted Quorvanta Windows update is available.");
    }
    std::string manifest;
    std::string signature;
    if (!from_hex(available.value("manifest_raw", json()), manifest) ||
        !from_hex(available.value("signature", json()), signature)) {
        throw PackagedUpdateError("The staged update metadata is invalid.");
    }
    // The bytes have been through the status, so they are verified again. From here on the
    // address, size and digest come from this result, not from the parsed copy in the status.
    const ReleaseManifest release = validated_manifest(
        manifest, signature, config.path("UPDATE_PUBLIC_KEY_PATH"), max_installer_bytes(config));
    // The configured maximum limits the transfer; the exact size is compared afterwards, ahead of
    // the costlier digest.
    const std::string installer = channel_download(
        config, release.installer_url, static_cast<std::size_t>(max_installer_bytes(config)));
    if (static_cast<std::int64_t>(installer.size()) != release.installer_size) {
        throw PackagedUpdateError("The Windows installer size did not match its signed manifest.");
    }
    if (crypto::sha256_hex(installer) != release.installer_sha256) {
        throw PackagedUpdateError("The Windows installer did not match its signed digest.");
    }
    const fs::path downloads = data_path(config, "downloads");
    // The installer reaches the disk only after its size and digest have matched in memory.
    write_private(downloads, release.installer_name, installer);
    write_private(downloads, PENDING_MANIFEST, manifest);
    write_private(downloads, PENDING_SIGNATURE, signature);
    // Written last, so a fresh record appears only once the files it relies on are in place. It
    // keeps the version as the manifest spells it, and the launch normalises it before comparing.
    atomic_json(data_path(config, PENDING_RECORD), {{"schema", SCHEMA},
                                                    {"version", release.object["version"]},
                                                    {"installer", release.installer_name},
                                                    {"staged_at", utc_now()}});
    return write_status(config, {{"state", "staged"},
                                 {"message", "Quorvanta " + release.version +
                                                 " is verified and ready. It will install the "
                                                 "next time Quorvanta starts."},
                                 {"available_version", release.version}});
}

json public_update_status(const Config& config) {
    // Every member is present from the start, so the page gets the same set of keys whatever the
    // status file holds.
    json out = {
        {"state", nullptr},
        {"message", nullptr},
        {"installed_version", config.str("APPLICATION_VERSION")},
        {"available_version", nullptr},
        {"last_checked_at", nullptr},
        {"published_at", nullptr},
        {"repository", "Ostrevin signed Windows releases"},
        {"automatic", config.flag("UPDATE_CHECK_ENABLED")},
    };
    const fs::path path = data_path(config, "status.json");
    std::error_code ec;
    // A dangling link still counts as existing here, so it goes on to the read instead of being
    // reported as never checked.
    if (!fs::exists(fs::symlink_status(path, ec))) {
        out["state"] = "not_checked";
        out["message"] = "Quorvanta has not checked for Windows updates yet.";
        return out;
    }
    try {
        const json status = read_state(path);
        // Only these keys are passed on; the stored manifest and signature bytes stay out of the
        // result.
        for (const char* key :
             {"state", "message", "available_version", "last_checked_at", "published_at"}) {
            if (status.contains(key)) out[key] = status[key];
        }
    } catch (const PackagedUpdateError& error) {
        // The read fails before anything is copied, so the remaining status members are still
        // null.
        out["state"] = "error";
        out["message"] = error.what();
    }
    return out;
}

bool launch_pending_installer(const Config& config, InstallerStarter& starter) {
    const fs::path record_path = data_path(config, PENDING_RECORD);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(record_path, ec))) return false;
    const json record = read_state(record_path);
    const json version_value = record.value("version", json());
    std::string pending_version;
    bool newer = false;
    try {
        // Thrown as UpdateError so that the catch below converts it together with the refusals of
        // parse_version.
        if (!version_value.is_string()) throw UpdateError("The release has an invalid version.");
        pending_version = parse_version(version_value.get<std::string>()).text();
        newer = newer_than_running(config, pending_version);
    } catch (const UpdateError& error) {
        throw PackagedUpdateError(error.what());
    }
    // With 1.4.2 staged and 1.4.1 running, the launch continues below. Once 1.4.2 itself runs, the
    // versions are equal and the record is cleared.
    if (!newer) {
        // The installer has done its work, or the record is stale.
        fs::remove(record_path);
        write_status(config, up_to_date());
        return false;
    }

    const fs::path downloads = data_path(config, "downloads");
    const ReleaseManifest release = validated_manifest(
        read_whole(downloads / PENDING_MANIFEST), read_whole(downloads / PENDING_SIGNATURE),
        config.path("UPDATE_PUBLIC_KEY_PATH"), max_installer_bytes(config));
    // Both sides are normalised, so two spellings of the same version do not count as a mismatch.
    if (release.version != pending_version) {
        throw PackagedUpdateError("The pending installer version does not match its manifest.");
    }
    if (record.value("installer", json()) != json(release.installer_name)) {
        throw PackagedUpdateError("The pending installer name does not match its manifest.");
    }
    // The path uses the name from the verified manifest; the record's name was only compared with
    // it.
    const fs::path installer = downloads / release.installer_name;
    // A link in place of the installer is refused. When the size cannot be read, file_size returns
    // its largest value, which becomes -1 here and cannot equal a declared size of at least 1.
    if (!is_regular_file(fs::symlink_status(installer, ec)) ||
        static_cast<std::int64_t>(fs::file_size(installer, ec)) != release.installer_size || ec) {
        throw PackagedUpdateError("The pending Windows installer is missing or incomplete.");
    }
    // Hashes the file as it now lies on disk, since it may have changed in the time between
    // staging and this start.
    if (file_sha256(installer) != release.installer_sha256) {
        throw PackagedUpdateError("The pending Windows installer changed after verification.");
    }
    try {
        starter.start(installer, INSTALLER_ARGUMENTS);
    } catch (const std::exception&) {
        const char* sentence = "The verified Windows installer could not start.";
        // The record and the staged files remain, so the next launch goes through the same checks
        // and tries again.
        write_status(config, {{"state", "error"}, {"message", sentence}});
        throw PackagedUpdateError(sentence);
    }
    // The record is not removed at this point, because a started installer has not yet finished.
    // The branch for versions that are not newer removes it on a later start.
    write_status(config, {{"state", "installing"},
                          {"message", "Installing Quorvanta " + pending_version + "\u2026"},
                          {"available_version", pending_version}});
    return true;
}

}  // namespace quorvanta::updates::packaged
