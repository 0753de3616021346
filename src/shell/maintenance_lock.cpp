#include "shell/maintenance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/json_text.hpp"
#include "core/posix_file.hpp"
#include "core/text.hpp"
#include "shell/path_safety.hpp"
#include "shell/state_file.hpp"

namespace quorvanta::shell {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* WRONG_NAME =
    "The maintenance boundary must use the managed maintenance.lock filename.";
constexpr const char* SYMLINK = "The maintenance lock cannot be a symbolic link.";
constexpr const char* OPEN_UNSAFE = "The configured maintenance lock could not be opened safely.";
constexpr const char* BUSY =
    "Quorvanta is finishing another update, sync, or backup. Try again shortly.";
constexpr const char* NOT_OWNED =
    "The configured maintenance lock is not owned by Quorvanta; it was not changed.";
constexpr const char* RESTORE_DRAIN =
    "A queued profile restore is awaiting restart; writes, sync, and backup are paused.";
constexpr const char* UPDATE_DRAIN =
    "A software update is awaiting its startup health check; sync and backup work are paused.";

constexpr const char* INITIAL_OPERATION = "initialize maintenance boundary";
constexpr std::size_t OPERATION_MAX_CHARS = 80;
// One byte more than any evidence we write, so an oversized file never reads as owned JSON.
constexpr std::size_t OWNED_CONTENT_PROBE_BYTES = 16385;

[[noreturn]] void throw_os_error(int code, const std::string& what) {
    throw std::system_error(code, std::generic_category(), what);
}

std::string evidence_for(std::string_view operation) {
    return json_text::evidence_line({
        {"acquired_at", clock::iso_utc(clock::now())},
        {"application", "quorvanta"},
        {"kind", "maintenance_lock"},
        {"operation",
         text::cut(text::collapse_whitespace(text::sanitize_utf8(operation)), OPERATION_MAX_CHARS)},
        {"pid", static_cast<std::int64_t>(::getpid())},
    });
}

/*
** Replaces the lock file's content with `line`: truncate, then write. A write that fails part
** way (a full disk) truncates the file again before the failure goes on, so the file is left
** blank, which every later lease takes, rather than holding a cut line that no lease would.
*/
void write_evidence(const posix_file::Fd& fd, std::string_view line, const fs::path& path) {
    if (::ftruncate(fd.get(), 0) != 0) throw_os_error(errno, "truncate " + path.string());
    try {
        posix_file::write_all_at(fd, line, 0, path);
    } catch (const std::system_error&) {
        (void)::ftruncate(fd.get(), 0);
        throw;
    }
}

// Opens the lock file, creating it with the initial evidence when it does not exist yet.
posix_file::Fd open_lock_file(const fs::path& path) {
    std::error_code error;
    posix_file::Fd fd =
        posix_file::open_file(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600, error);
    if (fd) {
        write_evidence(fd, evidence_for(INITIAL_OPERATION), path);
        posix_file::flush(fd, path);
        return fd;
    }
    if (error != std::errc::file_exists) throw_os_error(error.value(), "create " + path.string());
    std::error_code ec;
    if (fs::symlink_status(path, ec).type() == fs::file_type::symlink) {
        throw MaintenanceBusy(SYMLINK);
    }
    fd = posix_file::open_file(path, O_RDWR | O_NOFOLLOW, 0, error);
    if (!fd) throw MaintenanceBusy(OPEN_UNSAFE);
    return fd;
}

void lock_whole_file(const posix_file::Fd& fd, bool blocking) {
    const int operation = LOCK_EX | (blocking ? 0 : LOCK_NB);
    while (::flock(fd.get(), operation) != 0) {
        if (errno == EINTR) continue;
        throw MaintenanceBusy(BUSY);
    }
}

// The first bytes of the lock file, or nothing when they cannot be read.
std::optional<std::string> read_probe(const posix_file::Fd& fd) {
    std::string data(OWNED_CONTENT_PROBE_BYTES, '\0');
    std::size_t filled = 0;
    while (filled < data.size()) {
        const ssize_t n = ::pread(fd.get(), data.data() + filled, data.size() - filled,
                                  static_cast<off_t>(filled));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    data.resize(filled);
    return data;
}

/*
** An evidence line cut short: no line feed yet, and as far as it goes the opening that every
** evidence line of this system (and of its older releases) starts with. A write that failed part
** way, or a process killed in the middle of one, leaves such a line.
*/
bool is_unfinished_evidence(std::string_view data) {
    constexpr std::string_view OPENING = R"({"acquired_at": ")";
    if (data.find('\n') != std::string_view::npos) return false;
    const std::size_t common = std::min(data.size(), OPENING.size());
    return data.substr(0, common) == OPENING.substr(0, common);
}

// Only content this system (or its older releases) could have written may be overwritten.
bool is_owned_content(const std::optional<std::string>& probe) {
    if (!probe || !text::is_valid_utf8(*probe)) return false;
    const std::string& data = *probe;
    if (text::trim(data).empty()) return true;
    if (is_unfinished_evidence(data)) return true;
    const json parsed = json::parse(data, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_object()) return false;
    const auto application = parsed.find("application");
    const auto kind = parsed.find("kind");
    if (application != parsed.end() && *application == "quorvanta" && kind != parsed.end() &&
        *kind == "maintenance_lock") {
        return true;
    }
    std::set<std::string> keys;
    for (const auto& [key, value] : parsed.items()) keys.insert(key);
    return keys == std::set<std::string>{"acquired_at", "operation", "pid"} &&
           parsed.at("pid").is_number_integer();
}

}  // namespace

MaintenanceLease::MaintenanceLease(posix_file::Fd fd, fs::path path) noexcept
    : fd_(std::move(fd)), path_(std::move(path)) {}

MaintenanceLease::MaintenanceLease(MaintenanceLease&& other) noexcept
    : fd_(std::move(other.fd_)), locked_(other.locked_), path_(std::move(other.path_)) {
    other.locked_ = false;
}

MaintenanceLease& MaintenanceLease::operator=(MaintenanceLease&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::move(other.fd_);
        locked_ = other.locked_;
        path_ = std::move(other.path_);
        other.locked_ = false;
    }
    return *this;
}

MaintenanceLease::~MaintenanceLease() { release(); }

void MaintenanceLease::release() noexcept {
    if (!fd_) return;
    if (locked_) ::flock(fd_.get(), LOCK_UN);
    fd_.reset();
    locked_ = false;
}

/*
** Takes the lease; see the header. The returned lease owns the descriptor from the moment the
** file is open, so every refusal after that point unlocks and closes it on the way out.
*/
MaintenanceLease exclusive_maintenance(const fs::path& path, std::string_view operation,
                                       bool blocking, DrainPass allow_update_drain) {
    const fs::path lock_path = absolute_user_path(path);
    if (lock_path.filename() != MAINTENANCE_LOCK_FILENAME) throw MaintenanceBusy(WRONG_NAME);
    if (has_symlink_component(lock_path)) throw MaintenanceBusy(SYMLINK);
    fs::create_directories(lock_path.parent_path());

    MaintenanceLease lease(open_lock_file(lock_path), lock_path);
    lock_whole_file(lease.fd_, blocking);
    lease.locked_ = true;

    if (!is_owned_content(read_probe(lease.fd_))) throw MaintenanceBusy(NOT_OWNED);

    if (allow_update_drain != DrainPass::any && update_drain_active(lock_path)) {
        const bool restore = maintenance_drain_state(lock_path) == DRAIN_AWAITING_RESTORE;
        if (!restore) throw MaintenanceBusy(UPDATE_DRAIN);
        if (allow_update_drain != DrainPass::restore_only) throw MaintenanceBusy(RESTORE_DRAIN);
    }

    write_evidence(lease.fd_, evidence_for(operation), lock_path);
    return lease;
}

fs::path update_drain_path(const fs::path& lock_path) {
    return absolute_user_path(lock_path).parent_path() / UPDATE_DRAIN_FILENAME;
}

bool update_drain_active(const fs::path& lock_path) {
    std::error_code ec;
    return fs::is_regular_file(update_drain_path(lock_path), ec);
}

std::string maintenance_drain_state(const fs::path& lock_path) {
    const fs::path marker = update_drain_path(lock_path);
    std::error_code ec;
    const fs::file_status status = fs::status(marker, ec);
    if (status.type() == fs::file_type::not_found) return {};
    if (ec) return std::string(DRAIN_UNKNOWN);

    std::ifstream in(marker, std::ios::binary);
    if (!in) return std::string(DRAIN_UNKNOWN);
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || !text::is_valid_utf8(data)) return std::string(DRAIN_UNKNOWN);
    const json parsed = json::parse(data, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_object()) return std::string(DRAIN_UNKNOWN);
    const auto state = parsed.find("state");
    if (state == parsed.end() || !state->is_string() || state->get<std::string>().empty()) {
        return std::string(DRAIN_UNKNOWN);
    }
    return state->get<std::string>();
}

void begin_update_drain(const fs::path& lock_path, const json& details) {
    if (!details.is_null() && !details.is_object()) {
        throw std::invalid_argument("drain marker details must be a JSON object");
    }
    json marker = {
        {"state", DRAIN_AWAITING_UPDATE_HEALTH},
        {"created_at", clock::iso_utc(clock::now())},
    };
    if (details.is_object()) {
        for (const auto& [key, value] : details.items()) marker[key] = value;
    }
    write_state_file(
        update_drain_path(lock_path), marker,
        "." + std::string(UPDATE_DRAIN_FILENAME) + "." + std::to_string(::getpid()) + ".tmp");
}

void end_update_drain(const fs::path& lock_path) {
    const fs::path marker = update_drain_path(lock_path);
    if (::unlink(marker.c_str()) != 0) {
        const int code = errno;
        if (code != ENOENT) throw_os_error(code, "remove " + marker.string());
    }
}

}  // namespace quorvanta::shell
