/*
 * Decides which files and folders a whole-profile erasure covers, and writes, withdraws or detects
 * the request for it; no target is deleted here. queue_profile_erasure checks the typed
 * confirmations, has profile_erasure_manifest build the target list from fixed tables and the
 * configuration, gives each folder a quarantine name and writes the request into the data folder.
 * Each listed path has passed _safe_target, and an existing one outside the data folder also needs
 * a marker that proves ownership. The functions for paths and markers are shared with the code
 * that applies the request, so both sides derive the same names.
 */
#include "backup/erasure/profile_erasure.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include "core/crypto.hpp"
#include "core/posix_file.hpp"
#include "core/text.hpp"
#include "shell/config.hpp"
#include "shell/path_safety.hpp"
#include "shell/state_file.hpp"

namespace quorvanta::backup {

namespace {

namespace fs = std::filesystem;

// A file row with neither location is one of the database's side files, whose path is derived from
// DATABASE. The role is also the purpose an ownership marker must name, so rewording a role makes
// existing markers outside the data folder fail.
struct TargetSpec {
    const char* role;
    const char* config_key;     // a configured location, or
    const char* data_relative;  // a fixed name in the data folder
};

// Targets are listed, and later erased, in table order. The two rows without a location are the
// files SQLite keeps beside a database in WAL mode; a WAL left behind could still hold profile
// rows.
constexpr TargetSpec FILE_TARGETS[] = {
    {"database", "DATABASE", nullptr},
    {"database WAL", nullptr, nullptr},
    {"database shared memory", nullptr, nullptr},
    {"SimpleFIN credential key", "SIMPLEFIN_CREDENTIAL_KEY_PATH", nullptr},
    {"session secret", "SESSION_SECRET_PATH", nullptr},
    {"Cartwhistle connector configuration", "CARTWHISTLE_CONFIG_PATH", nullptr},
    {"update access token", "UPDATE_GITHUB_TOKEN_FILE", nullptr},
    {"backup status", "BACKUP_STATUS_PATH", nullptr},
    {"backup log", "BACKUP_LOG_PATH", nullptr},
    {"restore request", "RESTORE_REQUEST_PATH", nullptr},
    {"restore status", "RESTORE_STATUS_PATH", nullptr},
    {"SFTP backup configuration", nullptr, "backup-sftp.json"},
    {"SFTP backup credential", nullptr, "backup-sftp-password.dpapi"},
};

// Each row needs a config_key or a data_relative name, since the loop over this table has no third
// case.
constexpr TargetSpec FOLDER_TARGETS[] = {
    {"receipt originals", "RECEIPT_DIR", nullptr},
    {"dedicated browser profile", "BANK_SYNC_PROFILE_DIR", nullptr},
    {"managed browser downloads", "BANK_SYNC_DOWNLOAD_DIR", nullptr},
    {"software update workspace", "UPDATE_DIR", nullptr},
    {"restore workspace", "RESTORE_WORK_DIR", nullptr},
    {"runtime logs", "LOG_DIR", nullptr},
    {"managed plaintext scratch", "MANAGED_SCRATCH_DIR", nullptr},
    {"legacy statement import archive", nullptr, "retired-finance-imports"},
};

// Used only when backups are included. The loop over this table reads config_key alone, so every
// row must have one.
constexpr TargetSpec BACKUP_FOLDER_TARGETS[] = {
    {"verified local backups", "BACKUP_VERIFIED_LOCAL_DIR", nullptr},
    {"scheduled backup queue", "BACKUP_PENDING_DIR", nullptr},
    {"restore inbox", "BACKUP_RESTORE_INBOX_DIR", nullptr},
    {"remote backup verification", "BACKUP_REMOTE_VERIFICATION_DIR", nullptr},
    {"pre-restore safety backups", "RESTORE_SAFETY_DIR", nullptr},
    {"queued restore data", "RESTORE_QUEUED_DIR", nullptr},
    {"portable import inbox", "PORTABLE_IMPORT_DIR", nullptr},
};

constexpr const char* LEGACY_RECOVERY_ROLE = "legacy source recovery archive";

// Sentences for the manifest's retained list. They steer nothing: a path is spared by being absent
// from the tables or by the checks in TargetList.
constexpr const char* RETAINED[] = {
    "Files in the operating system's Downloads folder",
    "External SFTP/offsite backup copies",
    "Data already sent to Cartwhistle or an external receipt reader",
    "Environment-provided secrets and connector tokens",
};
constexpr const char* RETAINED_WITHOUT_BACKUPS = "Managed local and queued backup bundles";

constexpr std::string_view LINKED_REQUEST = "Refused a symbolic-link profile-erasure request path.";
constexpr std::string_view MISPLACED_REQUEST =
    "Profile erasure requests must stay at the exact managed data-directory path.";

// The path resolved through every part that exists, lexically normal after that.
fs::path resolved(const fs::path& path) {
    return fs::weakly_canonical(shell::absolute_user_path(path)).lexically_normal();
}

// The root counts as a part: "/" has 1, "/srv" 2 and "/srv/app" 3. The empty part that a trailing
// slash produces is skipped, so "/srv/" also has 2.
std::size_t part_count(const fs::path& path) {
    std::size_t count = 0;
    for (const auto& part : path) {
        if (!part.empty()) ++count;
    }
    return count;
}

// The whole file, or nothing when it is not a regular file (a link never counts) or unreadable.
std::optional<std::string> read_regular_file(const fs::path& path) {
    std::error_code ec;
    if (fs::symlink_status(path, ec).type() != fs::file_type::regular) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return out.str();
}

// Equal size plus every expected key found leaves no room for extra keys. A marker that is
// missing, a link or broken JSON is a mismatch, not an error, so callers treat the target as
// unowned.
bool marker_matches(const fs::path& marker, const nlohmann::json& expected) {
    const auto content = read_regular_file(marker);
    if (!content) return false;
    const nlohmann::json parsed = nlohmann::json::parse(*content, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object() || parsed.size() != expected.size()) {
        return false;
    }
    for (const auto& [key, value] : expected.items()) {
        const auto it = parsed.find(key);
        // Texts must be texts and the version a whole number; 1.0 or "1" are not 1.
        const bool same_kind = value.is_string() ? it != parsed.end() && it->is_string()
                                                 : it != parsed.end() && it->is_number_integer();
        if (!same_kind || *it != value) return false;
    }
    return true;
}

fs::path home() { return home_folder(process_environment(), current_platform()); }

// Once this passes, the configured path and data_dir / ERASURE_REQUEST_FILENAME are the same
// place, which lets callers write or delete the latter.
void check_request_path(const fs::path& request_path, const fs::path& data_dir) {
    if (shell::has_symlink_component(shell::absolute_user_path(request_path))) {
        throw ProfileErasureError(std::string(LINKED_REQUEST));
    }
    if (resolved(request_path) != data_dir / ERASURE_REQUEST_FILENAME) {
        throw ProfileErasureError(std::string(MISPLACED_REQUEST));
    }
}

// The manifest's target list as it is built: every resolved path appears once.
class TargetList {
public:
    TargetList(fs::path data_dir, std::vector<fs::path> protected_paths, fs::path downloads)
        : data_dir_(std::move(data_dir)),
          protected_(std::move(protected_paths)),
          downloads_(std::move(downloads)) {}

    void add_file(const std::string& role, const fs::path& path) {
        const fs::path safe = _safe_target(path, role, TargetKind::file, protected_);
        // When two settings name the same file, the first role wins and the second is dropped
        // without an error.
        if (listed(safe)) return;
        nlohmann::json target = {{"role", role}, {"kind", "file"}, {"path", safe.string()}};
        if (!path_within(safe, data_dir_)) {
            const fs::path marker = file_ownership_marker(safe);
            std::error_code ec;
            // A marker without its file also counts as present and must be valid, because applying
            // the request deletes the marker too.
            const bool present = fs::symlink_status(safe, ec).type() != fs::file_type::not_found ||
                                 fs::symlink_status(marker, ec).type() != fs::file_type::not_found;
            // A file that is not there needs no proof of ownership until it appears; the apply
            // checks again.
            if (present && !valid_file_marker(marker, role, safe.filename().string())) {
                throw ProfileErasureError("Refused unowned external " + role +
                                          " file: " + safe.string() +
                                          ". Keep it and remove it manually after verifying its "
                                          "identity.");
            }
            // Recorded even when neither file nor marker exists yet, because applying the request
            // insists on this entry for every outside file.
            target["ownership_marker"] = marker.string();
        }
        targets_.push_back(std::move(target));
    }

    void add_folder(const std::string& role, const fs::path& path) {
        // Skipped before _safe_target sees it: the Downloads folder is a protected path, so a
        // managed folder set to the same place would otherwise make the whole manifest throw.
        if (!downloads_.empty() && resolved(path) == downloads_) return;
        const fs::path safe = _safe_target(path, role, TargetKind::directory, protected_);
        if (listed(safe)) return;
        if (!path_within(safe, data_dir_)) {
            std::error_code ec;
            const bool present = fs::symlink_status(safe, ec).type() != fs::file_type::not_found;
            // The marker lies inside the folder, so its path needs no entry of its own and a
            // missing folder has nothing to prove.
            if (present && !valid_directory_marker(safe, role)) {
                throw ProfileErasureError("Refused unowned external " + role +
                                          " directory: " + safe.string() +
                                          ". Keep it and remove it manually after verifying its "
                                          "contents.");
            }
        }
        targets_.push_back({{"role", role}, {"kind", "directory"}, {"path", safe.string()}});
    }

    // Moves the list out, so it is to be called once, after the last addition.
    nlohmann::json take() { return std::move(targets_); }

private:
    // Paths are compared in resolved form, so two spellings of the same place count as one target.
    bool listed(const fs::path& safe) const {
        return std::any_of(targets_.begin(), targets_.end(), [&](const nlohmann::json& target) {
            return target["path"] == safe.string();
        });
    }

    fs::path data_dir_;
    std::vector<fs::path> protected_;
    // Empty when no native download folder is configured, which turns off the skip in add_folder.
    fs::path downloads_;
    nlohmann::json targets_ = nlohmann::json::array();
};

// The whole name is "retired-finance-recovery-" and a date of four, two and two digits.
bool is_legacy_recovery_name(std::string_view name) {
    constexpr std::string_view prefix = "retired-finance-recovery-";
    constexpr std::string_view shape = "dddd-dd-dd";
    if (!name.starts_with(prefix) || name.size() != prefix.size() + shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const char c = name[prefix.size() + i];
        // A "d" in the shape demands a digit, and its other characters demand a hyphen. The
        // calendar is not consulted: "9999-99-99" passes, while "1234-5-67" already fails on
        // length.
        if (shape[i] == 'd' ? (c < '0' || c > '9') : c != '-') return false;
    }
    return true;
}

// The legacy source recovery archives: entries named retired-finance-recovery-YYYY-MM-DD.
std::vector<fs::path> legacy_recovery_archives(const fs::path& data_dir) {
    std::vector<fs::path> found;
    std::error_code ec;
    // A data folder that does not exist sets the error code at once and gives an empty list.
    for (fs::directory_iterator it(data_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (is_legacy_recovery_name(name)) found.push_back(it->path());
    }
    // Directory order is unspecified; sorting gives the manifest a stable one.
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace

// Compares part by part, not as text: /srv/app holds itself and /srv/app/logs, but not
// /srv/app-old. Nothing is resolved here, so both paths must already be in resolved form.
bool path_within(const fs::path& path, const fs::path& folder) {
    const auto [end, _] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    return end == folder.end();
}

// Returns the resolved path that the other checks compare, or throws. A path that does not exist
// passes, so an interrupted erasure can be repeated after some of its targets are gone.
fs::path _safe_target(const fs::path& path, std::string_view role, TargetKind kind,
                      const std::vector<fs::path>& protected_paths) {
    const fs::path candidate = shell::absolute_user_path(path);
    // Tested before resolving, which would replace the link with its destination and hide it.
    if (shell::has_symlink_component(candidate)) {
        throw ProfileErasureError("Refused symbolic-link " + std::string(role) +
                                  " path. Remove the link manually: " + candidate.string());
    }
    const fs::path safe = resolved(candidate);
    const auto guarded = [&](const fs::path& protected_path) {
        // Asks whether the protected path lies within the target, not the reverse. With
        // /srv/app/data protected, /srv/app and /srv/app/data are refused, while
        // /srv/app/data/logs is allowed.
        return path_within(resolved(protected_path), safe);
    };
    // Fewer than three parts means the root or an entry directly below it, refused even when
    // nothing on the list protects it.
    if (part_count(safe) < 3 ||
        std::any_of(protected_paths.begin(), protected_paths.end(), guarded)) {
        throw ProfileErasureError("Refused unsafe " + std::string(role) +
                                  " path: " + safe.string());
    }
    std::error_code ec;
    const fs::file_type type = fs::symlink_status(safe, ec).type();
    if (type != fs::file_type::not_found) {
        if (kind == TargetKind::directory && type != fs::file_type::directory) {
            throw ProfileErasureError("Expected " + std::string(role) +
                                      " to be a directory: " + safe.string());
        }
        if (kind == TargetKind::file && type == fs::file_type::directory) {
            throw ProfileErasureError("Expected " + std::string(role) +
                                      " to be a file: " + safe.string());
        }
    }
    return safe;
}

// The suffix follows the whole file name, extension included, so finance.db and finance.key in one
// folder have separate markers.
fs::path file_ownership_marker(const fs::path& file) {
    return file.parent_path() / (file.filename().string() + std::string(FILE_OWNERSHIP_SUFFIX));
}

// The purpose must equal the role, so a folder marked for one use is not accepted for another.
bool valid_directory_marker(const fs::path& folder, std::string_view role) {
    return marker_matches(folder / OWNERSHIP_MARKER,
                          {{"application", "quorvanta"}, {"purpose", role}, {"version", 1}});
}

// The marker also names its file, so one copied beside a different file does not match.
bool valid_file_marker(const fs::path& marker, std::string_view role,
                       std::string_view target_name) {
    return marker_matches(
        marker,
        {{"application", "quorvanta"}, {"purpose", role}, {"target", target_name}, {"version", 1}});
}

// A hidden sibling of the folder: "receipts" with token 0f3a becomes ".receipts", the infix, then
// 0f3a. The shared parent keeps the move a plain rename, and the fixed recipe lets the applying
// run work out the same name.
fs::path quarantine_path(const fs::path& folder, std::string_view request_token) {
    return folder.parent_path() / ("." + folder.filename().string() +
                                   std::string(QUARANTINE_INFIX) + std::string(request_token));
}

fs::path resolved_data_dir(const Config& config) { return resolved(config.path("DATA_DIR")); }

// Gives the complete list or throws at the first refused path, so a partial manifest is never
// returned. It examines the disk but writes nothing itself.
nlohmann::json profile_erasure_manifest(const Config& config, bool include_backups) {
    const fs::path data_dir = resolved_data_dir(config);
    const std::string downloads_setting = config.str("BANK_SYNC_NATIVE_DOWNLOAD_DIR");
    const fs::path downloads = downloads_setting.empty() ? fs::path() : resolved(downloads_setting);
    // With the data folder protected, its contents are listed item by item, and a setting that
    // names the folder itself or one above it makes the manifest fail.
    std::vector<fs::path> protected_paths = {"/", home(), fs::current_path(), data_dir};
    if (!downloads.empty()) protected_paths.push_back(downloads);

    TargetList targets(data_dir, protected_paths, downloads);
    const fs::path database = config.path("DATABASE");
    for (const TargetSpec& spec : FILE_TARGETS) {
        fs::path path;
        if (spec.config_key != nullptr) {
            path = config.path(spec.config_key);
        } else if (spec.data_relative != nullptr) {
            path = data_dir / spec.data_relative;
        } else {
            const bool wal = std::string_view(spec.role) == "database WAL";
            // SQLite's own naming: finance.db has finance.db-wal and finance.db-shm beside it.
            path = database.string() + (wal ? "-wal" : "-shm");
        }
        targets.add_file(spec.role, path);
    }
    for (const TargetSpec& spec : FOLDER_TARGETS) {
        targets.add_folder(spec.role, spec.config_key != nullptr ? config.path(spec.config_key)
                                                                 : data_dir / spec.data_relative);
    }
    for (const fs::path& archive : legacy_recovery_archives(data_dir)) {
        targets.add_folder(LEGACY_RECOVERY_ROLE, archive);
    }
    if (include_backups) {
        for (const TargetSpec& spec : BACKUP_FOLDER_TARGETS) {
            targets.add_folder(spec.role, config.path(spec.config_key));
        }
    }

    nlohmann::json retained = nlohmann::json::array();
    for (const char* sentence : RETAINED) retained.push_back(sentence);
    // Backups are named as retained only when their folders were left out of the targets.
    if (!include_backups) retained.push_back(RETAINED_WITHOUT_BACKUPS);
    return {{"version", ERASURE_VERSION},
            {"data_dir", data_dir.string()},
            {"include_backups", include_backups},
            {"targets", targets.take()},
            {"retained", retained}};
}

nlohmann::json queue_profile_erasure(const Config& config, std::string_view household_name,
                                     std::string_view household_confirmation,
                                     std::string_view erase_confirmation, bool include_backups,
                                     std::string_view profile_key) {
    // Blanks around the typed name are forgiven, but letter case and inner spaces must match. Both
    // confirmations come before any look at the disk.
    if (text::trim(household_confirmation) != household_name) {
        throw ProfileErasureError("Type " + std::string(household_name) +
                                  " exactly to identify the profile being erased.");
    }
    if (text::trim(erase_confirmation) != "ERASE") {
        throw ProfileErasureError("Type ERASE exactly to confirm profile erasure.");
    }
    nlohmann::json request = profile_erasure_manifest(config, include_backups);
    const fs::path data_dir = request["data_dir"].get<std::string>();
    const fs::path request_path = config.path("PROFILE_ERASURE_REQUEST_PATH");
    // Comes before the folder is created or the request written, so a refused location leaves the
    // disk as it was.
    check_request_path(request_path, data_dir);

    const fs::path target = data_dir / ERASURE_REQUEST_FILENAME;
    std::error_code ec;
    // A missing data folder is created for its owner alone (0700); an existing one keeps its mode.
    if (!fs::exists(data_dir, ec)) {
        fs::create_directories(data_dir);
        ::chmod(data_dir.c_str(), 0700);
    }
    // One token per request, shared by all its folders. It has to be lowercase hexadecimal,
    // because applying the request refuses anything else.
    const std::string token = crypto::random_hex(8);
    for (auto& entry : request["targets"]) {
        if (entry["kind"] == "directory") {
            entry["quarantine"] = quarantine_path(entry["path"].get<std::string>(), token).string();
        }
    }
    // The household name and the old profile key play no part in the deletion;
    // apply_pending_profile_erasure hands them back with the request it returns.
    request["household_name"] = std::string(household_name);
    request["request_token"] = token;
    request["old_profile_key"] = std::string(profile_key);
    // Written only after the token and quarantine names are in, because a request that lacks them
    // is rejected when applied.
    shell::write_state_file(target, request, std::string(ERASURE_REQUEST_FILENAME) + ".partial");
    return request;
}

bool cancel_profile_erasure(const Config& config) {
    const fs::path data_dir = resolved_data_dir(config);
    const fs::path request_path = config.path("PROFILE_ERASURE_REQUEST_PATH");
    check_request_path(request_path, data_dir);
    const fs::path target = data_dir / ERASURE_REQUEST_FILENAME;
    std::error_code ec;
    // Noted before the removal, so the result tells whether there was a request to withdraw.
    // Deleting that file is all a cancellation takes, since queueing touches no target.
    const bool existed = fs::symlink_status(target, ec).type() != fs::file_type::not_found;
    if (!fs::remove(target, ec) && ec) {
        throw std::system_error(ec, "Removing the profile-erasure request " + target.string());
    }
    // Without the flush, a power cut could bring the withdrawn request back and the erasure with
    // it.
    posix_file::flush_directory(data_dir, posix_file::FlushFailure::raise);
    return existed;
}

// Tests only that the file exists. Its content is judged when it is applied, so a damaged request
// counts as pending too.
bool profile_erasure_pending(const Config& config) {
    std::error_code ec;
    return fs::exists(config.path("PROFILE_ERASURE_REQUEST_PATH"), ec);
}

}  // namespace quorvanta::backup
