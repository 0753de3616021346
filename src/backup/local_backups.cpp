/*
 * Finds backup bundles in a table of source folders, lists them, and turns a selector back into a
 * file path. list_local_backups builds each selector as "key:filename"; _resolve_selector takes
 * that text apart and checks it afresh, since the file may have gone or expired in between.
 * Portable imports have a limited life: listing clears out expired ones, and resolving one that is
 * too old deletes it and refuses. Other functions here choose the lock and scratch paths from the
 * configuration and reword a path for display on Windows.
 */
#include "backup/local_backups.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "backup/bundle_format.hpp"
#include "core/config.hpp"
#include "core/text.hpp"
#include "shell/path_safety.hpp"

namespace quorvanta::backup {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view CHOOSE_LISTED = "Choose a listed Quorvanta backup.";
constexpr std::string_view NO_LONGER_AVAILABLE = "The selected backup is no longer available.";
// The host name under which Windows shows the file systems of WSL distributions.
constexpr std::string_view WSL_NETWORK_HOST = "wsl.localhost";

// The result points into BACKUP_SOURCES, so the caller does not own it; null means an unknown key,
// which _resolve_selector refuses.
const BackupSource* find_source(std::string_view key) {
    for (const BackupSource& source : BACKUP_SOURCES) {
        if (source.key == key) return &source;
    }
    return nullptr;
}

// The modification time of the entry itself (never a link's target), or none.
std::optional<clock::TimePoint> modified_at(const fs::path& path) {
    struct stat status;
    if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
    return clock::TimePoint(std::chrono::duration_cast<clock::TimePoint::duration>(
        std::chrono::seconds(status.st_mtim.tv_sec) +
        std::chrono::nanoseconds(status.st_mtim.tv_nsec)));
}

// A file exactly as old as the limit is still kept, and one dated in the future counts as fresh
// because the difference is negative.
bool is_expired(clock::TimePoint modified, clock::TimePoint now) {
    return now - modified > std::chrono::seconds(PORTABLE_IMPORT_TTL_SECONDS);
}

std::string backslashes(std::string text) {
    std::replace(text.begin(), text.end(), '/', '\\');
    return text;
}

}  // namespace

fs::path backup_source_folder(const Config& config, const BackupSource& source) {
    // Only the portable source has a fallback folder, used when its key is not configured.
    if (source.key == "portable" && !config.has(std::string(source.config_key))) {
        return config.path("RESTORE_WORK_DIR") / "portable-imports";
    }
    return config.path(std::string(source.config_key));
}

// A blank setting counts as unset, and the lock then sits beside the database: /data/app.db gives
// /data/maintenance.lock. Code that takes the lease has to use this same path, or two holders
// would not shut each other out.
fs::path _maintenance_lock_path(const Config& config) {
    const std::string configured = text::trim(config.str("MAINTENANCE_LOCK_PATH"));
    if (!configured.empty()) return shell::absolute_user_path(configured);
    return config.path("DATABASE").parent_path() / "maintenance.lock";
}

// The first setting that is not blank wins: the managed folder itself, then "scratch" inside
// DATA_DIR, then "scratch" beside the database.
fs::path _scratch_root(const Config& config) {
    if (!text::trim(config.str("MANAGED_SCRATCH_DIR")).empty()) {
        return config.path("MANAGED_SCRATCH_DIR");
    }
    if (!text::trim(config.str("DATA_DIR")).empty()) return config.path("DATA_DIR") / "scratch";
    return config.path("DATABASE").parent_path() / "scratch";
}

void remove_expired_portable_imports(const Config& config, clock::TimePoint now) {
    // The source is picked by its position, so the order of BACKUP_SOURCES matters: moving its
    // entries would aim this deletion at another folder.
    const fs::path folder = backup_source_folder(config, BACKUP_SOURCES[4]);
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        const fs::path entry = it->path();
        const fs::file_status status = fs::symlink_status(entry, ec);
        if (ec) continue;
        // Links go whatever their age; removing one deletes the link and leaves its target.
        // Folders and other kinds of entry stay.
        if (fs::is_symlink(status)) {
            fs::remove(entry, ec);
        } else if (fs::is_regular_file(status)) {
            const auto modified = modified_at(entry);
            if (modified && is_expired(*modified, now)) fs::remove(entry, ec);
        }
    }
}

std::vector<nlohmann::json> list_local_backups(const Config& config, std::size_t limit,
                                               clock::TimePoint now) {
    remove_expired_portable_imports(config, now);
    std::vector<nlohmann::json> rows;
    for (const BackupSource& source : BACKUP_SOURCES) {
        // Queued bundles are not offered in the list, and backup_download_path refuses them too,
        // though _resolve_selector itself accepts the key.
        if (source.key == "queued") continue;
        std::error_code ec;
        fs::directory_iterator it(backup_source_folder(config, source), ec);
        // A source folder that is missing or cannot be read is passed over, so the other sources
        // are still listed.
        if (ec) continue;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            const fs::path entry = it->path();
            const std::string filename = entry.filename().string();
            if (!is_bundle_name(filename)) continue;
            struct stat status;
            // lstat looks at the entry itself, so a link is left out even when it leads to a real
            // bundle.
            if (::lstat(entry.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
            const auto modified = modified_at(entry);
            if (!modified) continue;
            rows.push_back({{"selector", std::string(source.key) + ":" + filename},
                            {"filename", filename},
                            {"source", source.key},
                            {"source_label", source.label},
                            {"size_bytes", static_cast<std::int64_t>(status.st_size)},
                            {"modified_at", clock::iso_utc(*modified)}});
        }
    }
    // Stable, so that equal times keep the source order.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const nlohmann::json& a, const nlohmann::json& b) {
                         // Compares the formatted UTC times as text, newest first, which relies on
                         // clock::iso_utc giving strings that sort in time order. Cutting to the
                         // limit comes after this, so the oldest rows are the ones dropped.
                         return a["modified_at"].get_ref<const std::string&>() >
                                b["modified_at"].get_ref<const std::string&>();
                     });
    if (rows.size() > limit) rows.resize(limit);
    return rows;
}

ResolvedBackup _resolve_selector(const Config& config, std::string_view selector,
                                 clock::TimePoint now) {
    // Splits at the first colon, so "portable:a.zip" gives the key "portable" and the name
    // "a.zip"; a further colon would stay in the name.
    const auto colon = selector.find(':');
    if (colon == std::string_view::npos) throw BackupError(std::string(CHOOSE_LISTED));
    const std::string_view key = selector.substr(0, colon);
    const std::string filename(selector.substr(colon + 1));
    const BackupSource* source = find_source(key);
    const fs::path name(filename);
    // With both kinds of slash and the dot names refused, the name is a single path component and
    // cannot lead out of the folder it is joined to.
    if (!source || filename.empty() || filename.find('/') != std::string::npos ||
        filename.find('\\') != std::string::npos || filename == "." || filename == "..") {
        throw BackupError(std::string(CHOOSE_LISTED));
    }
    if (!is_bundle_name(filename)) {
        throw BackupError("The selected file is not a recognized Quorvanta backup name.");
    }
    std::error_code ec;
    // Links in the folder's own path are resolved here, but the joined file name is not, so the
    // lstat below can still see and refuse a link in that last place.
    const fs::path folder = fs::weakly_canonical(backup_source_folder(config, *source), ec);
    const fs::path candidate = folder / name;
    if (ec || !lies_within(candidate.lexically_normal(), folder) || candidate == folder) {
        throw BackupError("The selected backup is outside its recovery directory.");
    }
    struct stat status;
    if (::lstat(candidate.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        throw BackupError(std::string(NO_LONGER_AVAILABLE));
    }
    if (source->key == "portable") {
        const auto modified = modified_at(candidate);
        if (!modified) throw BackupError(std::string(NO_LONGER_AVAILABLE));
        // The age is checked again because an import may pass its limit after it was listed. The
        // refusal stands whether or not the removal succeeds.
        if (is_expired(*modified, now)) {
            fs::remove(candidate, ec);
            throw BackupError(
                "That decrypted portable profile expired after 24 hours. Import it again.");
        }
    }
    return {std::string(source->key), std::string(source->label), candidate};
}

fs::path backup_download_path(const Config& config, std::string_view selector) {
    ResolvedBackup resolved = _resolve_selector(config, selector);
    if (resolved.source == "queued") throw BackupError(std::string(CHOOSE_LISTED));
    return resolved.path;
}

std::string backup_display_path(std::string_view path,
                                const std::optional<std::string>& wsl_distribution) {
    const std::string text(path);
    // A drive path or one starting with two backslashes is in Windows form already and needs only
    // its slashes turned.
    const bool drive = text.size() >= 3 && std::isalpha(static_cast<unsigned char>(text[0])) &&
                       text[1] == ':' && (text[2] == '/' || text[2] == '\\');
    if (drive || text.starts_with("\\\\")) return backslashes(text);
    std::string distribution;
    if (wsl_distribution) {
        distribution = *wsl_distribution;
    } else if (const char* name = std::getenv("WSL_DISTRO_NAME")) {
        distribution = name;
    }
    // Without a distribution name there is no WSL to translate for, so the path is returned
    // unchanged, as is a relative one.
    if (distribution.empty() || !text.starts_with("/")) return text;
    // /mnt/<letter> or /mnt/<letter>/<rest>: the Windows drive itself.
    if (text.size() >= 6 && text.starts_with("/mnt/") &&
        std::isalpha(static_cast<unsigned char>(text[5])) && (text.size() == 6 || text[6] == '/')) {
        const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(text[5])));
        const std::string rest = text.size() > 7 ? text.substr(7) : "";
        return std::string(1, letter) + ":\\" + backslashes(rest);
    }
    // The leading slash is dropped because the separator is already added: with the distribution
    // "Ubuntu", /home/a.zip becomes \\wsl.localhost\Ubuntu\home\a.zip. A path such as /mnt/data
    // also comes here, as "data" is not a single drive letter.
    return "\\\\" + std::string(WSL_NETWORK_HOST) + "\\" + distribution + "\\" +
           backslashes(text.substr(1));
}

}  // namespace quorvanta::backup
