/*
 * Carries out a queued profile erasure in two phases: the request and its targets are first
 * checked and turned into Step values, and only then is anything deleted. The checks work out
 * marker and quarantine paths again from each target and refuse a request whose recorded paths
 * disagree. Files are removed directly, while folders are first renamed to their quarantine name,
 * so that an interrupted run can be taken up by the next one.
 */
#include "backup/erasure/erasure_apply.hpp"

#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include "backup/erasure/profile_erasure.hpp"
#include "core/posix_file.hpp"
#include "shell/config.hpp"
#include "shell/path_safety.hpp"

namespace quorvanta::backup {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view INVALID_REQUEST = "The pending profile-erasure request is invalid.";
constexpr std::string_view OUTSIDE_DATA_DIR =
    "The pending profile-erasure request is outside its managed data directory.";
constexpr std::string_view INVALID_TARGETS = "The pending profile-erasure target list is invalid.";
constexpr std::string_view INVALID_QUARANTINE =
    "The pending profile-erasure quarantine path is invalid.";

// A folder still present after this many rename-and-delete rounds is not going away.
constexpr int ERASE_ROUNDS = 3;

// One checked target, ready to be erased.
struct Step {
    std::string role;
    TargetKind kind;
    fs::path path;
    fs::path quarantine;  // folders only
    fs::path marker;      // outside files only
    bool outside = false;
};

// Looks at the name itself, so a dangling link counts as present. An error other than "not found",
// such as a denied folder, also counts as present, so a target that cannot be examined is not
// mistaken for an erased one.
bool present(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

// A relative path would depend on the process's working folder, so only absolute ones are
// accepted.
bool absolute_text(const nlohmann::json& value) {
    return value.is_string() && fs::path(value.get<std::string>()).is_absolute();
}

nlohmann::json read_request(const fs::path& request_path) {
    std::ifstream in(request_path, std::ios::binary);
    if (!in) throw ProfileErasureError(std::string(INVALID_REQUEST));
    std::ostringstream text;
    text << in.rdbuf();
    nlohmann::json request = nlohmann::json::parse(text.str(), nullptr, false);
    // Broken JSON arrives here as a discarded value, not an exception. Each key is tested for
    // presence before it is read, and the integer test is needed because the library compares 1.0
    // as equal to 1.
    if (request.is_discarded() || !request.is_object() || !request.contains("version") ||
        !request["version"].is_number_integer() || request["version"] != ERASURE_VERSION ||
        !request.contains("targets") || !request["targets"].is_array() ||
        !request.contains("data_dir") || !absolute_text(request["data_dir"])) {
        throw ProfileErasureError(std::string(INVALID_REQUEST));
    }
    return request;
}

// The token becomes part of a folder name, so no slash or dot may get through: "0f3a" passes,
// while "0F3A", "../x" and an empty text do not.
bool valid_token(const nlohmann::json& token) {
    if (!token.is_string() || token.get<std::string>().empty()) return false;
    for (const char c : token.get<std::string>()) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Turns one entry of the request into a Step or throws. The path rules applied at queueing are
// applied again, because the disk may have changed since then.
Step check_target(const nlohmann::json& target, const fs::path& data_dir, const std::string& token,
                  const std::vector<fs::path>& protected_paths) {
    if (!target.is_object() || !target.contains("kind") || !target.contains("path") ||
        !(target["kind"] == "file" || target["kind"] == "directory") ||
        !absolute_text(target["path"])) {
        throw ProfileErasureError(std::string(INVALID_TARGETS));
    }
    Step step;
    // A missing role gets a general wording. For a target outside the data folder the role must
    // also equal the marker's purpose, so there it decides more than the message.
    step.role = target.contains("role") && target["role"].is_string()
                    ? target["role"].get<std::string>()
                    : "profile data";
    step.kind = target["kind"] == "file" ? TargetKind::file : TargetKind::directory;
    step.path =
        _safe_target(target["path"].get<std::string>(), step.role, step.kind, protected_paths);
    step.outside = !path_within(step.path, data_dir);

    if (step.kind == TargetKind::file) {
        if (!step.outside) return step;
        const fs::path expected = file_ownership_marker(step.path);
        const std::string name = step.path.filename().string();
        // The recorded marker must equal the derived one, so an entry cannot steer the later
        // marker deletion to another file.
        const bool recorded = target.contains("ownership_marker") &&
                              target["ownership_marker"].is_string() &&
                              fs::path(target["ownership_marker"].get<std::string>()) == expected;
        // While the file exists, its marker must be valid. With the file gone, no marker means
        // there is nothing left to erase, and a valid marker alone fits a run that stopped between
        // the two deletions.
        const bool owned = present(step.path)
                               ? valid_file_marker(expected, step.role, name)
                               : !present(expected) || valid_file_marker(expected, step.role, name);
        if (!recorded || !owned) {
            throw ProfileErasureError("Refused changed or unowned external profile file: " +
                                      step.path.string());
        }
        step.marker = expected;
        return step;
    }

    step.quarantine = quarantine_path(step.path, token);
    if (!target.contains("quarantine") || !target["quarantine"].is_string() ||
        fs::path(target["quarantine"].get<std::string>()) != step.quarantine) {
        throw ProfileErasureError(std::string(INVALID_QUARANTINE));
    }
    // The quarantine passes the target rule in its own right, because remove_all runs on that
    // path.
    _safe_target(step.quarantine, "profile-erasure quarantine", TargetKind::directory,
                 protected_paths);
    // A folder's marker lies inside it and moves along with the rename, so it may be found under
    // either name. When neither folder exists there is nothing to prove.
    if (step.outside && (present(step.path) || present(step.quarantine)) &&
        !valid_directory_marker(step.path, step.role) &&
        !valid_directory_marker(step.quarantine, step.role)) {
        throw ProfileErasureError("Refused changed or unowned external profile directory: " +
                                  step.path.string());
    }
    return step;
}

// Deletes one file and flushes its folder; a missing file is already erased.
void remove_file(const fs::path& path) {
    if (!present(path)) return;
    std::error_code ec;
    // remove() returns false without an error if the file vanished after the check above; only a
    // set error code is a failure.
    if (!fs::remove(path, ec) && ec) {
        throw std::system_error(ec, "Removing " + path.string());
    }
    posix_file::flush_directory(path.parent_path(), posix_file::FlushFailure::raise);
}

// Renames the folder to its quarantine, then deletes the quarantine, until neither is left; a
// crash between the steps leaves the old name, the quarantine name or nothing.
void erase_folder(const Step& step) {
    const fs::path parent = step.path.parent_path();
    for (int round = 0; round < ERASE_ROUNDS; ++round) {
        // The quarantine goes first, because a leftover occupies the name the rename needs. An
        // ordinary folder takes two rounds, rename then delete; a leftover beside a recreated
        // folder takes all three: delete, rename, delete.
        if (present(step.quarantine)) {
            fs::remove_all(step.quarantine);
            posix_file::flush_directory(parent, posix_file::FlushFailure::raise);
        } else if (present(step.path)) {
            fs::rename(step.path, step.quarantine);
            posix_file::flush_directory(parent, posix_file::FlushFailure::raise);
        }
        if (!present(step.path) && !present(step.quarantine)) return;
    }
    throw ProfileErasureError("Profile erasure could not remove the " + step.role +
                              " directory: " + step.path.string());
}

}  // namespace

std::optional<nlohmann::json> apply_pending_profile_erasure(
    const fs::path& request_path, const std::vector<fs::path>& also_protected) {
    const fs::path absolute = shell::absolute_user_path(request_path);
    if (!present(absolute)) return std::nullopt;
    const nlohmann::json request = read_request(absolute);

    const fs::path data_dir =
        fs::weakly_canonical(request["data_dir"].get<std::string>()).lexically_normal();
    const fs::path request_file = fs::weakly_canonical(absolute).lexically_normal();
    // The request must lie under the fixed name in the very data folder it declares, so a copy
    // placed elsewhere is refused before its targets are looked at.
    if (request_file != data_dir / ERASURE_REQUEST_FILENAME) {
        throw ProfileErasureError(std::string(OUTSIDE_DATA_DIR));
    }
    if (!request.contains("request_token") || !valid_token(request["request_token"])) {
        throw ProfileErasureError(std::string(INVALID_REQUEST));
    }
    const std::string token = request["request_token"].get<std::string>();

    // No target may equal or contain one of these. The data folder is covered as the request's
    // parent: items in it can go, the folder as a whole cannot.
    std::vector<fs::path> protected_paths = {
        "/", home_folder(process_environment(), current_platform()), fs::current_path(),
        request_file, request_file.parent_path()};
    for (const fs::path& path : also_protected) {
        if (!path.empty()) protected_paths.push_back(path);
    }

    // Every target passes its checks before the first deletion.
    std::vector<Step> steps;
    for (const nlohmann::json& target : request["targets"]) {
        steps.push_back(check_target(target, data_dir, token, protected_paths));
    }
    for (const Step& step : steps) {
        if (step.kind == TargetKind::directory) {
            erase_folder(step);
            continue;
        }
        // The file goes before its marker. In the reverse order, a stop between the two would
        // leave an outside file without proof of ownership, which check_target refuses on the next
        // run.
        remove_file(step.path);
        if (step.outside) remove_file(step.marker);
    }
    // Removed last, so a failure above leaves the request in place for another run.
    remove_file(request_file);
    return request;
}

}  // namespace quorvanta::backup
